/*
 * Turns HTTP requests on filing scopes into database work. Create and update first check the body
 * in read_fields, before a session is opened, and then run their SQL on the worker pool in an
 * immediate transaction, so that checks and writes see the same rows. Deletion is left to
 * delete_scope, which commits by itself; afterwards the vector index is brought up to date
 * document by document. Rejections leave the handlers as exceptions, and the JSON answers are
 * built from scope rows by scope_response.
 */
#include "core/clock.hpp"
#include "archive/scope_routes.hpp"

#include <SQLiteCpp/Statement.h>

#include "archive/scopes.hpp"
#include "core/errors.hpp"
#include "core/regex.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "vector/document_vectors.hpp"

namespace ordvena::archive {
namespace {

namespace asio = boost::asio;
using http::FieldRule;

constexpr const char* COLOR_PATTERN = "^#[0-9a-fA-F]{6}$";
constexpr const char* TAG = "filing-scopes";

// Needs both the pattern and exactly seven bytes: "#1a2B3c" passes, while "#fff" and a valid color
// followed by a newline fail. The regex is compiled once, on the first call.
bool color_ok(const std::string& color) {
  static const Regex re(COLOR_PATTERN);
  return re.full_match(color).has_value() && color.size() == 7;
}

ValidationIssue color_issue() {
  return ValidationIssue{"string_pattern_mismatch",
                         {Json("body"), Json("color")},
                         std::string("String should match pattern '") + COLOR_PATTERN + "'",
                         Json{{"pattern", COLOR_PATTERN}}};
}

// The error must carry at least one issue, since front() on an empty list is undefined.
// validated_name and validated_keywords each build theirs from a single issue.
ValidationIssue issue_of(const ValidationError& e) { return e.issues().front(); }

// The checked fields of a create or update body. Absent or null fields stay empty.
struct ScopeFields {
  // Required on create, which dereferences it without a test.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> keywords;
  std::optional<bool> is_default;
  std::optional<std::string> color;
};

// Checks in two stages: the field rules cover type and shape, then name, keywords and color are
// checked by content. Content errors are collected, so a client with a blank name and a bad color
// hears of both at once. On create, missing keywords become an empty list and a missing is_default
// becomes false; on update, an empty field means that the column keeps its value.
ScopeFields read_fields(const http::Request& req, bool create) {
  std::vector<FieldRule> rules;
  // The length applies to the raw text. A name of two blanks passes here and is rejected by
  // validated_name, which trims it to nothing.
  auto name = FieldRule::string("name").length(1, SCOPE_NAME_MAX_LENGTH);
  if (!create) name.optional().allow_null();
  rules.push_back(name);
  rules.push_back(FieldRule::string("description").optional().allow_null());
  auto keywords = FieldRule::array("keywords");
  if (create) keywords.optional(Json::array());
  else keywords.optional().allow_null();
  rules.push_back(keywords);
  auto is_default = FieldRule::boolean("is_default");
  if (create) is_default.optional(false);
  else is_default.optional().allow_null();
  rules.push_back(is_default);
  rules.push_back(FieldRule::string("color").optional().allow_null());
  const Json body = http::validate_json_body(req, rules);

  ScopeFields f;
  std::vector<ValidationIssue> issues;
  if (body["name"].is_string()) {
    try {
      f.name = validated_name(body["name"].get<std::string>());
    } catch (const ValidationError& e) {
      issues.push_back(issue_of(e));
    }
  }
  if (body["description"].is_string()) f.description = body["description"].get<std::string>();
  if (body["keywords"].is_array()) {
    try {
      f.keywords = validated_keywords(body["keywords"]);
    } catch (const ValidationError& e) {
      issues.push_back(issue_of(e));
    }
  }
  if (body["is_default"].is_boolean()) f.is_default = body["is_default"].get<bool>();
  if (body["color"].is_string()) {
    if (color_ok(body["color"].get<std::string>())) f.color = body["color"].get<std::string>();
    else issues.push_back(color_issue());
  }
  if (!issues.empty()) throw ValidationError(std::move(issues));
  return f;
}

asio::awaitable<http::Response> list_scopes(const Runtime& rt) {
  Json out = co_await rt.db().session(rt.pool(), [](db::Session& s) {
    Json list = Json::array();
    SQLite::Statement q(s.db(), "SELECT * FROM filing_scopes ORDER BY is_default DESC, name");
    while (q.executeStep()) list.push_back(scope_response(db::read_filing_scope(q)));
    return list;
  });
  co_return http::Response::json(out);
}

// The lambda may hold the fields by reference because this coroutine's frame stays alive until the
// awaited session has finished.
asio::awaitable<http::Response> create(const Runtime& rt, const http::Request& req) {
  ScopeFields f = read_fields(req, true);
  const auto now = rt.clock().now();
  Json out = co_await rt.db().session(
      rt.pool(),
      [&f, now](db::Session& s) {
        // Names clash regardless of case and outer blanks. The immediate transaction takes
        // SQLite's write lock up front, so no other writer can insert the same name between this
        // test and the insert.
        if (find_scope_by_name(s, *f.name)) throw conflict(std::string(SCOPE_NAME_EXISTS_MESSAGE));
        auto scope = create_scope(s, *f.name, f.description, f.keywords.value_or(std::vector<std::string>{}),
                                  f.is_default.value_or(false), f.color, now);
        s.commit();
        // Answers with the row as stored. The commit has released the lock, so the row may already
        // be gone; the record in memory then serves instead.
        auto stored = load_scope(s, scope.id);
        return scope_response(stored ? *stored : scope);
      },
      db::TxMode::Immediate);
  co_return http::Response::json(out, 201);
}

// Each field that is present gets its own UPDATE, and the single commit follows the last check.
// Renaming leaves the slug alone, so the archive folder and the stored file paths stay valid.
asio::awaitable<http::Response> update(const Runtime& rt, const http::Request& req) {
  ScopeFields f = read_fields(req, false);
  const std::string scope_id = req.param("scope_id");
  Json out = co_await rt.db().session(
      rt.pool(),
      [&f, &scope_id](db::Session& s) {
        auto scope = load_scope(s, scope_id);
        if (!scope) throw not_found(std::string(SCOPE_NOT_FOUND_MESSAGE));
        if (f.name && *f.name != scope->name) {
          auto other = find_scope_by_name(s, *f.name);
          // Finding the scope itself is no conflict, which allows a change of case only, such as
          // "Steuer" to "STEUER".
          if (other && other->id != scope->id) throw conflict(std::string(SCOPE_NAME_EXISTS_MESSAGE));
          SQLite::Statement u(s.db(), "UPDATE filing_scopes SET name = ? WHERE id = ?");
          u.bind(1, *f.name);
          u.bind(2, scope->id);
          u.exec();
        }
        // Null counts as absent and keeps the old text; an empty string overwrites it.
        if (f.description) {
          SQLite::Statement u(s.db(), "UPDATE filing_scopes SET description = ? WHERE id = ?");
          u.bind(1, *f.description);
          u.bind(2, scope->id);
          u.exec();
        }
        if (f.keywords) {
          SQLite::Statement u(s.db(), "UPDATE filing_scopes SET keywords = ? WHERE id = ?");
          u.bind(1, keywords_to_json(*f.keywords));
          u.bind(2, scope->id);
          u.exec();
        }
        if (f.color) {
          SQLite::Statement u(s.db(), "UPDATE filing_scopes SET color = ? WHERE id = ?");
          u.bind(1, *f.color);
          u.bind(2, scope->id);
          u.exec();
        }
        if (f.is_default) {
          if (*f.is_default) {
            // Clearing every row before setting one keeps a single default. In the reverse order
            // the new default would be cleared too.
            s.exec("UPDATE filing_scopes SET is_default = 0");
            SQLite::Statement u(s.db(), "UPDATE filing_scopes SET is_default = 1 WHERE id = ?");
            u.bind(1, scope->id);
            u.exec();
          } else {
            // The flag may be dropped only while another scope is the default; otherwise the
            // request fails before the commit and no default is lost.
            SQLite::Statement q(s.db(), "SELECT 1 FROM filing_scopes WHERE is_default = 1 AND id != ?");
            q.bind(1, scope->id);
            if (!q.executeStep()) throw bad_request(std::string(SCOPE_DEFAULT_REQUIRED_MESSAGE));
            SQLite::Statement u(s.db(), "UPDATE filing_scopes SET is_default = 0 WHERE id = ?");
            u.bind(1, scope->id);
            u.exec();
          }
        }
        // Read before the commit, while the write lock still guarantees that the row exists, so
        // the result can be dereferenced.
        auto updated = load_scope(s, scope->id);
        s.commit();
        return scope_response(*updated);
      },
      db::TxMode::Immediate);
  co_return http::Response::json(out);
}

// Opens no immediate transaction, because delete_scope ends its read transaction before it copies
// files and no lock should be held meanwhile. The deletion is already committed when the vector
// updates start, so an error there does not undo it.
asio::awaitable<http::Response> remove(const Runtime& rt, vector::DocumentVectors& vectors,
                                       const http::Request& req) {
  const std::string scope_id = req.param("scope_id");
  const std::string archive_dir = rt.settings().ARCHIVE_DIR;
  const ScopeDeletion deletion = co_await rt.db().session(
      rt.pool(), [&scope_id, &archive_dir](db::Session& s) { return delete_scope(s, scope_id, archive_dir); });
  // The vector index keeps the scope with each document's vectors.
  for (const auto& id : deletion.reassigned_document_ids) co_await vectors.update_scope(id);
  co_return http::Response::no_content();
}

// Describes the body for the route documentation only; read_fields does the checking. Create and
// update share it, so it names no required fields.
Json scope_body_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"name", {{"type", "string"}, {"minLength", 1}, {"maxLength", SCOPE_NAME_MAX_LENGTH}}},
                {"description", {{"type", "string"}}},
                {"keywords", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                {"is_default", {{"type", "boolean"}}},
                {"color", {{"type", "string"}, {"pattern", COLOR_PATTERN}}}}}};
}

}  // namespace

// The handlers keep the addresses of the runtime and the vector index, so both must outlive the
// router.
void register_filing_scope_routes(http::Router& router, const Runtime& rt, vector::DocumentVectors& vectors) {
  const Runtime* a = &rt;
  router.get("/api/filing-scopes", [a](http::Request&) { return list_scopes(*a); }).doc = {"Ablagebereiche auflisten", TAG, nullptr, {}};
  router.post("/api/filing-scopes", [a](http::Request& r) { return create(*a, r); }).doc = {"Ablagebereich anlegen", TAG, scope_body_schema(), {}};
  router.patch("/api/filing-scopes/{scope_id}", [a](http::Request& r) { return update(*a, r); }).doc = {"Ablagebereich ändern", TAG, scope_body_schema(), {}};
  router.del("/api/filing-scopes/{scope_id}", [a, &vectors](http::Request& r) { return remove(*a, vectors, r); }).doc = {"Ablagebereich löschen", TAG, nullptr, {}};
}

}  // namespace ordvena::archive
