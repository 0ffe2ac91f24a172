/*
 * Serves search, suggestions and saved searches over HTTP. A search request is first turned into
 * SearchParams, and a malformed value ends it with a validation error before the database is
 * touched. Database work then runs through the thread pool while the handler's coroutine waits.
 * Saved searches keep their parameters as JSON text, and creating and listing them share one
 * function for the output. Handlers that write commit inside their session callback, before the
 * response is built.
 */
#include "search/routes.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/models.hpp"
#include "db/rows.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "search/search_service.hpp"
#include "db/enum_values.hpp"

namespace ordvena::search {
namespace {

// Page numbers are held as int: a larger one would wrap to a small page.
constexpr double MAX_PAGE = 2147483647.0;

namespace asio = boost::asio;
using http::FieldRule;

std::vector<std::string> stored_values_of_tax_category() {
  std::vector<std::string> out;
  for (const auto& e : db::EnumTable<db::TaxCategory>::entries) out.emplace_back(e.stored);
  return out;
}

// Reports the error at the location ["query", field]. int_param depends on [[noreturn]]: it ends
// with this call and has no return after it.
[[noreturn]] void query_error(const std::string& type, const std::string& field, const std::string& msg) {
  throw ValidationError(type, {Json("query"), Json(field)}, msg);
}

// A query parameter where an empty or blank value counts as absent.
std::optional<std::string> given(const http::Request& req, const std::string& name) {
  return http::empty_to_none(req.query(name));
}

std::optional<std::string> date_param(const http::Request& req, const std::string& name) {
  auto v = given(req, name);
  if (!v) return std::nullopt;
  auto d = db::date_from_db(str::trim(*v));
  if (!d) query_error("date_parsing", name, "Input should be a valid date in the format YYYY-MM-DD");
  // The parsed date is written out again, so the filter compares document_date with the text
  // date_to_db produces and not with the user's spelling.
  return db::date_to_db(*d);
}

std::optional<double> number_param(const http::Request& req, const std::string& name) {
  auto v = given(req, name);
  if (!v) return std::nullopt;
  const std::string t = str::trim(*v);
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it can't use, so comparing `end` with the end of the text
  // rejects "12abc". The isfinite test rejects "inf", "nan" and numbers too large for a double,
  // such as 1e999.
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d))
    query_error("float_parsing", name, "Input should be a valid number, unable to parse string as a number");
  return d;
}

std::optional<int> int_param(const http::Request& req, const std::string& name) {
  auto v = given(req, name);
  if (!v) return std::nullopt;
  const std::string t = str::trim(*v);
  try {
    std::size_t used = 0;
    const long long n = std::stoll(t, &used);
    // stoll accepts "12abc" and sets `used` to 2, so the length has to match as well. The range
    // test must come before the cast, which would otherwise change a value that doesn't fit an
    // int.
    if (used == t.size() && n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
  } catch (const std::exception&) {
  }
  query_error("int_parsing", name, "Input should be a valid integer, unable to parse string as an integer");
}

SearchParams parse_search_params(const http::Request& req) {
  // Built once, on the first request, and shared by later ones. Dates, amounts, tax_year,
  // document_type and issuer have no rule here; they are read one by one below.
  static const std::vector<FieldRule> rules = [] {
    std::vector<FieldRule> r;
    r.push_back(FieldRule::string("q").optional());
    r.push_back(FieldRule::boolean("tax_relevant").optional());
    r.push_back(FieldRule::string("tax_category").optional().one_of(stored_values_of_tax_category()));
    r.push_back(FieldRule::string("tags").optional());
    r.push_back(FieldRule::string("status").optional().one_of(db::stored_values<db::DocumentStatus>()));
    r.push_back(FieldRule::string("filing_scope_id").optional());
    r.push_back(FieldRule::string("sort_by").optional("relevance").one_of({"relevance", "date", "amount", "title", "created_at"}));
    r.push_back(FieldRule::string("sort_order").optional("desc").one_of({"asc", "desc"}));
    r.push_back(FieldRule::integer("page").optional(1).range_ge(1).range_le(MAX_PAGE));
    r.push_back(FieldRule::integer("page_size").optional(25).range_ge(1).range_le(100));
    return r;
  }();
  const Json v = http::validate_query(req, rules);
  SearchParams p;
  if (v["q"].is_string()) p.q = v["q"].get<std::string>();
  p.document_types = http::parse_document_types(req.query("document_type"));
  p.date_from = date_param(req, "date_from");
  p.date_to = date_param(req, "date_to");
  p.amount_min = number_param(req, "amount_min");
  p.amount_max = number_param(req, "amount_max");
  if (v["tax_relevant"].is_boolean()) p.tax_relevant = v["tax_relevant"].get<bool>();
  p.tax_year = int_param(req, "tax_year");
  if (v["tax_category"].is_string()) p.tax_category = v["tax_category"].get<std::string>();
  // Not read through given(): only an empty issuer counts as absent, and the text is passed on
  // untrimmed.
  if (auto issuer = req.query("issuer"); issuer && !issuer->empty()) p.issuer = *issuer;
  if (v["tags"].is_string()) {
    // " Steuer,,Auto " gives "steuer" and "auto": pieces are trimmed and lower-cased, and empty
    // ones are skipped. The filter compares tag names exactly, so this has to match the form in
    // which they are stored.
    for (const auto& piece : str::split(v["tags"].get<std::string>(), ',')) {
      auto name = uni::to_lower(str::trim(piece));
      if (!name.empty()) p.tags.push_back(std::move(name));
    }
  }
  if (v["status"].is_string()) p.status = v["status"].get<std::string>();
  if (v["filing_scope_id"].is_string()) p.filing_scope_id = v["filing_scope_id"].get<std::string>();
  // These four are read without a type test because their rules supply defaults. The range rules
  // on page and page_size also keep the casts to int from losing digits.
  p.sort_by = v["sort_by"].get<std::string>();
  p.sort_order = v["sort_order"].get<std::string>();
  p.page = static_cast<int>(v["page"].get<long long>());
  p.page_size = static_cast<int>(v["page_size"].get<long long>());
  return p;
}

Json saved_search_json(const std::string& id, const std::string& name, const std::string& params,
                       const std::optional<UtcTime>& created_at) {
  Json r = Json::object();
  r["id"] = id;
  r["name"] = name;
  // With exceptions switched off, text that is not valid JSON gives a discarded value. It is then
  // returned as a plain string, so one bad row does not make the whole list fail.
  Json parsed = Json::parse(params, nullptr, false);
  r["query_params"] = parsed.is_discarded() ? Json(params) : std::move(parsed);
  r["created_at"] = created_at ? Json(created_at->to_iso()) : Json(nullptr);
  return r;
}

asio::awaitable<http::Response> search(const Runtime& rt, http::Request& req) {
  const SearchParams params = parse_search_params(req);
  db::Database& database = rt.db();
  double search_ms = 0;
  // The lambda may capture locals by reference because the coroutine stays suspended, with its
  // frame alive, until the work is done. search_ms is therefore set before it is read below.
  Json body = co_await offload(rt.pool(), [&] {
    // Taken inside the worker, so time spent waiting for a free thread is not counted.
    const auto start = rt.clock().monotonic();
    Json found = search_documents(database, params);
    search_ms = std::chrono::duration<double, std::milli>(rt.clock().monotonic() - start).count();
    return found;
  });
  http::Response response = http::Response::json(body);
  // The time of the search itself (W3C Server-Timing, shown by browsers' developer tools): what the
  // rest of a request's time is spent on (parsing, hand-off, JSON text, network) follows from it.
  char timing[48];
  // 12.3456 ms is written as "search;dur=12.346"; snprintf cuts off anything beyond the buffer.
  std::snprintf(timing, sizeof timing, "search;dur=%.3f", search_ms);
  response.headers.set("Server-Timing", timing);
  co_return response;
}

asio::awaitable<http::Response> suggest_route(const Runtime& rt, http::Request& req) {
  // At least two characters and no upper limit; a shorter text is refused before a session is
  // opened.
  static const std::vector<FieldRule> rules = {FieldRule::string("q").length(2, std::nullopt)};
  const Json v = http::validate_query(req, rules);
  const std::string q = v["q"].get<std::string>();
  auto list = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return suggest(s, q); });
  Json body = Json::object();
  body["suggestions"] = list;
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> create_saved_search(const Runtime& rt, http::Request& req) {
  static const std::vector<FieldRule> rules = {FieldRule::string("name").length(1, 200),
                                               FieldRule::object("query_params")};
  const Json v = http::validate_json_body(req, rules);
  const std::string name = v["name"].get<std::string>();
  // Writes compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the
  // default handler would throw.
  const std::string params = v["query_params"].dump(-1, ' ', false, Json::error_handler_t::replace);
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    const std::string id = db::new_uuid();
    auto ins = s.statement("INSERT INTO saved_searches (id, name, query_params) VALUES (?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, name);
    ins.bind(3, params);
    ins.exec();
    // The INSERT leaves created_at to the database, so it is read back for the response; if it is
    // NULL, the response carries null.
    auto q = s.statement("SELECT created_at FROM saved_searches WHERE id = ?");
    q.bind(1, id);
    std::optional<UtcTime> created;
    if (q.executeStep()) created = db::opt_time(q.getColumn(0));
    s.commit();
    return saved_search_json(id, name, params, created);
  });
  co_return http::Response::json(body, 201);
}

asio::awaitable<http::Response> list_saved_searches(const Runtime& rt, http::Request&) {
  Json body = co_await rt.db().session(rt.pool(), [](db::Session& s) {
    // Starts as an array so that no saved searches gives [] and not null.
    Json list = Json::array();
    // rowid settles the order of entries with the same created_at, higher first, so the list does
    // not change between calls.
    auto q = s.statement("SELECT id, name, query_params, created_at FROM saved_searches ORDER BY created_at DESC, rowid DESC");
    while (q.executeStep()) {
      list.push_back(saved_search_json(q.getColumn(0).getString(), q.getColumn(1).getString(),
                                       q.getColumn(2).getString(), db::opt_time(q.getColumn(3))));
    }
    return list;
  });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> delete_saved_search(const Runtime& rt, http::Request& req) {
  const std::string id = req.param("search_id");
  const bool deleted = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    auto q = s.statement("DELETE FROM saved_searches WHERE id = ?");
    q.bind(1, id);
    const int n = q.exec();
    s.commit();
    // exec returns the number of rows deleted. An unknown id gives 0, which becomes a 404 once the
    // session call has returned.
    return n > 0;
  });
  if (!deleted) throw ApiError(404, "Gespeicherte Suche nicht gefunden");
  Json body = Json::object();
  body["message"] = "Gespeicherte Suche gelöscht";
  co_return http::Response::json(body);
}

}  // namespace

// The handlers keep a reference to `rt`, so it must outlive the router and any request still
// running.
void register_search_routes(http::Router& router, const Runtime& rt) {
  // The names listed in .doc repeat what parse_search_params reads; a parameter added there has to
  // be added here by hand.
  router.get("/api/search", [&rt](http::Request& req) { return search(rt, req); }).doc = {
      "Volltextsuche", "search", nullptr,
      {"q", "document_type", "date_from", "date_to", "amount_min", "amount_max", "issuer", "tax_relevant", "tax_year",
       "tax_category", "tags", "status", "filing_scope_id", "sort_by", "sort_order", "page", "page_size"}};
  router.get("/api/search/suggest", [&rt](http::Request& req) { return suggest_route(rt, req); }).doc = {
      "Suchvorschlaege", "search", nullptr, {"q"}};
  router.post("/api/saved-searches", [&rt](http::Request& req) { return create_saved_search(rt, req); }).doc = {
      "Suche speichern", "search", nullptr, {}};
  router.get("/api/saved-searches", [&rt](http::Request& req) { return list_saved_searches(rt, req); }).doc = {
      "Gespeicherte Suchen", "search", nullptr, {}};
  // The name in braces must stay the same as the one delete_saved_search passes to req.param.
  router.del("/api/saved-searches/{search_id}", [&rt](http::Request& req) { return delete_saved_search(rt, req); })
      .doc = {"Gespeicherte Suche loeschen", "search", nullptr, {}};
}

}  // namespace ordvena::search
