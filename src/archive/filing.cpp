#include "archive/filing.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "analysis/date_utils.hpp"
#include "analysis/normalize.hpp"
#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "search/fts_index.hpp"

namespace ordvena::archive {
namespace {

auto log() { return logging::get("ordvena.archive"); }

// A named savepoint that rolls back unless released.
class SavepointGuard {
public:
  SavepointGuard(db::Session& s, std::string name) : s_(s), name_(std::move(name)) { s_.exec("SAVEPOINT " + name_); }
  ~SavepointGuard() {
    if (done_) return;
    try {
      s_.db().exec("ROLLBACK TO " + name_);
      s_.db().exec("RELEASE " + name_);
    } catch (...) {
      // The transaction itself may already be gone (SQLite rolls back on some errors).
    }
  }
  void release() {
    s_.exec("RELEASE " + name_);
    done_ = true;
  }
  SavepointGuard(const SavepointGuard&) = delete;
  SavepointGuard& operator=(const SavepointGuard&) = delete;

private:
  db::Session& s_;
  std::string name_;
  bool done_ = false;
};

bool is_constraint(const SQLite::Exception& e) { return (e.getErrorCode() & 0xFF) == SQLITE_CONSTRAINT; }
// Errors a retry would not change: constraints and bad data.
bool is_data_error(const SQLite::Exception& e) {
  switch (e.getErrorCode() & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  if (uni::length(text) <= max_chars) return std::string(text);
  return uni::substr(text, 0, max_chars);
}

std::optional<int> whole_number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) {
    auto n = v.get<long long>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 2e9) return std::nullopt;
    return static_cast<int>(std::trunc(d));
  }
  if (v.is_string()) {
    auto t = str::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      std::size_t pos = 0;
      long long n = std::stoll(t, &pos);
      if (pos != t.size() || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
      return static_cast<int>(n);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

db::Date utc_date(std::chrono::system_clock::time_point tp) {
  return db::Date{std::chrono::floor<std::chrono::days>(tp)};
}

// The tax year of a tax-relevant document without one: the document date's year, else the current
// year; kept within 2000 .. current year + 1.
int derive_tax_year(const std::optional<db::Date>& document_date, db::Date today) {
  int current = static_cast<int>(today.year());
  int year = document_date ? static_cast<int>(document_date->year()) : current;
  if (year < 2000) year = 2000;
  if (year > current + 1) year = current + 1;
  return year;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) { return str::join(parts, sep); }

// Compiled keyword patterns, shared by all filings (bounded; cleared when full).
class PatternCache {
public:
  std::shared_ptr<const Regex> get(const std::string& pattern) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(pattern);
    if (it != cache_.end()) return it->second;
    if (cache_.size() >= KEYWORD_PATTERN_CACHE_SIZE) cache_.clear();
    auto re = std::make_shared<const Regex>(pattern, Regex::kCaseless);
    cache_.emplace(pattern, re);
    return re;
  }

private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Regex>> cache_;
};

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

void insert_audit(db::Session& s, const std::string& document_id, db::AuditAction action, const Json& details) {
  SQLite::Statement q(s.db(), "INSERT INTO audit_log (document_id, action, details) VALUES (?, ?, ?)");
  q.bind(1, document_id);
  q.bind(2, std::string(db::to_db(action)));
  q.bind(3, details.dump(-1, ' ', false, Json::error_handler_t::replace));
  q.exec();
}

void link_tags(db::Session& s, const std::string& document_id, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::int64_t tag_id = 0;
    {
      SQLite::Statement q(s.db(), "SELECT id FROM tags WHERE name = ?");
      q.bind(1, name);
      if (q.executeStep()) tag_id = q.getColumn(0).getInt64();
    }
    if (tag_id == 0) {
      SQLite::Statement ins(s.db(), "INSERT INTO tags (name, is_auto_generated) VALUES (?, 1)");
      ins.bind(1, name);
      ins.exec();
      tag_id = s.db().getLastInsertRowid();
    }
    SQLite::Statement link(s.db(), "INSERT OR IGNORE INTO document_tags (document_id, tag_id) VALUES (?, ?)");
    link.bind(1, document_id);
    link.bind(2, static_cast<int64_t>(tag_id));
    link.exec();
  }
}

void insert_warranty(db::Session& s, const db::WarrantyInfo& w) {
  SQLite::Statement q(s.db(),
                      "INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date, "
                      "warranty_type, warranty_duration_months, retailer) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, w.id);
  q.bind(2, w.document_id);
  q.bind(3, w.product_name);
  db::bind_date(q, 4, w.purchase_date);
  db::bind_date(q, 5, w.warranty_end_date);
  q.bind(6, std::string(db::to_db(w.warranty_type)));
  q.bind(7, w.warranty_duration_months);
  db::bind_opt(q, 8, w.retailer);
  q.exec();
}

void insert_document(db::Session& s, const db::Document& d) {
  SQLite::Statement q(
      s.db(),
      "INSERT INTO documents (id, original_filename, stored_filename, file_path, thumbnail_path, file_type, "
      "file_size_bytes, file_hash, document_type, title, document_date, amount, currency, issuer, recipient, "
      "reference_number, summary, ocr_text, ocr_confidence, tax_relevant, tax_year, tax_category, filing_scope_id, "
      "split_batch_id, split_part_index, source_pages, analysis_model, status, review_status, ai_confidence, "
      "scanned_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  int i = 1;
  q.bind(i++, d.id);
  q.bind(i++, d.original_filename);
  q.bind(i++, d.stored_filename);
  q.bind(i++, d.file_path);
  db::bind_opt(q, i++, d.thumbnail_path);
  q.bind(i++, d.file_type);
  q.bind(i++, static_cast<int64_t>(d.file_size_bytes));
  q.bind(i++, d.file_hash);
  q.bind(i++, std::string(db::to_db(d.document_type)));
  q.bind(i++, d.title);
  db::bind_date(q, i++, d.document_date);
  db::bind_money(q, i++, d.amount);
  q.bind(i++, d.currency);
  db::bind_opt(q, i++, d.issuer);
  db::bind_opt(q, i++, d.recipient);
  db::bind_opt(q, i++, d.reference_number);
  db::bind_opt(q, i++, d.summary);
  q.bind(i++, d.ocr_text);
  q.bind(i++, d.ocr_confidence);
  db::bind_bool(q, i++, d.tax_relevant);
  db::bind_opt(q, i++, d.tax_year);
  db::bind_enum(q, i++, d.tax_category);
  db::bind_opt(q, i++, d.filing_scope_id);
  db::bind_opt(q, i++, d.split_batch_id);
  db::bind_opt(q, i++, d.split_part_index);
  db::bind_opt(q, i++, d.source_pages);
  db::bind_opt(q, i++, d.analysis_model);
  q.bind(i++, std::string(db::to_db(d.status)));
  q.bind(i++, std::string(db::to_db(d.review_status)));
  q.bind(i++, d.ai_confidence);
  db::bind_time(q, i++, d.scanned_at);
  q.exec();
}

std::optional<db::Document> find_active_part(db::Session& s, const std::string& batch_id, int part_index) {
  SQLite::Statement q(s.db(),
                      "SELECT * FROM documents WHERE split_batch_id = ? AND split_part_index = ? "
                      "AND status != 'DELETED' LIMIT 1");
  q.bind(1, batch_id);
  q.bind(2, part_index);
  if (q.executeStep()) return db::read_document(q);
  return std::nullopt;
}

db::Document reload_document(db::Session& s, const std::string& id) {
  SQLite::Statement q(s.db(), "SELECT * FROM documents WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) throw std::runtime_error("Dokument nach dem Einfuegen nicht gefunden: " + id);
  return db::read_document(q);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Input and small value rules

FilingAnalysis FilingAnalysis::from_json(const Json& dict) {
  FilingAnalysis a;
  if (!dict.is_object()) return a;
  auto get = [&](const char* key) -> const Json& {
    static const Json null_value = nullptr;
    auto it = dict.find(key);
    return it == dict.end() ? null_value : *it;
  };
  if (auto t = opt_text(get("document_type"))) a.document_type = *t;
  if (get("confidence").is_number()) a.confidence = get("confidence").get<double>();
  a.title = opt_text(get("title"));
  a.sender = opt_text(get("sender"));
  a.recipient = opt_text(get("recipient"));
  a.document_date = opt_text(get("document_date"));
  a.amount = get("amount");
  a.currency = opt_text(get("currency"));
  a.reference_number = opt_text(get("reference_number"));
  if (get("tags").is_array()) a.tags = get("tags");
  a.summary = opt_text(get("summary"));
  a.tax_relevant = get("tax_relevant").is_boolean() && get("tax_relevant").get<bool>();
  a.tax_category = opt_text(get("tax_category"));
  a.tax_year = whole_number(get("tax_year"));
  if (get("warranty_info").is_object()) a.warranty_info = get("warranty_info");
  a.needs_review = get("needs_review").is_boolean() && get("needs_review").get<bool>();
  if (get("review_questions").is_array()) a.review_questions = get("review_questions");
  a.filing_scope = opt_text(get("filing_scope"));
  if (get("filing_scope_confidence").is_number())
    a.filing_scope_confidence = get("filing_scope_confidence").get<double>();
  a.llm_error = opt_text(get("llm_error"));
  return a;
}

std::string SplitProvenance::audit_text() const {
  return "Teil " + std::to_string(part_index) + "/" + std::to_string(part_count) + ", Seiten " +
         str::replace_all(source_pages, "-", "\xE2\x80\x93") + " aus " + source_filename;
}

DuplicateDocumentError::DuplicateDocumentError(std::string existing_id, std::optional<std::string> existing_title)
    : std::runtime_error("Diese Datei ist bereits archiviert („" +
                         (existing_title && !existing_title->empty() ? *existing_title : std::string("ohne Titel")) +
                         "“)."),
      id_(std::move(existing_id)),
      title_(std::move(existing_title)) {}

std::vector<std::string> normalize_tag_names(const Json& names) {
  std::vector<std::string> out;
  if (!names.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : names) {
    if (!item.is_string()) continue;
    std::string name = uni::to_lower(trim_unicode(item.get<std::string>()));
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> normalize_tag_names(const std::vector<std::string>& names) {
  Json arr = Json::array();
  for (const auto& n : names) arr.push_back(n);
  return normalize_tag_names(arr);
}

std::optional<Money> coerce_decimal_amount(const Json& value) {
  if (!value.is_number() || value.is_boolean()) return std::nullopt;
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
  // nlohmann writes the shortest text that reads back as the same double ("12.345", "0.1").
  std::string text = value.dump();
  auto e = text.find_first_of("eE");
  if (e != std::string::npos) return std::nullopt;  // far outside any amount the column can hold
  return Money::parse(text);
}

std::vector<QuestionDraft> analysis_questions(const Json& review_questions) {
  std::vector<QuestionDraft> out;
  if (!review_questions.is_array()) return out;
  for (const auto& entry : review_questions) {
    if (entry.is_string()) {
      auto text = trim_unicode(entry.get<std::string>());
      if (!text.empty()) out.push_back(QuestionDraft{text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0});
      continue;
    }
    if (!entry.is_object()) continue;
    auto qit = entry.find("question");
    if (qit == entry.end() || !qit->is_string()) continue;
    QuestionDraft d;
    d.question = trim_unicode(qit->get<std::string>());
    if (d.question.empty()) continue;
    if (auto it = entry.find("question_type"); it != entry.end() && it->is_string())
      d.question_type = cut(it->get<std::string>(), 20);
    if (auto it = entry.find("field_affected"); it != entry.end() && it->is_string())
      d.field_affected = cut(it->get<std::string>(), 100);
    if (auto it = entry.find("suggested_answers"); it != entry.end()) {
      if (it->is_array()) {
        std::vector<std::string> answers;
        for (const auto& a : *it) {
          std::string t = a.is_string() ? a.get<std::string>() : (a.is_null() ? std::string() : a.dump());
          if (!t.empty()) answers.push_back(std::move(t));
        }
        d.suggested_answers = join(answers, "|");
      } else if (it->is_string()) {
        d.suggested_answers = it->get<std::string>();
      }
    }
    if (auto it = entry.find("explanation"); it != entry.end() && it->is_string()) d.explanation = it->get<std::string>();
    if (auto it = entry.find("priority"); it != entry.end()) d.priority = whole_number(*it).value_or(0);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<db::WarrantyInfo> build_warranty(const Json& warranty_info, const std::optional<db::Date>& document_date,
                                               const std::string& document_id) {
  if (!warranty_info.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> Json {
    auto it = warranty_info.find(key);
    return it == warranty_info.end() ? Json(nullptr) : *it;
  };
  if (!(field("has_warranty").is_boolean() && field("has_warranty").get<bool>())) return std::nullopt;
  auto purchase = analysis::parse_date_lenient(field("purchase_date"));
  if (!purchase) purchase = document_date;
  if (!purchase) {
    log()->warn("Garantie ohne Kauf-/Dokumentdatum fuer {} — wird nicht angelegt", document_id);
    return std::nullopt;
  }
  std::optional<int> duration = whole_number(field("warranty_duration_months"));
  if (duration && (*duration < WARRANTY_MONTHS_MIN || *duration > WARRANTY_MONTHS_MAX)) duration.reset();
  auto end = analysis::parse_date_lenient(field("warranty_end_date"));
  if (!end || !(*end > *purchase)) end = analysis::add_months(*purchase, duration.value_or(DEFAULT_WARRANTY_MONTHS));

  db::WarrantyInfo w;
  w.id = db::new_uuid();
  w.document_id = document_id;
  std::string product = field("product_name").is_string() ? trim_unicode(field("product_name").get<std::string>()) : "";
  w.product_name = product.empty() ? std::string(DEFAULT_PRODUCT_NAME) : cut(product, WARRANTY_TEXT_MAX);
  w.purchase_date = *purchase;
  w.warranty_end_date = *end;
  w.warranty_type = db::WarrantyType::LEGAL;
  if (field("warranty_type").is_string()) {
    if (auto t = db::enum_from_db<db::WarrantyType>(str::to_upper_ascii(str::trim(field("warranty_type").get<std::string>()))))
      w.warranty_type = *t;
  }
  w.warranty_duration_months = duration.value_or(DEFAULT_WARRANTY_MONTHS);
  std::string store = field("store_name").is_string() ? trim_unicode(field("store_name").get<std::string>()) : "";
  if (!store.empty()) w.retailer = cut(store, WARRANTY_TEXT_MAX);
  return w;
}

void add_review_question(db::Session& s, const std::string& document_id, const QuestionDraft& d) {
  SQLite::Statement q(s.db(),
                      "INSERT INTO review_questions (id, document_id, question, question_type, explanation, "
                      "field_affected, suggested_answers, is_answered, priority) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)");
  q.bind(1, db::new_uuid());
  q.bind(2, document_id);
  q.bind(3, d.question);
  db::bind_opt(q, 4, d.question_type);
  db::bind_opt(q, 5, d.explanation);
  db::bind_opt(q, 6, d.field_affected);
  db::bind_opt(q, 7, d.suggested_answers);
  q.bind(8, d.priority);
  q.exec();
}

// ---------------------------------------------------------------------------------------------
// Scope decision

bool keyword_matches(std::string_view keyword, std::string_view text) {
  const std::string kw = trim_unicode(keyword);
  if (kw.empty()) return false;
  const auto cps = uni::decode(kw);
  bool has_upper = false, has_lower = false;
  for (char32_t cp : cps) {
    has_upper = has_upper || uni::is_upper(cp);
    has_lower = has_lower || uni::is_lower(cp);
  }
  const bool all_capitals = cps.size() > 1 && has_upper && !has_lower;
  const bool whole_word = cps.size() <= 3 || all_capitals;
  std::string pattern = Regex::escape(kw);
  if (whole_word) pattern = "(?<![\\p{L}\\p{N}_])" + pattern + "(?![\\p{L}\\p{N}_])";
  return pattern_cache().get(pattern)->contains(text);
}

ScopeMatch match_scope(const std::vector<ScopeRecord>& scopes, const std::optional<std::string>& ocr_text,
                       const FilingAnalysis& analysis, const std::optional<std::string>& forced_scope_id) {
  ScopeMatch m;
  if (scopes.empty()) return m;
  auto take = [&](const ScopeRecord& r, const char* source) {
    m.scope_id = r.id;
    m.scope_slug = r.slug;
    m.source = source;
    return m;
  };

  // 1. Forced scope (mail account, manually split original).
  if (forced_scope_id && !forced_scope_id->empty()) {
    for (const auto& r : scopes)
      if (r.id == *forced_scope_id) return take(r, "forced");
    log()->warn("Ablagebereich {} des E-Mail-Kontos existiert nicht mehr — normale Zuordnung", *forced_scope_id);
  }

  // 2. Keywords in the text: most hits wins, the earlier scope on ties.
  if (ocr_text && !str::is_blank(*ocr_text)) {
    const ScopeRecord* best = nullptr;
    std::size_t best_hits = 0;
    for (const auto& r : scopes) {
      std::size_t hits = 0;
      for (const auto& kw : r.keywords)
        if (keyword_matches(kw, *ocr_text)) ++hits;
      if (hits > best_hits) {
        best = &r;
        best_hits = hits;
      }
    }
    if (best) return take(*best, "keyword");
  }

  // 3./4. The model's choice or its proposal of a new scope.
  const std::string proposed = analysis.filing_scope ? trim_unicode(*analysis.filing_scope) : std::string();
  std::optional<std::string> suggestion;
  if (!proposed.empty()) {
    const std::string key = scope_name_key(proposed);
    const ScopeRecord* named = nullptr;
    for (const auto& r : scopes)
      if (scope_name_key(r.name) == key) {
        named = &r;
        break;
      }
    if (named && analysis.filing_scope_confidence >= SCOPE_CONFIDENCE_THRESHOLD) return take(*named, "llm");
    if (!named && analysis.filing_scope_confidence > 0) {
      suggestion = proposed;
      log()->info("LLM schlaegt neuen Ablagebereich vor: '{}' (Konfidenz: {:.0f}%)", proposed,
                  analysis.filing_scope_confidence * 100.0);
    }
  }

  // 5. The default scope, else the first one.
  const ScopeRecord* fallback = &scopes.front();
  for (const auto& r : scopes)
    if (r.is_default) {
      fallback = &r;
      break;
    }
  take(*fallback, "default");
  m.new_scope_suggestion = suggestion;
  return m;
}

std::optional<QuestionDraft> build_scope_question(const std::string& /*document_id*/, const ScopeMatch& scope_match,
                                                  const FilingAnalysis& analysis,
                                                  const std::vector<ScopeRecord>& filing_scopes) {
  if (filing_scopes.empty()) return std::nullopt;
  const bool decided = scope_match.source == "keyword" || scope_match.source == "forced";
  const bool names_scope = analysis.filing_scope && !trim_unicode(*analysis.filing_scope).empty();
  const bool uncertain = !decided && names_scope && analysis.filing_scope_confidence < SCOPE_CONFIDENCE_THRESHOLD;
  const auto& suggestion = scope_match.new_scope_suggestion;
  if (!suggestion && !uncertain) return std::nullopt;

  std::vector<std::string> names;
  for (const auto& r : filing_scopes) names.push_back(r.name);
  QuestionDraft q;
  q.question_type = "classification";
  q.field_affected = "filing_scope";
  if (suggestion) {
    q.question = "Die KI schlägt einen neuen Ablagebereich '" + *suggestion + "' vor. Soll dieser erstellt werden?";
    names.insert(names.begin(), "NEU: " + *suggestion);
    q.suggested_answers = join(names, "|");
    q.explanation = "Das Dokument passt zu keinem bestehenden Ablagebereich. Vorschlag: '" + *suggestion + "'";
    q.priority = 8;
  } else {
    q.question = "Zu welchem Ablagebereich gehört dieses Dokument?";
    q.suggested_answers = join(names, "|");
    q.priority = 5;
  }
  return q;
}

// ---------------------------------------------------------------------------------------------
// Filing

std::optional<db::Document> find_active_duplicate(const std::string& hash, db::Session& s) {
  SQLite::Statement q(s.db(), "SELECT * FROM documents WHERE file_hash = ? AND status != 'DELETED' LIMIT 1");
  q.bind(1, hash);
  if (q.executeStep()) return db::read_document(q);
  return std::nullopt;
}

void remove_created_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) log()->error("Verwaiste Archivdatei konnte nicht entfernt werden: {}", p);
  }
}

db::Document archive_document(const ArchiveRequest& req, const config::Settings& settings, db::Session& s,
                              std::vector<std::string>& created_files, std::vector<ExportRequest>* export_requests) {
  const auto now = req.now.value_or(std::chrono::system_clock::now());

  // 1. Duplicate by content.
  const std::string hash = file_sha256(req.file_path);
  if (auto dup = find_active_duplicate(hash, s)) throw DuplicateDocumentError(dup->id, dup->title);

  // 2.-5. The analysis values.
  const FilingAnalysis analysis = req.analysis_result.value_or(FilingAnalysis{});
  const db::DocumentType type = db::enum_from_db<db::DocumentType>(analysis.document_type).value_or(db::DocumentType::SONSTIGES);
  const std::optional<db::Date> document_date =
      analysis.document_date ? analysis::parse_date_lenient(std::optional<std::string_view>(*analysis.document_date))
                             : std::nullopt;
  std::optional<std::string> unreadable_date;
  if (analysis.document_date && !str::is_blank(*analysis.document_date) && !document_date) {
    unreadable_date = *analysis.document_date;
    log()->warn("Dokumentdatum nicht lesbar: {}", str::quoted(*analysis.document_date));
  }
  std::optional<db::TaxCategory> tax_category;
  if (auto tc = analysis::normalize_tax_category(
          analysis.tax_category ? std::optional<std::string_view>(*analysis.tax_category) : std::nullopt))
    tax_category = db::enum_from_db<db::TaxCategory>(*tc);

  // 6. Scope.
  const std::vector<ScopeRecord> scopes = req.filing_scopes ? *req.filing_scopes : scopes_for_analysis(s);
  const std::optional<std::string> ocr_text =
      req.ocr_result ? std::optional<std::string>(req.ocr_result->full_text) : std::nullopt;
  const ScopeMatch match = match_scope(scopes, ocr_text, analysis, req.forced_scope_id);

  // 7. Archive path (the current UTC date for an undated document).
  const db::Date folder_date = document_date.value_or(utc_date(now));
  const std::filesystem::path archive_path =
      archive_folder(settings.ARCHIVE_DIR, match.scope_slug.value_or(""), folder_date, type) / req.stored_filename;

  // 8. Export configuration.
  ExportConfig export_config;
  try {
    export_config = load_export_config(s, settings);
  } catch (const std::exception& e) {
    log()->warn("Export-Einstellungen nicht lesbar: {}", e.what());
    export_config = ExportConfig{settings.EXPORT_DIR, "", ""};
  }

  // 9. The row.
  db::Document doc;
  doc.id = db::new_uuid();
  doc.original_filename = req.original_filename;
  doc.stored_filename = req.stored_filename;
  doc.file_type = req.file_type;
  doc.file_size_bytes = req.file_size_bytes;
  doc.file_path = archive_path.string();
  doc.thumbnail_path = req.thumbnail_path;
  doc.file_hash = hash;
  doc.document_type = type;
  doc.title = analysis.title && !analysis.title->empty() ? *analysis.title : req.original_filename;
  doc.document_date = document_date;
  doc.amount = coerce_decimal_amount(analysis.amount);
  doc.currency = analysis::normalize_currency(analysis.currency ? std::optional<std::string_view>(*analysis.currency)
                                                                : std::nullopt)
                     .value_or("EUR");
  doc.issuer = analysis.sender;
  doc.recipient = analysis.recipient;
  doc.reference_number = analysis.reference_number;
  doc.summary = analysis.summary;
  doc.ocr_text = req.ocr_result ? req.ocr_result->full_text : std::string();
  doc.ocr_confidence = req.ocr_result ? req.ocr_result->average_confidence : 0.0;
  doc.tax_relevant = analysis.tax_relevant;
  doc.tax_year = analysis.tax_year;
  doc.tax_category = tax_category;
  doc.filing_scope_id = match.scope_id;
  if (req.analysis_result && !analysis.llm_error) doc.analysis_model = settings.OLLAMA_MODEL;
  doc.status = db::DocumentStatus::ACTIVE;
  doc.review_status = analysis.needs_review ? db::ReviewStatus::NEEDS_REVIEW : db::ReviewStatus::OK;
  doc.ai_confidence = analysis.confidence;
  doc.scanned_at = UtcTime::from(now);
  if (req.split_part) {
    doc.split_batch_id = req.split_part->batch_id;
    doc.split_part_index = req.split_part->part_index;
    doc.source_pages = req.split_part->source_pages;
  }

  // 10. Tax year.
  if (doc.tax_relevant && !doc.tax_year) doc.tax_year = derive_tax_year(doc.document_date, utc_date(now));

  // 11. Insert inside a savepoint; a constraint violation is a duplicate or a data error.
  try {
    SavepointGuard sp(s, "archive_insert");
    insert_document(s, doc);
    sp.release();
  } catch (const SQLite::Exception& e) {
    if (is_constraint(e)) {
      if (auto dup = find_active_duplicate(hash, s)) throw DuplicateDocumentError(dup->id, dup->title);
      if (req.split_part) {
        if (auto dup = find_active_part(s, req.split_part->batch_id, req.split_part->part_index))
          throw DuplicateDocumentError(dup->id, dup->title);
      }
      throw ArchiveDataError(e.what());
    }
    if (is_data_error(e)) throw ArchiveDataError(e.what());
    throw;
  }

  // 12.-18. Attached rows; a constraint or data error here is final, too.
  try {
    // 12. Tags.
    Json tag_names = analysis.tags.is_array() ? analysis.tags : Json::array();
    if (req.split_part)
      for (const auto& t : req.split_part->inherited_tags) tag_names.push_back(t);
    link_tags(s, doc.id, normalize_tag_names(tag_names));

    // 13. Warranty.
    if (auto w = build_warranty(analysis.warranty_info, doc.document_date, doc.id)) insert_warranty(s, *w);

    // 14. Questions of the analysis.
    for (const auto& q : analysis_questions(analysis.review_questions)) add_review_question(s, doc.id, q);

    // 15. Unreadable date.
    bool needs_review = doc.review_status == db::ReviewStatus::NEEDS_REVIEW;
    if (unreadable_date) {
      QuestionDraft q;
      q.question = "Welches Datum hat dieses Dokument?";
      q.question_type = "extraction";
      q.field_affected = "document_date";
      q.explanation = "Die KI hat das Datum „" + *unreadable_date + "“ erkannt, es konnte aber nicht gelesen werden.";
      q.priority = 7;
      add_review_question(s, doc.id, q);
      needs_review = true;
    }

    // 16. Scope question.
    if (auto q = build_scope_question(doc.id, match, analysis, scopes)) {
      add_review_question(s, doc.id, *q);
      needs_review = true;
    }
    if (needs_review && doc.review_status != db::ReviewStatus::NEEDS_REVIEW) {
      doc.review_status = db::ReviewStatus::NEEDS_REVIEW;
      SQLite::Statement u(s.db(), "UPDATE documents SET review_status = 'NEEDS_REVIEW', " +
                                      std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      u.bind(1, doc.id);
      u.exec();
    }

    // 17. Audit.
    insert_audit(s, doc.id, db::AuditAction::CREATED,
                 Json{{"document_type", std::string(db::to_db(type))}, {"ai_confidence", analysis.confidence}});
    if (req.split_part) {
      const auto& p = *req.split_part;
      insert_audit(s, doc.id, db::AuditAction::SPLIT_CREATED,
                   Json{{"text", p.audit_text()},
                        {"split_batch_id", p.batch_id},
                        {"part", p.part_index},
                        {"parts", p.part_count},
                        {"source_pages", p.source_pages}});
    }
  } catch (const SQLite::Exception& e) {
    if (is_data_error(e)) throw ArchiveDataError(e.what());
    throw;
  }

  // 19. The archive copy (a failure removes a partial target and passes on).
  copy_with_times(req.file_path, archive_path);
  created_files.push_back(archive_path.string());
  log()->info("Datei archiviert: {} -> {}", req.file_path.string(), archive_path.string());

  // 20. Export request, executed after the commit.
  if (!export_config.path.empty() && export_requests) {
    export_requests->push_back(ExportRequest{archive_path.string(), type, document_date, req.stored_filename,
                                             match.scope_slug.value_or(""), export_config});
  }

  // 21. Full-text entry; never stops filing.
  try {
    SavepointGuard sp(s, "archive_fts");
    search::reindex_document_fts(s, doc.id);
    sp.release();
  } catch (const std::exception& e) {
    log()->warn("FTS-Indexierung fehlgeschlagen fuer {}", doc.id);
    log()->debug("FTS-Fehler: {}", e.what());
  }

  // 22. Done.
  log()->info("Dokument archiviert: {} (Typ: {}, Konfidenz: {:.0f}%)", doc.title, db::to_db(type),
              analysis.confidence * 100.0);
  return reload_document(s, doc.id);
}

}  // namespace ordvena::archive
