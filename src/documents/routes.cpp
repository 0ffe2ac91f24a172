/*
 * Serves the document, tag and dashboard endpoints: each handler coroutine reads its input, runs
 * the database work in a session on the worker pool and turns the result into a response. Edits
 * pass through a table of field rules whose converters return the stored form of a value, so
 * update_document does not have to interpret raw input. Handlers that change what the vector index
 * holds turn to it only after the session call has returned: edits and tags start detached work,
 * while a deletion waits for the removal. The two file handlers test a path against its configured
 * directory before sending it.
 */
#include "core/clock.hpp"
#include "documents/routes.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/runtime.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/models.hpp"
#include "db/rows.hpp"
#include "documents/documents.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "intake/file_types.hpp"
#include "reanalysis/proposals.hpp"
#include "vector/chunking.hpp"
#include "vector/document_vectors.hpp"
#include "core/path_inside.hpp"
#include "db/enum_values.hpp"

namespace ordvena::documents {
namespace {

// Page numbers are held as int: a larger one would wrap to a small page.
constexpr double MAX_PAGE = 2147483647.0;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::FieldRule;

// ---- edit validation: one rule per editable field; only the fields present in the body count ----

std::string not_empty_text(const std::string& field) { return "Feld '" + field + "' darf nicht leer sein"; }

// Accepts a string that enum_from_db<E> recognises and passes it on unchanged, as that text
// already is the stored form. The field type is Any so that the converter alone judges the value:
// a number or an object gets the same issue and message as an unknown name.
template <typename E>
FieldRule enum_field(const std::string& name, const std::string& msg) {
  // msg is captured by value: the rules built from this live in a static table, long after the
  // arguments are gone.
  return FieldRule::make(name, http::FieldType::Any).converted([msg](const Json& v, http::FieldIssues& issues) -> std::optional<Json> {
    if (!v.is_string() || !db::enum_from_db<E>(v.get<std::string>())) {
      issues.add("enum", msg);
      return std::nullopt;
    }
    return v;
  });
}

// Anything but a string leaves d empty and ends in the same issue as text that cannot be parsed.
// Parsing and then formatting again gives one spelling, whatever blanks surrounded the input.
std::optional<Json> convert_date(const Json& v, http::FieldIssues& issues) {
  std::optional<db::Date> d;
  if (v.is_string()) d = db::date_from_db(str::trim(v.get<std::string>()));
  if (!d) {
    issues.add("date_parsing", "Input should be a valid date in the format YYYY-MM-DD");
    return std::nullopt;
  }
  return db::date_to_db(*d);
}

// A decimal with at most 12 digits, 2 of them after the point; stored as its canonical text.
std::optional<Json> convert_amount(const Json& v, http::FieldIssues& issues) {
  // A number is taken as its JSON text so that both kinds of input share the digit checks. One
  // that is written with an exponent, such as 1e+20, fails them.
  std::string text;
  if (v.is_number()) text = v.dump();
  else if (v.is_string()) text = str::trim(v.get<std::string>());
  else {
    issues.add("decimal_type", "Decimal input should be an integer, float, string or Decimal object");
    return std::nullopt;
  }
  // The sign is cut off for the checks only; text keeps it for Money::parse.
  std::string digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
  const auto dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : digits.substr(dot + 1);
  // One digit on either side of the point is enough, so ".5" and "5." pass this test while "", "-"
  // and "." do not. A second point ends up in frac and fails there: "1.2.3" leaves "2.3".
  const bool well_formed = !digits.empty() && (whole.size() + frac.size()) > 0 &&
                           std::all_of(whole.begin(), whole.end(), ::isdigit) &&
                           std::all_of(frac.begin(), frac.end(), ::isdigit);
  if (!well_formed) {
    issues.add("decimal_parsing", "Input should be a valid decimal");
    return std::nullopt;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // Padding zeros do not count towards the limits: "0012.50" is left with "12" and "5", three
  // digits. For "000" find_first_not_of returns npos, which min turns into the full length, so all
  // of it is erased.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (frac.size() > 2) {
    issues.add("decimal_max_places", "Decimal input should have no more than 2 decimal places", Json{{"decimal_places", 2}});
    return std::nullopt;
  }
  // Both sides share the limit: 1234567890.12 has 10 + 2 digits and passes, 12345678901.12 has 13
  // and is refused.
  if (whole.size() + frac.size() > 12) {
    issues.add("decimal_max_digits", "Decimal input should have no more than 12 digits in total", Json{{"max_digits", 12}});
    return std::nullopt;
  }
  // Parses the trimmed input with its sign, not the parts stripped above. A refusal by Money still
  // becomes an issue of this field.
  auto money = Money::parse(text);
  if (!money) {
    issues.add("decimal_parsing", "Input should be a valid decimal");
    return std::nullopt;
  }
  return money->to_string();
}

// Blanks and case are evened out before the test, so " eur " is stored as "EUR".
std::optional<Json> convert_currency(const Json& v, http::FieldIssues& issues) {
  if (!v.is_string()) {
    issues.add("string_type", "Input should be a valid string");
    return std::nullopt;
  }
  auto t = str::trim(v.get<std::string>());
  // toupper is undefined for negative values other than EOF, so each byte goes in as unsigned
  // char.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // size() counts bytes: the euro sign has three in UTF-8 and passes the length test, but not the
  // range from A to Z.
  if (t.size() != 3 || !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
    issues.value_error("Waehrung muss aus drei Buchstaben bestehen");
    return std::nullopt;
  }
  return t;
}

// Only JSON true and false pass; "true", 1 and 0 are refused rather than converted.
std::optional<Json> convert_strict_bool(const Json& v, http::FieldIssues& issues) {
  if (!v.is_boolean()) {
    issues.add("bool_type", "Input should be a valid boolean");
    return std::nullopt;
  }
  return v;
}

// A year as a number or a text of digits, 1990 to 2100.
std::optional<Json> convert_tax_year(const Json& v, http::FieldIssues& issues) {
  std::optional<std::int64_t> year;
  // A JSON 2024.0 is a float, so it matches neither branch and is reported as int_parsing.
  if (v.is_number_integer()) {
    year = v.get<std::int64_t>();
  } else if (v.is_string()) {
    auto t = str::trim(v.get<std::string>());
    // At most nine digits reach stoll, so it cannot overflow. Since each character must be a
    // digit, "2024" passes and "+2024" does not.
    if (!t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), ::isdigit)) year = std::stoll(t);
  }
  if (!year) {
    issues.add("int_parsing", "Input should be a valid integer");
    return std::nullopt;
  }
  if (*year < 1990) {
    issues.add("greater_than_equal", "Input should be greater than or equal to 1990", Json{{"ge", 1990}});
    return std::nullopt;
  }
  if (*year > 2100) {
    issues.add("less_than_equal", "Input should be less than or equal to 2100", Json{{"le", 2100}});
    return std::nullopt;
  }
  return *year;
}

// Built on the first call and shared by later edits. Fields with refuse_null must keep a value;
// the others can be cleared with null, and blank_as_null lets an empty text do the same. A new
// editable field needs its rule here, with a converter that returns the stored form wherever that
// differs from the input.
const std::vector<FieldRule>& document_update_rules() {
  static const std::vector<FieldRule> rules = {
      FieldRule::string("title").trimmed().length(1, 500).refuse_null(not_empty_text("title")),
      enum_field<db::DocumentType>("document_type", "Input should be a valid document type")
          .refuse_null(not_empty_text("document_type")),
      FieldRule::make("document_date", http::FieldType::Any).blank_as_null().converted(convert_date),
      FieldRule::make("amount", http::FieldType::Any).blank_as_null().converted(convert_amount),
      FieldRule::make("currency", http::FieldType::Any).converted(convert_currency).refuse_null(not_empty_text("currency")),
      FieldRule::string("issuer").blank_as_null().trimmed().length(std::nullopt, 500),
      FieldRule::string("recipient").blank_as_null().trimmed().length(std::nullopt, 500),
      FieldRule::string("reference_number").blank_as_null().trimmed().length(std::nullopt, 200),
      FieldRule::string("summary").blank_as_null(),
      FieldRule::make("tax_relevant", http::FieldType::Any).converted(convert_strict_bool)
          .refuse_null(not_empty_text("tax_relevant")),
      FieldRule::make("tax_year", http::FieldType::Any).blank_as_null().converted(convert_tax_year),
      enum_field<db::TaxCategory>("tax_category", "Input should be a valid tax category").blank_as_null(),
      FieldRule::string("filing_scope_id").blank_as_null().trimmed(),
  };
  return rules;
}

// An absent or empty parameter means no limit; unreadable text is thrown as a ValidationError that
// names the query parameter. The date comes back through date_to_db, the same form that
// convert_date gives to edits.
std::optional<std::string> date_param(const http::Request& req, const std::string& name) {
  auto v = http::empty_to_none(req.query(name));
  if (!v) return std::nullopt;
  auto d = db::date_from_db(str::trim(*v));
  if (!d) {
    throw ValidationError("date_parsing", {Json("query"), Json(name)},
                          "Input should be a valid date in the format YYYY-MM-DD");
  }
  return db::date_to_db(*d);
}

// document_type and the two dates have no rule in this table; they are parsed from the raw query
// further down, after the other parameters have been validated.
asio::awaitable<http::Response> list_route(const Runtime& rt, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::integer("page").optional(1).range_ge(1).range_le(MAX_PAGE),
      FieldRule::integer("page_size").optional(25).range_ge(1).range_le(100),
      FieldRule::boolean("tax_relevant").optional(),
      FieldRule::string("status").optional().one_of(db::stored_values<db::DocumentStatus>()),
      FieldRule::string("filing_scope_id").optional(),
      FieldRule::string("sort_by").optional("created_at").one_of({"created_at", "document_date", "title", "amount", "document_type"}),
      FieldRule::string("sort_order").optional("desc").one_of({"asc", "desc"}),
  };
  const Json v = http::validate_query(req, rules);
  ListParams p;
  // The casts lose nothing: the rules hold page to MAX_PAGE and page_size to 100.
  p.page = static_cast<int>(v["page"].get<std::int64_t>());
  p.page_size = static_cast<int>(v["page_size"].get<std::int64_t>());
  p.document_types = http::parse_document_types(req.query("document_type"));
  p.date_from = date_param(req, "date_from");
  p.date_to = date_param(req, "date_to");
  // These parameters have no default, so the type test decides whether a filter is set at all.
  // tax_relevant=false is a filter of its own and differs from leaving it out.
  if (v["tax_relevant"].is_boolean()) p.tax_relevant = v["tax_relevant"].get<bool>();
  if (v["status"].is_string()) p.status = v["status"].get<std::string>();
  if (v["filing_scope_id"].is_string()) p.filing_scope_id = v["filing_scope_id"].get<std::string>();
  p.sort_by = v["sort_by"].get<std::string>();
  p.sort_order = v["sort_order"].get<std::string>();
  // Capturing p by reference works because it lives in the coroutine frame, which stays in place
  // while co_await is suspended. The other session lambdas with reference captures rely on the
  // same.
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return list_documents(s, p); });
  co_return http::Response::json(body);
}

// Whether a re-analysis proposal is visible for the document of a detail answer.
void set_proposal_flag(db::Session& s, Json& body, reanalysis::Proposals& proposals) {
  // Without an id, or when no active document has it, the body is left as it came and has_proposal
  // is not written.
  if (!body.contains("id") || !body["id"].is_string()) return;
  if (auto doc = db::find_active_document(s, body["id"].get<std::string>()))
    body["has_proposal"] = proposals.has_visible_proposal(s, *doc);
}

// Lookup, detail and proposal flag share one session. The time is read once before it, so the
// whole detail is worked out against a single moment.
asio::awaitable<http::Response> detail_route(const Runtime& rt, reanalysis::Proposals& proposals, http::Request& req) {
  const std::string id = req.param("document_id");
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    auto doc = db::find_active_document(s, id);
    if (!doc) throw ApiError(404, DOCUMENT_NOT_FOUND);
    Json detail = document_detail(s, *doc, settings, now);
    set_proposal_flag(s, detail, proposals);
    return detail;
  });
  co_return http::Response::json(body);
}

// Vector work that follows a committed change runs on after the answer has gone out; the vector
// index logs its own failures.
void after_response(const Runtime& rt, asio::awaitable<void> work) {
  // The detached token drops the outcome, an escaped exception included, and the caller goes on
  // without waiting.
  asio::co_spawn(rt.ioc(), std::move(work), asio::detached);
}

// The body is validated before the session is opened, so refused input never reaches
// update_document. That call commits; the proposal flag is then added in the same session, and the
// vector work is chosen last.
asio::awaitable<http::Response> patch_route(const Runtime& rt, vector::DocumentVectors& vectors,
                                            reanalysis::Proposals& proposals, http::Request& req) {
  const std::string id = req.param("document_id");
  const Json changes = http::validate_patch(req.json(), document_update_rules());
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Json detail = update_document(s, id, changes, settings, now);
    set_proposal_flag(s, detail, proposals);
    return detail;
  });
  // After the commit, so that the vector index never runs ahead of the database, and after the
  // answer: embedding waits for the model server. New vectors when the text of the metadata chunk
  // changes; a move to another scope alone only relabels the vectors.
  const bool metadata_changed = std::any_of(vector::METADATA_CHUNK_FIELDS.begin(), vector::METADATA_CHUNK_FIELDS.end(),
                                            [&](std::string_view f) { return changes.contains(std::string(f)); });
  // A field counts as changed by being present: sending the same title again also re-vectorises.
  // When title and filing_scope_id come together, only revectorize is started, not update_scope.
  if (metadata_changed) {
    after_response(rt, vectors.revectorize(id));
  } else if (changes.contains("filing_scope_id")) {
    after_response(rt, vectors.update_scope(id));
  }
  co_return http::Response::json(body);
}

// The removal of the vectors is awaited here, unlike the work after an edit, so the 204 goes out
// only once it has finished. A document that is already deleted still counts as found, so a
// repeated request asks for the removal again.
asio::awaitable<http::Response> delete_route(const Runtime& rt, vector::DocumentVectors& vectors, http::Request& req) {
  const std::string id = req.param("document_id");
  const bool found = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return delete_document(s, id); });
  if (!found) throw ApiError(404, DOCUMENT_NOT_FOUND);
  co_await vectors.remove(id);
  co_return http::Response::no_content();
}

// Sends the archived file of an active document. The row only supplies the path; whether it lies
// under ARCHIVE_DIR and names a regular file is tested on each request, and failing either test
// gives the same 404.
asio::awaitable<http::Response> file_route(const Runtime& rt, http::Request& req) {
  const std::string id = req.param("document_id");
  const std::string archive_dir = rt.settings().ARCHIVE_DIR;
  auto doc = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return db::find_active_document(s, id); });
  if (!doc) throw ApiError(404, DOCUMENT_NOT_FOUND);
  const fs::path path = doc->file_path;
  // File system calls can block, so this test runs on the pool instead of the event loop. The
  // error_code overloads make a failed lookup come out as false rather than as an exception.
  const bool ok = co_await offload(rt.pool(), [&] {
    std::error_code ec;
    return is_inside(path, archive_dir) && fs::is_regular_file(fs::weakly_canonical(path, ec), ec);
  });
  if (!ok) throw ApiError(404, "Datei nicht gefunden");
  std::error_code ec;
  // Symbolic links are resolved, so the path that is sent has the same form as the one tested for
  // being a regular file.
  const std::string resolved = fs::weakly_canonical(path, ec).string();
  // The MIME type follows the extension of the stored path, not that of original_filename: a path
  // ending in ".PDF" is looked up as "pdf", one without an extension as an empty text.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  auto r = http::Response::send_file(resolved, intake::mime_type_for(str::to_lower_ascii(ext)), doc->original_filename);
  // Shown in the browser rather than saved.
  if (auto cd = r.headers.get("content-disposition")) {
    // Swaps the leading word and keeps the rest, file name included: attachment; filename="a.pdf"
    // becomes inline; filename="a.pdf". This relies on send_file producing a value that starts
    // with "attachment".
    r.headers.set("content-disposition", "inline" + cd->substr(std::string("attachment").size()));
  }
  co_return r;
}

// Covers two cases: a document row with its stored thumbnail path, and an id without a row, for
// which the file named after the id with .png is tried in THUMBNAIL_DIR. Each refusal carries the
// same 404 text, so the answer does not tell which test failed.
asio::awaitable<http::Response> thumbnail_route(const Runtime& rt, http::Request& req) {
  const std::string id = req.param("document_id");
  const std::string thumb_dir = rt.settings().THUMBNAIL_DIR;
  // Carries the result out of the session. The document flag tells a missing row from a row
  // without a thumbnail, which take different paths below.
  struct Found {
    bool document = false;
    std::optional<std::string> path;
    bool deleted = false;
  };
  Found f = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Found out;
    // The lookup has to return deleted documents too: if such a row looked missing, its id would
    // fall through to the lookup by file name and the picture could still be served.
    if (auto doc = db::find_document(s, id)) {
      out.document = true;
      out.deleted = doc->status == db::DocumentStatus::DELETED;
      out.path = doc->thumbnail_path;
    }
    return out;
  });
  fs::path path;
  if (f.document) {
    if (f.deleted || !f.path || f.path->empty()) throw ApiError(404, "Thumbnail nicht gefunden");
    path = *f.path;
  } else {
    // The id becomes part of a file name here, so one that is_lower_uuid rejects ends in a 404
    // before a path is built.
    if (!db::is_lower_uuid(id)) throw ApiError(404, "Thumbnail nicht gefunden");
    path = fs::path(thumb_dir) / (id + ".png");
  }
  // Applies to both cases, the stored path as well as the one built from the id.
  const bool ok = co_await offload(rt.pool(), [&] {
    std::error_code ec;
    return is_inside(path, thumb_dir) && fs::is_regular_file(fs::weakly_canonical(path, ec), ec);
  });
  if (!ok) throw ApiError(404, "Thumbnail nicht gefunden");
  std::error_code ec;
  co_return http::Response::send_file(fs::weakly_canonical(path, ec).string(), "image/png");
}

asio::awaitable<http::Response> tags_route(const Runtime& rt, http::Request&) {
  Json body = co_await rt.db().session(rt.pool(), [](db::Session& s) { return list_tags(s); });
  co_return http::Response::json(body);
}

// The name is passed on as sent, with no trimming at this level. Each successful request
// re-vectorises the document, without a check whether its tags really changed.
asio::awaitable<http::Response> add_tag_route(const Runtime& rt, vector::DocumentVectors& vectors,
                                              reanalysis::Proposals& proposals, http::Request& req) {
  static const std::vector<FieldRule> rules = {FieldRule::string("name").length(1, 100)};
  const Json v = http::validate_json_body(req, rules);
  const std::string id = req.param("document_id");
  const std::string name = v["name"].get<std::string>();
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Json detail = add_tag(s, id, name, settings, now);
    set_proposal_flag(s, detail, proposals);
    return detail;
  });
  after_response(rt, vectors.revectorize(id));
  co_return http::Response::json(body);
}

// The request carries only the tag's number, so remove_tag has to hand back the name that the
// answer quotes. The vectors are renewed after the session call, as when a tag is added.
asio::awaitable<http::Response> remove_tag_route(const Runtime& rt, vector::DocumentVectors& vectors,
                                                 http::Request& req) {
  const std::string id = req.param("document_id");
  const auto tag_id = static_cast<std::int64_t>(http::path_int(req, "tag_id"));
  const std::string name =
      co_await rt.db().session(rt.pool(), [&](db::Session& s) { return remove_tag(s, id, tag_id); });
  after_response(rt, vectors.revectorize(id));
  Json body = Json::object();
  body["message"] = "Tag '" + name + "' entfernt";
  co_return http::Response::json(body);
}

// The time is read once and passed in, so the month and day counters cannot fall on different
// sides of midnight.
asio::awaitable<http::Response> stats_route(const Runtime& rt, http::Request&) {
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return dashboard_stats(s, settings, now); });
  co_return http::Response::json(body);
}

}  // namespace

// The handlers hold references to rt, vectors and proposals, so these must outlive the router.
// Each lambda only calls the coroutine and returns its awaitable; the coroutine refers to the
// services themselves, not to the captures of the lambda.
void register_document_routes(http::Router& router, const Runtime& rt, vector::DocumentVectors& vectors,
                              reanalysis::Proposals& proposals) {
  const std::string tag = "documents";
  // list_route does not read this list of names; it goes by its own rules, parse_document_types
  // and date_param. A new filter has to be added in both places.
  router.get("/api/documents", [&rt](http::Request& r) { return list_route(rt, r); }).doc = {
      "Dokumente auflisten", tag, nullptr,
      {"page", "page_size", "document_type", "date_from", "date_to", "tax_relevant", "status", "filing_scope_id",
       "sort_by", "sort_order"}};
  // The names in braces are the ones the handlers ask req.param and path_int for, so a rename has
  // to be made on both sides.
  router.get("/api/documents/{document_id}", [&rt, &proposals](http::Request& r) { return detail_route(rt, proposals, r); }).doc = {
      "Dokument anzeigen", tag, nullptr, {}};
  router.patch("/api/documents/{document_id}", [&rt, &vectors, &proposals](http::Request& r) { return patch_route(rt, vectors, proposals, r); }).doc = {
      "Dokument bearbeiten", tag, nullptr, {}};
  router.del("/api/documents/{document_id}", [&rt, &vectors](http::Request& r) { return delete_route(rt, vectors, r); }).doc = {
      "Dokument loeschen", tag, nullptr, {}};
  router.get("/api/documents/{document_id}/file", [&rt](http::Request& r) { return file_route(rt, r); }).doc = {
      "Dokumentdatei", tag, nullptr, {}};
  router.get("/api/documents/{document_id}/thumbnail", [&rt](http::Request& r) { return thumbnail_route(rt, r); })
      .doc = {"Vorschaubild", tag, nullptr, {}};
  router.get("/api/tags", [&rt](http::Request& r) { return tags_route(rt, r); }).doc = {"Tags", tag, nullptr, {}};
  router.post("/api/documents/{document_id}/tags", [&rt, &vectors, &proposals](http::Request& r) { return add_tag_route(rt, vectors, proposals, r); }).doc = {
      "Tag hinzufuegen", tag, nullptr, {}};
  router.del("/api/documents/{document_id}/tags/{tag_id}", [&rt, &vectors](http::Request& r) { return remove_tag_route(rt, vectors, r); })
      .doc = {"Tag entfernen", tag, nullptr, {}};
  router.get("/api/stats", [&rt](http::Request& r) { return stats_route(rt, r); }).doc = {
      "Dashboard-Zahlen", tag, nullptr, {}};
}

}  // namespace ordvena::documents
