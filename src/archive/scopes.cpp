/*
 * Loads, checks and creates filing scopes and converts their keyword lists to and from the JSON
 * text kept in the row. Keyword input passes through clean_keywords, which returns a problem as a
 * value; validated_keywords turns that into a ValidationError for a request body. Names are
 * compared by a folded key in C++, slugs by an exact match in SQL. Nothing here commits: the
 * caller's transaction has to span the name check, the slug search and the insert.
 */
#include "archive/scopes.hpp"

#include <SQLiteCpp/Statement.h>

#include <set>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"

namespace ordvena::archive {
namespace {

// Collapse every run of Unicode whitespace into one blank and trim both ends.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (char32_t cp : uni::decode(text)) {
    if (uni::is_space(cp)) {
      // A gap is only noted here and written once another visible character follows, so trailing
      // whitespace vanishes; the test for empty output drops leading whitespace. "  a \t b "
      // becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    uni::append(out, cp);
  }
  return out;
}

// Null becomes empty text, which clean_keywords skips. Other non-strings become their JSON text,
// so the number 2024 gives the keyword "2024".
std::string entry_text(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_null()) return {};
  return entry.dump();
}

}  // namespace

Json ScopeRecord::to_json() const {
  Json kw = Json::array();
  for (const auto& k : keywords) kw.push_back(k);
  return Json{{"id", id}, {"name", name}, {"slug", slug}, {"keywords", kw}, {"is_default", is_default}};
}

// Stops at the first keyword of bad length and returns those gathered so far along with the
// problem, so callers must test the problem before using the list. Input that is not an array
// gives an empty list and no problem.
CleanedKeywords clean_keywords(const Json& entries) {
  CleanedKeywords out;
  if (!entries.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::string kw = collapse_whitespace(entry_text(entry));
    if (kw.empty()) continue;
    // Measured after collapsing, so padding cannot lift a keyword over the minimum.
    std::size_t len = uni::length(kw);
    if (len < KEYWORD_MIN_LENGTH) {
      out.problem = KeywordProblem{"Schlüsselwort '" + kw + "' ist zu kurz (mindestens " +
                                   std::to_string(KEYWORD_MIN_LENGTH) + " Zeichen)"};
      return out;
    }
    if (len > KEYWORD_MAX_LENGTH) {
      out.problem =
          KeywordProblem{"Schlüsselwort ist zu lang (höchstens " + std::to_string(KEYWORD_MAX_LENGTH) + " Zeichen)"};
      return out;
    }
    // Duplicates are found by case-folded text and the first spelling wins: "Miete", "MIETE"
    // leaves "Miete".
    if (!seen.insert(uni::casefold(kw)).second) continue;
    out.keywords.push_back(std::move(kw));
  }
  // Counted after the loop, so blanks and duplicates do not use up the limit.
  if (out.keywords.size() > KEYWORDS_MAX_COUNT) {
    out.problem = KeywordProblem{"Höchstens " + std::to_string(KEYWORDS_MAX_COUNT) + " Schlüsselwörter erlaubt"};
  }
  return out;
}

std::vector<std::string> validated_keywords(const Json& entries) {
  auto cleaned = clean_keywords(entries);
  if (cleaned.problem) {
    throw ValidationError("value_error", {Json("body"), Json("keywords")}, cleaned.problem->message,
                          Json{{"error", cleaned.problem->message}});
  }
  return std::move(cleaned.keywords);
}

// Trims the ends but keeps inner whitespace as typed. The maximum length is not tested here; for
// requests the field rule in read_fields does that.
std::string validated_name(const std::string& name) {
  std::string t = uni::trim(name);
  if (t.empty()) {
    throw ValidationError("value_error", {Json("body"), Json("name")}, std::string(SCOPE_NAME_EMPTY_MESSAGE),
                          Json{{"error", std::string(SCOPE_NAME_EMPTY_MESSAGE)}});
  }
  return t;
}

std::string keywords_to_json(const std::vector<std::string>& keywords) {
  Json arr = Json::array();
  for (const auto& k : keywords) arr.push_back(k);
  // Invalid UTF-8 is replaced instead of making dump throw, and umlauts are stored as they are,
  // not as escapes.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// For comparison only, not for storage: " Privat " and "PRIVAT" both give "privat".
std::string scope_name_key(std::string_view name) { return uni::casefold(uni::trim(name)); }

// The query sets no order, so callers must not rely on one.
std::vector<db::FilingScope> load_all_scopes(db::Session& s) {
  std::vector<db::FilingScope> out;
  SQLite::Statement q(s.db(), "SELECT * FROM filing_scopes");
  while (q.executeStep()) out.push_back(db::read_filing_scope(q));
  return out;
}

std::optional<db::FilingScope> load_scope(db::Session& s, const std::string& scope_id) {
  SQLite::Statement q(s.db(), "SELECT * FROM filing_scopes WHERE id = ?");
  q.bind(1, scope_id);
  if (q.executeStep()) return db::read_filing_scope(q);
  return std::nullopt;
}

std::optional<db::FilingScope> load_default_scope(db::Session& s) {
  SQLite::Statement q(s.db(), "SELECT * FROM filing_scopes WHERE is_default = 1 LIMIT 1");
  if (q.executeStep()) return db::read_filing_scope(q);
  return std::nullopt;
}

// Compares in C++ because SQLite's built-in case folding covers ASCII only and would treat "Ämter"
// and "ämter" as different.
std::optional<db::FilingScope> find_scope_by_name(db::Session& s, std::string_view name) {
  const std::string key = scope_name_key(name);
  for (auto& scope : load_all_scopes(s)) {
    if (scope_name_key(scope.name) == key) return std::move(scope);
  }
  return std::nullopt;
}

std::vector<ScopeRecord> scopes_for_analysis(db::Session& s) {
  std::vector<ScopeRecord> out;
  for (auto& scope : load_all_scopes(s)) {
    ScopeRecord r;
    r.id = scope.id;
    r.name = scope.name;
    r.slug = scope.slug;
    if (scope.keywords && !scope.keywords->empty()) {
      // Parses without exceptions: malformed text yields a discarded value, and the scope stays in
      // the result without keywords. Entries that are not strings are skipped.
      Json parsed = Json::parse(*scope.keywords, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_array()) {
        for (const auto& item : parsed)
          if (item.is_string()) r.keywords.push_back(item.get<std::string>());
      }
    }
    r.is_default = scope.is_default;
    out.push_back(std::move(r));
  }
  return out;
}

// Tries the bare slug, then numbers from 2 upwards: with "privat" and "privat-2" taken, the result
// is "privat-3". The slug is not reserved, so the insert must follow in the same write
// transaction.
std::string unique_slug(db::Session& s, std::string_view name) {
  const std::string base = generate_slug(name);
  auto taken = [&](const std::string& slug) {
    SQLite::Statement q(s.db(), "SELECT 1 FROM filing_scopes WHERE slug = ?");
    q.bind(1, slug);
    return q.executeStep();
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// Expects a name that is already validated and known to be free, as only the slug is made unique
// here.
db::FilingScope create_scope(db::Session& s, const std::string& name, const std::optional<std::string>& description,
                             const std::vector<std::string>& keywords, bool is_default,
                             const std::optional<std::string>& color, std::chrono::system_clock::time_point now) {
  // Must precede the insert, or it would clear the new scope's own flag.
  if (is_default) s.exec("UPDATE filing_scopes SET is_default = 0");
  db::FilingScope scope;
  scope.id = db::new_uuid();
  scope.name = name;
  scope.slug = unique_slug(s, name);
  scope.description = description;
  scope.keywords = keywords_to_json(keywords);
  scope.is_default = is_default;
  scope.color = color;
  scope.created_at = UtcTime::from(now);
  SQLite::Statement ins(s.db(),
                        "INSERT INTO filing_scopes (id, name, slug, description, keywords, is_default, color, created_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, scope.id);
  ins.bind(2, scope.name);
  ins.bind(3, scope.slug);
  db::bind_opt(ins, 4, scope.description);
  db::bind_opt(ins, 5, scope.keywords);
  db::bind_bool(ins, 6, scope.is_default);
  db::bind_opt(ins, 7, scope.color);
  db::bind_time(ins, 8, scope.created_at);
  ins.exec();
  logging::get("ordvena.archive")->info("Ablagebereich angelegt: '{}' (Slug: {})", scope.name, scope.slug);
  return scope;
}

// Missing optional values appear as null instead of being left out, so each response has the same
// keys.
Json scope_response(const db::FilingScope& scope) {
  Json kw = Json::array();
  for (const auto& k : db::parsed_keywords(scope.keywords)) kw.push_back(k);
  return Json{{"id", scope.id},
              {"name", scope.name},
              {"slug", scope.slug},
              {"description", scope.description ? Json(*scope.description) : Json(nullptr)},
              {"keywords", kw},
              {"is_default", scope.is_default},
              {"color", scope.color ? Json(*scope.color) : Json(nullptr)},
              {"created_at", scope.created_at ? Json(scope.created_at->to_iso()) : Json(nullptr)}};
}

}  // namespace ordvena::archive
