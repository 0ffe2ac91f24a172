/*
 * Files one analysed document: archive_document chooses the filing scope and archive path, inserts
 * the document row with its tags, warranty, questions and audit entries, copies the file and
 * updates the full-text index. It works inside the caller's transaction and leaves the commit to
 * the caller, which also gets the created file paths for remove_created_files and the export
 * requests to carry out after the commit. The row goes in before the file is copied, so a
 * duplicate is refused before anything is written to the archive. Savepoints around the row insert
 * and the indexing let those steps fail without spoiling the rest of the transaction.
 */
#include "archive/filing.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Savepoint.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "analysis/date_utils.hpp"
#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/audit.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "search/fts_index.hpp"
#include "tax/year.hpp"

namespace ordvena::archive {
namespace {

auto log() { return logging::get("ordvena.archive"); }

// SQLite keeps the primary code in the low byte of an extended one: a unique violation may arrive
// as 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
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

// Length and cut both go through the uni helpers instead of counting bytes, so a limit does not
// split an umlaut.
std::string cut(std::string_view text, std::size_t max_chars) {
  if (uni::length(text) <= max_chars) return std::string(text);
  return uni::substr(text, 0, max_chars);
}

// Reads a whole number leniently: 24 and "24" give 24, 24.9 is truncated to 24, while "24 Monate",
// an empty text, null or a value outside the int range gives nothing.
std::optional<int> whole_number(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) {
    auto n = v.get<long long>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies below INT32_MAX (2147483647), so the cast that follows is always defined; NaN
    // and infinity are refused for the same reason.
    if (!std::isfinite(d) || std::fabs(d) > 2e9) return std::nullopt;
    return static_cast<int>(std::trunc(d));
  }
  if (v.is_string()) {
    auto t = str::trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      std::size_t pos = 0;
      long long n = std::stoll(t, &pos);
      // stoll stops at the first character that is no digit, so the position check is what refuses
      // a text with a trailing unit.
      if (pos != t.size() || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
      return static_cast<int>(n);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Calendar day in UTC, not local time: shortly after midnight in Germany this is still the
// previous day.
db::Date utc_date(std::chrono::system_clock::time_point tp) {
  return db::Date{std::chrono::floor<std::chrono::days>(tp)};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) { return str::join(parts, sep); }

// Compiled keyword patterns, shared by all filings (bounded; cleared when full).
class PatternCache {
public:
  // Compilation happens under the lock, matching does not: the caller gets shared ownership, so a
  // pattern in use survives when another thread clears the cache. A pattern that fails to compile
  // throws before emplace and leaves no entry.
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

// Finds or creates each tag and links it to the document. Names are compared as they are, so they
// must come from normalize_tag_names; otherwise "Rechnung" and "rechnung" could become two tags.
void link_tags(db::Session& s, const std::string& document_id, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::int64_t tag_id = 0;
    {
      // The inner block ends this query before the insert below; tag_id still 0 afterwards means
      // the name is not known yet.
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
    // OR IGNORE makes an already existing link a no-op instead of a constraint error that would
    // end the filing.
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
  // The running index ties the binds to the column list above, so a new column needs its name, its
  // placeholder and its bind at the same position. A forgotten bind at the end would silently
  // store NULL.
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

// Looks up the live document of one part of a split. Deleted ones do not count, so a part whose
// document was deleted does not show up as a duplicate.
std::optional<db::Document> find_active_part(db::Session& s, const std::string& batch_id, int part_index) {
  SQLite::Statement q(s.db(),
                      "SELECT * FROM documents WHERE split_batch_id = ? AND split_part_index = ? "
                      "AND status != 'DELETED' LIMIT 1");
  q.bind(1, batch_id);
  q.bind(2, part_index);
  if (q.executeStep()) return db::read_document(q);
  return std::nullopt;
}

// Returns the row as the database holds it, including what later statements changed, instead of
// the struct it was inserted from.
db::Document reload_document(db::Session& s, const std::string& id) {
  auto d = db::find_document(s, id);
  if (!d) throw std::runtime_error("Dokument nach dem Einfuegen nicht gefunden: " + id);
  return std::move(*d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Input and small value rules

std::string SplitProvenance::audit_text() const {
  // Part 2 of 3 with source_pages "4-6" from scan.pdf gives "Teil 2/3, Seiten 4–6 aus scan.pdf";
  // the escaped bytes are the UTF-8 en dash.
  return "Teil " + std::to_string(part_index) + "/" + std::to_string(part_count) + ", Seiten " +
         str::replace_all(source_pages, "-", "\xE2\x80\x93") + " aus " + source_filename;
}

// The base class is initialised first, so the message can still read existing_title before it is
// moved into title_. A missing or empty title is shown as "ohne Titel".
DuplicateDocumentError::DuplicateDocumentError(std::string existing_id, std::optional<std::string> existing_title)
    : std::runtime_error("Diese Datei ist bereits archiviert („" +
                         (existing_title && !existing_title->empty() ? *existing_title : std::string("ohne Titel")) +
                         "“)."),
      id_(std::move(existing_id)),
      title_(std::move(existing_title)) {}

// Trimmed and lower-cased, with blanks and repeats dropped in first-seen order: {" Rechnung",
// "rechnung", "", "Auto"} gives {"rechnung", "auto"}.
std::vector<std::string> normalize_tag_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : names) {
    std::string name = uni::to_lower(uni::trim(item));
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Brings both kinds of entry to one form: a plain text becomes a question with the struct's
// default values, a structured one keeps its fields with type and field name cut to 20 and 100
// characters. Entries whose question is blank after trimming are dropped.
std::vector<analysis::StructuredQuestion> analysis_questions(const std::vector<analysis::ReviewQuestion>& review_questions) {
  std::vector<analysis::StructuredQuestion> out;
  for (const auto& entry : review_questions) {
    analysis::StructuredQuestion q;
    if (const auto* text = std::get_if<std::string>(&entry)) {
      q.question = *text;
    } else {
      q = std::get<analysis::StructuredQuestion>(entry);
      if (q.question_type) q.question_type = cut(*q.question_type, 20);
      if (q.field_affected) q.field_affected = cut(*q.field_affected, 100);
    }
    q.question = uni::trim(q.question);
    if (q.question.empty()) continue;
    out.push_back(std::move(q));
  }
  return out;
}

// Turns the model's warranty object into a row, or nothing when there is no warranty or no start
// date to count from. Only a JSON true in has_warranty counts; the text "true" does not. Unusable
// values in the other fields are replaced by defaults and do not discard the warranty.
std::optional<db::WarrantyInfo> build_warranty(const Json& warranty_info, const std::optional<db::Date>& document_date,
                                               const std::string& document_id) {
  if (!warranty_info.is_object()) return std::nullopt;
  // A missing key reads as null, so a left-out field and an explicit null take the same path
  // below.
  auto field = [&](const char* key) -> Json {
    auto it = warranty_info.find(key);
    return it == warranty_info.end() ? Json(nullptr) : *it;
  };
  if (!(field("has_warranty").is_boolean() && field("has_warranty").get<bool>())) return std::nullopt;
  auto purchase = analysis::parse_date_lenient(field("purchase_date"));
  // The document date stands in for a missing or unreadable purchase date, since an invoice is
  // usually dated on the day of purchase.
  if (!purchase) purchase = document_date;
  if (!purchase) {
    log()->warn("Garantie ohne Kauf-/Dokumentdatum fuer {} — wird nicht angelegt", document_id);
    return std::nullopt;
  }
  std::optional<int> duration = whole_number(field("warranty_duration_months"));
  // An implausible duration is dropped, not clamped to the nearest limit, so the default applies
  // to both the end date and the stored duration.
  if (duration && (*duration < WARRANTY_MONTHS_MIN || *duration > WARRANTY_MONTHS_MAX)) duration.reset();
  auto end = analysis::parse_date_lenient(field("warranty_end_date"));
  // A readable end date wins over the duration, but only when it lies after the purchase. Bought
  // 2024-03-15 with an end of 2024-03-15 and 36 months, the end is recomputed as 36 months after
  // the purchase.
  if (!end || !(*end > *purchase)) end = analysis::add_months(*purchase, duration.value_or(DEFAULT_WARRANTY_MONTHS));

  db::WarrantyInfo w;
  w.id = db::new_uuid();
  w.document_id = document_id;
  std::string product = field("product_name").is_string() ? uni::trim(field("product_name").get<std::string>()) : "";
  w.product_name = product.empty() ? std::string(DEFAULT_PRODUCT_NAME) : cut(product, WARRANTY_TEXT_MAX);
  w.purchase_date = *purchase;
  w.warranty_end_date = *end;
  // LEGAL stays when the type is missing or unknown. The text is trimmed and upper-cased before
  // the lookup, so " manufacturer" is still recognised.
  w.warranty_type = db::WarrantyType::LEGAL;
  if (field("warranty_type").is_string()) {
    if (auto t = db::enum_from_db<db::WarrantyType>(str::to_upper_ascii(str::trim(field("warranty_type").get<std::string>()))))
      w.warranty_type = *t;
  }
  w.warranty_duration_months = duration.value_or(DEFAULT_WARRANTY_MONTHS);
  std::string store = field("store_name").is_string() ? uni::trim(field("store_name").get<std::string>()) : "";
  if (!store.empty()) w.retailer = cut(store, WARRANTY_TEXT_MAX);
  return w;
}

// is_answered is written as a literal 0, a new question being open, so the nine columns take only
// eight binds and priority is number 8.
void add_review_question(db::Session& s, const std::string& document_id, const analysis::StructuredQuestion& d) {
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
  const std::string kw = uni::trim(keyword);
  if (kw.empty()) return false;
  const auto cps = uni::decode(kw);
  bool has_upper = false, has_lower = false;
  for (char32_t cp : cps) {
    has_upper = has_upper || uni::is_upper(cp);
    has_lower = has_lower || uni::is_lower(cp);
  }
  // Digits and punctuation have no case and do not spoil this: "BAFÖG2" is all capitals, "GmbH" is
  // not.
  const bool all_capitals = cps.size() > 1 && has_upper && !has_lower;
  // Short keywords and abbreviations would turn up inside unrelated words, so they must stand
  // alone; longer ones may be part of a compound. "Arzt" is found in "Zahnarzt", while "Kfz" is
  // found in "Kfz-Steuer" but not in "Kfzteile".
  const bool whole_word = cps.size() <= 3 || all_capitals;
  std::string pattern = Regex::escape(kw);
  // Lookarounds instead of \b, because \b depends on the keyword's own edge characters: for "A+"
  // followed by a space there is no word boundary after the plus, yet it should match.
  if (whole_word) pattern = "(?<![\\p{L}\\p{N}_])" + pattern + "(?![\\p{L}\\p{N}_])";
  return pattern_cache().get(pattern)->contains(text);
}

// Tries the sources in falling order of authority: forced scope, keywords in the text, the model's
// choice, the default scope. The first that decides returns with its name in source, which
// build_scope_question reads later. Without scopes the match stays empty and the document is filed
// without one.
ScopeMatch match_scope(const std::vector<ScopeRecord>& scopes, const std::optional<std::string>& ocr_text,
                       const analysis::AnalysisResult& analysis, const std::optional<std::string>& forced_scope_id) {
  ScopeMatch m;
  if (scopes.empty()) return m;
  // Fills m and also returns it, so it serves both for an early return and for the default case at
  // the end, where the suggestion is added afterwards.
  auto take = [&](const ScopeRecord& r, const char* source) {
    m.scope_id = r.id;
    m.scope_slug = r.slug;
    m.source = source;
    return m;
  };

  // Forced scope (mail account, manually split original).
  if (forced_scope_id && !forced_scope_id->empty()) {
    for (const auto& r : scopes)
      if (r.id == *forced_scope_id) return take(r, "forced");
    log()->warn("Ablagebereich {} des E-Mail-Kontos existiert nicht mehr — normale Zuordnung", *forced_scope_id);
  }

  // Keywords in the text: most hits wins, the earlier scope on ties.
  if (ocr_text && !str::is_blank(*ocr_text)) {
    const ScopeRecord* best = nullptr;
    std::size_t best_hits = 0;
    for (const auto& r : scopes) {
      std::size_t hits = 0;
      // Counts the scope's keywords that occur, not how often they do: a keyword found ten times
      // is one hit. With hits of 2, 3 and 3 the second scope wins, because only a strictly higher
      // count replaces the best.
      for (const auto& kw : r.keywords)
        if (keyword_matches(kw, *ocr_text)) ++hits;
      if (hits > best_hits) {
        best = &r;
        best_hits = hits;
      }
    }
    if (best) return take(*best, "keyword");
  }

  // The model's choice or its proposal of a new scope.
  const std::string proposed = analysis.filing_scope ? uni::trim(*analysis.filing_scope) : std::string();
  std::optional<std::string> suggestion;
  if (!proposed.empty()) {
    const std::string key = scope_name_key(proposed);
    const ScopeRecord* named = nullptr;
    for (const auto& r : scopes)
      if (scope_name_key(r.name) == key) {
        named = &r;
        break;
      }
    // A known scope named with too little confidence is not taken; it falls through to the
    // default, and build_scope_question then asks the user.
    if (named && analysis.filing_scope_confidence >= SCOPE_CONFIDENCE_THRESHOLD) return take(*named, "llm");
    // A name that fits no scope becomes a suggestion only with some confidence behind it. At
    // confidence 0 it is not offered as a new scope, and the user gets the plain question about
    // the right scope instead.
    if (!named && analysis.filing_scope_confidence > 0) {
      suggestion = proposed;
      log()->info("LLM schlaegt neuen Ablagebereich vor: '{}' (Konfidenz: {:.0f}%)", proposed,
                  analysis.filing_scope_confidence * 100.0);
    }
  }

  // The default scope, else the first one.
  const ScopeRecord* fallback = &scopes.front();
  for (const auto& r : scopes)
    if (r.is_default) {
      fallback = &r;
      break;
    }
  take(*fallback, "default");
  // Set only on this path, so a suggestion goes together with the source "default": the document
  // is filed there until the user answers.
  m.new_scope_suggestion = suggestion;
  return m;
}

// Asks about the scope when the model proposed a new one or named one too uncertainly. A match by
// keyword or forced scope settles the matter, whatever the model said, and a model that named no
// scope raises no question.
std::optional<analysis::StructuredQuestion> build_scope_question(const ScopeMatch& scope_match,
                                                                 const analysis::AnalysisResult& analysis,
                                                                 const std::vector<ScopeRecord>& filing_scopes) {
  if (filing_scopes.empty()) return std::nullopt;
  const bool decided = scope_match.source == "keyword" || scope_match.source == "forced";
  const bool names_scope = analysis.filing_scope && !uni::trim(*analysis.filing_scope).empty();
  const bool uncertain = !decided && names_scope && analysis.filing_scope_confidence < SCOPE_CONFIDENCE_THRESHOLD;
  const auto& suggestion = scope_match.new_scope_suggestion;
  if (!suggestion && !uncertain) return std::nullopt;

  std::vector<std::string> names;
  for (const auto& r : filing_scopes) names.push_back(r.name);
  analysis::StructuredQuestion q;
  q.question_type = "classification";
  q.field_affected = "filing_scope";
  if (suggestion) {
    q.question = "Die KI schlägt einen neuen Ablagebereich '" + *suggestion + "' vor. Soll dieser erstellt werden?";
    // The proposal goes first in the answers: suggestion "Verein" with the scopes Privat and Firma
    // gives "NEU: Verein|Privat|Firma".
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

// Cleans up archive copies whose rows were not committed. The error_code overload keeps one
// failure from stopping the rest, and a file that is already gone is not an error.
void remove_created_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) log()->error("Verwaiste Archivdatei konnte nicht entfernt werden: {}", p);
  }
}

namespace {

// The analysis values as the row takes them. The analysis has normalised them already; a date text it
// could not read (or a stored result's date that is no calendar date) is kept for the review question.
struct RowValues {
  db::DocumentType type = db::DocumentType::SONSTIGES;
  std::optional<db::Date> document_date;
  std::optional<std::string> unreadable_date;
  std::optional<db::TaxCategory> tax_category;
};

RowValues row_values(const analysis::AnalysisResult& analysis) {
  RowValues v;
  // A type text the enum does not know becomes SONSTIGES, so the row and the archive folder always
  // have a type.
  v.type = db::enum_from_db<db::DocumentType>(analysis.document_type).value_or(db::DocumentType::SONSTIGES);
  if (analysis.document_date && !str::is_blank(*analysis.document_date)) {
    v.document_date = db::date_from_db(str::trim(*analysis.document_date));
    if (!v.document_date) {
      v.unreadable_date = *analysis.document_date;
      log()->warn("Dokumentdatum nicht lesbar: {}", str::quoted(*analysis.document_date));
    }
  }
  // The date text the analysis gave up on is used only when document_date supplied neither a date
  // nor an unreadable text of its own, so at most one date question arises.
  if (!v.document_date && !v.unreadable_date && analysis.unreadable_date && !str::is_blank(*analysis.unreadable_date)) {
    v.unreadable_date = *analysis.unreadable_date;
    log()->warn("Dokumentdatum nicht lesbar: {}", str::quoted(*analysis.unreadable_date));
  }
  if (analysis.tax_category) v.tax_category = db::enum_from_db<db::TaxCategory>(*analysis.tax_category);
  return v;
}

// Only fills the struct; nothing is written yet. Missing values get their fallbacks here: the
// original filename as title, EUR as currency, empty text and confidence 0 without OCR.
db::Document new_document(const ArchiveRequest& req, const analysis::AnalysisResult& analysis, const RowValues& values,
                          const std::string& hash, const std::filesystem::path& archive_path, const ScopeMatch& match,
                          const config::Settings& settings) {
  db::Document doc;
  doc.id = db::new_uuid();
  doc.original_filename = req.original_filename;
  doc.stored_filename = req.stored_filename;
  doc.file_type = req.file_type;
  doc.file_size_bytes = req.file_size_bytes;
  doc.file_path = archive_path.string();
  doc.thumbnail_path = req.thumbnail_path;
  doc.file_hash = hash;
  doc.document_type = values.type;
  doc.title = analysis.title && !analysis.title->empty() ? *analysis.title : req.original_filename;
  doc.document_date = values.document_date;
  doc.amount = analysis.amount;
  doc.currency = analysis.currency.value_or("EUR");
  doc.issuer = analysis.sender;
  doc.recipient = analysis.recipient;
  doc.reference_number = analysis.reference_number;
  doc.summary = analysis.summary;
  doc.ocr_text = req.ocr_result ? req.ocr_result->full_text : std::string();
  doc.ocr_confidence = req.ocr_result ? req.ocr_result->average_confidence : 0.0;
  doc.tax_relevant = analysis.tax_relevant;
  doc.tax_year = analysis.tax_year;
  doc.tax_category = values.tax_category;
  doc.filing_scope_id = match.scope_id;
  // The model is recorded only when it really produced the values; after a failed call or without
  // an analysis the field stays empty.
  if (req.analysis_result && !analysis.llm_error) doc.analysis_model = settings.OLLAMA_MODEL;
  doc.status = db::DocumentStatus::ACTIVE;
  doc.review_status = analysis.needs_review ? db::ReviewStatus::NEEDS_REVIEW : db::ReviewStatus::OK;
  doc.ai_confidence = analysis.confidence;
  doc.scanned_at = UtcTime::from(req.now);
  if (req.split_part) {
    doc.split_batch_id = req.split_part->batch_id;
    doc.split_part_index = req.split_part->part_index;
    doc.source_pages = req.split_part->source_pages;
  }
  // Without a year of its own a tax-relevant document would never appear in a tax package.
  (void)tax::ensure_tax_year(doc, static_cast<int>(utc_date(req.now).year()));
  return doc;
}

// Inserts the row inside a savepoint. The unique content index turns a document with the same content
// (archived meanwhile by another job) into DuplicateDocumentError; other refused data is final, too.
void insert_new_document(db::Session& s, const db::Document& doc, const ArchiveRequest& req) {
  try {
    // Leaving the block without release() rolls the savepoint back. That happens before the
    // handler runs, so its lookups work on a transaction that is still usable.
    SQLite::Savepoint sp(s.db(), "archive_insert");
    insert_document(s, doc);
    sp.release();
  } catch (const SQLite::Exception& e) {
    if (is_constraint(e)) {
      // Looking up the existing document tells a duplicate from other broken constraints. Equal
      // content is checked first, then the same part of the same split, which can collide although
      // its content differs.
      if (auto dup = find_active_duplicate(doc.file_hash, s)) throw DuplicateDocumentError(dup->id, dup->title);
      if (req.split_part) {
        if (auto dup = find_active_part(s, req.split_part->batch_id, req.split_part->part_index))
          throw DuplicateDocumentError(dup->id, dup->title);
      }
      throw ArchiveDataError(e.what());
    }
    if (is_data_error(e)) throw ArchiveDataError(e.what());
    // Other errors, such as a busy database, pass on unchanged, so the caller can tell them from
    // the final ones.
    throw;
  }
}

// Tags, warranty, questions and audit entries of the new row; returns whether it needs review.
bool insert_attached_rows(db::Session& s, const db::Document& doc, const ArchiveRequest& req,
                          const analysis::AnalysisResult& analysis, const RowValues& values, const ScopeMatch& match,
                          const std::vector<ScopeRecord>& scopes) {
  std::vector<std::string> tag_names = analysis.tags;
  // Inherited tags come after the document's own; normalize_tag_names removes the overlap.
  if (req.split_part) tag_names.insert(tag_names.end(), req.split_part->inherited_tags.begin(),
                                       req.split_part->inherited_tags.end());
  link_tags(s, doc.id, normalize_tag_names(tag_names));

  if (auto w = build_warranty(analysis.warranty_info.value_or(Json(nullptr)), doc.document_date, doc.id)) {
    insert_warranty(s, *w);
  }

  for (const auto& q : analysis_questions(analysis.review_questions)) add_review_question(s, doc.id, q);
  // Starts from the state already stored and can only be raised: an unreadable date or a scope
  // question forces a review even if the analysis asked for none.
  bool needs_review = doc.review_status == db::ReviewStatus::NEEDS_REVIEW;
  if (values.unreadable_date) {
    analysis::StructuredQuestion q;
    q.question = "Welches Datum hat dieses Dokument?";
    q.question_type = "extraction";
    q.field_affected = "document_date";
    q.explanation = "Die KI hat das Datum „" + *values.unreadable_date + "“ erkannt, es konnte aber nicht gelesen werden.";
    q.priority = 7;
    add_review_question(s, doc.id, q);
    needs_review = true;
  }
  if (auto q = build_scope_question(match, analysis, scopes)) {
    add_review_question(s, doc.id, *q);
    needs_review = true;
  }

  db::write_audit(s, doc.id, db::AuditAction::CREATED,
                  Json{{"document_type", std::string(db::to_db(values.type))}, {"ai_confidence", analysis.confidence}});
  if (req.split_part) {
    const auto& p = *req.split_part;
    db::write_audit(s, doc.id, db::AuditAction::SPLIT_CREATED,
                    Json{{"text", p.audit_text()},
                         {"split_batch_id", p.batch_id},
                         {"part", p.part_index},
                         {"parts", p.part_count},
                         {"source_pages", p.source_pages}});
  }
  return needs_review;
}

void mark_needs_review(db::Session& s, const std::string& document_id) {
  SQLite::Statement u(s.db(), "UPDATE documents SET review_status = 'NEEDS_REVIEW', " +
                                  std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  u.bind(1, document_id);
  u.exec();
}

// The full-text entry; a failure never stops the filing.
void index_full_text(db::Session& s, const std::string& document_id) {
  // The savepoint undoes a half-written index entry, while the document row and everything
  // attached to it stay in the caller's transaction.
  try {
    SQLite::Savepoint sp(s.db(), "archive_fts");
    search::reindex_document_fts(s, document_id);
    sp.release();
  } catch (const std::exception& e) {
    log()->warn("FTS-Indexierung fehlgeschlagen fuer {}", document_id);
    log()->debug("FTS-Fehler: {}", e.what());
  }
}

}  // namespace

// Throws DuplicateDocumentError for content or a split part that is already archived and
// ArchiveDataError for data the database refuses for good. After an exception the caller has to
// roll back and remove what is listed in created_files, since the row and the file are not undone
// here.
db::Document archive_document(const ArchiveRequest& req, const config::Settings& settings, db::Session& s,
                              std::vector<std::string>& created_files, std::vector<ExportRequest>* export_requests) {
  // Stands in when there was no analysis, so the steps below need no null checks: the document
  // gets the default values and is filed by forced scope, keywords or the default scope.
  static const analysis::AnalysisResult kNoAnalysis;
  const analysis::AnalysisResult& analysis = req.analysis_result ? *req.analysis_result : kNoAnalysis;
  const std::string hash = req.file_hash ? *req.file_hash : file_sha256(req.file_path);
  const RowValues values = row_values(analysis);

  // The scope, and from it and the date the archive path (the current UTC month for an undated one).
  const std::vector<ScopeRecord> scopes = req.filing_scopes ? *req.filing_scopes : scopes_for_analysis(s);
  const std::optional<std::string> ocr_text =
      req.ocr_result ? std::optional<std::string>(req.ocr_result->full_text) : std::nullopt;
  const ScopeMatch match = match_scope(scopes, ocr_text, analysis, req.forced_scope_id);
  // Only the folder uses the filing day. An undated document filed on 2024-05-17 goes to the
  // folder for May 2024, while its document_date stays empty.
  const db::Date folder_date = values.document_date.value_or(utc_date(req.now));
  const std::filesystem::path archive_path =
      archive_folder(settings.ARCHIVE_DIR, match.scope_slug.value_or(""), folder_date, values.type) /
      req.stored_filename;

  ExportConfig export_config;
  try {
    export_config = load_export_config(s, settings);
  } catch (const std::exception& e) {
    log()->warn("Export-Einstellungen nicht lesbar: {}", e.what());
    // Unreadable settings must not stop the filing, so the configured folder is used without
    // credentials.
    export_config = ExportConfig{settings.EXPORT_DIR, "", ""};
  }

  db::Document doc = new_document(req, analysis, values, hash, archive_path, match, settings);
  insert_new_document(s, doc, req);
  try {
    // insert_attached_rows must stay on the left: it does the inserting, and with the conditions
    // swapped a document already marked for review would get no tags, warranty or questions.
    if (insert_attached_rows(s, doc, req, analysis, values, match, scopes) &&
        doc.review_status != db::ReviewStatus::NEEDS_REVIEW) {
      doc.review_status = db::ReviewStatus::NEEDS_REVIEW;
      mark_needs_review(s, doc.id);
    }
  } catch (const SQLite::Exception& e) {
    if (is_data_error(e)) throw ArchiveDataError(e.what());
    throw;
  }

  // The archive copy (a failure removes a partial target and passes on); the export copy follows the
  // caller's commit.
  copy_with_times(req.file_path, archive_path);
  // Recorded only once the copy is complete, but before the remaining steps: if one of those
  // throws or the commit fails, the caller knows which file to remove.
  created_files.push_back(archive_path.string());
  log()->info("Datei archiviert: {} -> {}", req.file_path.string(), archive_path.string());
  // Only a request is queued here, so no export copy appears for a document whose transaction is
  // rolled back. Callers that want no export pass null.
  if (!export_config.path.empty() && export_requests) {
    export_requests->push_back(ExportRequest{archive_path.string(), values.type, values.document_date,
                                             req.stored_filename, match.scope_slug.value_or(""), export_config,
                                             utc_date(req.now)});
  }

  // Runs after the row and its attached rows are in place, so the index entry is built from the
  // finished document.
  index_full_text(s, doc.id);
  log()->info("Dokument archiviert: {} (Typ: {}, Konfidenz: {:.0f}%)", doc.title, db::to_db(values.type),
              analysis.confidence * 100.0);
  return reload_document(s, doc.id);
}

}  // namespace ordvena::archive
