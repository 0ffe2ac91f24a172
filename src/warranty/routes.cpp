/*
 * Serves the warranty endpoints: lists and counts warranties and applies partial edits. Each
 * handler checks its input first, then works out the local day and runs the matching service
 * function in a database session on the pool, whose JSON becomes the response. An edit passes
 * through a parser that turns the body into an update object and keeps "field absent" apart from
 * "field set to null". Errors leave the handlers as exceptions.
 */
#include "core/clock.hpp"
#include "warranty/routes.hpp"

#include "core/errors.hpp"
#include "db/database.hpp"
#include "db/enum_values.hpp"
#include "db/models.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "warranty/warranty_service.hpp"

namespace ordvena::warranty {
namespace {

namespace asio = boost::asio;
using http::FieldRule;

// Files an issue under the location body, then field, the same shape for each problem found here
// by hand.
void add_issue(std::vector<ValidationIssue>& issues, const std::string& type, const std::string& field,
               const std::string& msg, Json ctx = nullptr) {
  issues.push_back(ValidationIssue{type, {Json("body"), Json(field)}, msg, std::move(ctx)});
}

// Checks a request body; throws ValidationError (422), also for an explicit null of the end date,
// the duration or the type ("'<name>' darf nicht leer sein").
WarrantyUpdate parse_warranty_update(const Json& body) {
  std::vector<ValidationIssue> issues;
  if (!body.is_object()) {
    issues.push_back(ValidationIssue{"model_attributes_type", {Json("body")}, "Input should be a valid dictionary or object to extract fields from", nullptr});
    // Thrown at once, because without an object there are no fields to look at; the later problems
    // are collected instead.
    throw ValidationError(std::move(issues));
  }
  // The rules below let null pass, so this loop is what rejects it, with its own message. The
  // category and the notes are not in the list because null is how a client clears them.
  for (const char* name : {"warranty_end_date", "warranty_duration_months", "warranty_type"}) {
    auto it = body.find(name);
    if (it != body.end() && it->is_null()) {
      const std::string text = "'" + std::string(name) + "' darf nicht leer sein";
      add_issue(issues, "value_error", name, "Value error, " + text, Json{{"error", text}});
    }
  }
  static const std::vector<FieldRule> rules = {
      FieldRule::string("warranty_end_date").optional().allow_null(),
      FieldRule::integer("warranty_duration_months").optional().allow_null().range_ge(1).range_le(600),
      FieldRule::string("warranty_type").optional().allow_null().one_of(db::stored_values<db::WarrantyType>()),
      FieldRule::string("product_category").optional().allow_null(),
      FieldRule::string("notes").optional().allow_null(),
  };
  // Stays null when the validator throws. The conversions below are then skipped, and a bad date
  // is not reported together with, say, a duration of 0; the null issues from above are.
  Json checked;
  try {
    checked = http::validate_body(body, rules);
  } catch (const ValidationError& e) {
    issues.insert(issues.end(), e.issues().begin(), e.issues().end());
  }
  WarrantyUpdate u;
  if (checked.is_object()) {
    if (checked["warranty_end_date"].is_string()) {
      // The rule only asks for a string. Whether it is a real date shows here, where a failed
      // conversion leaves the field empty and adds an issue.
      u.warranty_end_date = db::date_from_db(checked["warranty_end_date"].get<std::string>());
      if (!u.warranty_end_date)
        add_issue(issues, "date_from_datetime_parsing", "warranty_end_date", "Input should be a valid date");
    }
    // The rules have limited the number to 1 to 600, so it fits an int.
    if (checked["warranty_duration_months"].is_number_integer())
      u.warranty_duration_months = checked["warranty_duration_months"].get<int>();
    if (checked["warranty_type"].is_string())
      u.warranty_type = db::enum_from_db<db::WarrantyType>(checked["warranty_type"].get<std::string>());
    // Presence is asked of the raw body. Absent leaves the flag false and the stored value alone;
    // null sets the flag with an empty value, which clears the column; a string replaces it.
    if (body.contains("product_category")) {
      u.has_product_category = true;
      if (checked["product_category"].is_string()) u.product_category = checked["product_category"].get<std::string>();
    }
    if (body.contains("notes")) {
      u.has_notes = true;
      if (checked["notes"].is_string()) u.notes = checked["notes"].get<std::string>();
    }
  }
  // Throws everything collected in one answer, so u is returned only when there was no issue.
  if (!issues.empty()) throw ValidationError(std::move(issues));
  return u;
}

// Handlers call this once per request, so a request running over midnight still uses a single day
// throughout.
db::Date today_of(const Runtime& rt) { return db::local_today(rt.settings().local_tz(), rt.clock().now()); }

asio::awaitable<http::Response> list_route(const Runtime& rt, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::string("status").optional().one_of({"active", "expiring", "expired"})};
  const Json query = http::validate_query(req, rules);
  std::optional<std::string> status;
  if (query["status"].is_string()) status = query["status"].get<std::string>();
  const db::Date today = today_of(rt);
  // The lambda may capture the locals by reference, since the coroutine keeps them alive while it
  // waits for the session.
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return list_warranties(s, status, today); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> stats_route(const Runtime& rt, http::Request&) {
  const db::Date today = today_of(rt);
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return warranty_stats(s, today); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> update_route(const Runtime& rt, http::Request& req) {
  // Parsed before the session is requested, so an invalid body fails without touching the
  // database.
  const WarrantyUpdate update = parse_warranty_update(req.json());
  const std::string id = req.param("warranty_id");
  const db::Date today = today_of(rt);
  auto body = co_await rt.db().session(rt.pool(),
                                        [&](db::Session& s) { return update_warranty(s, id, update, today); });
  co_return http::Response::json(body);
}

}  // namespace

void register_warranty_routes(http::Router& router, const Runtime& rt) {
  // The handlers keep this pointer, so rt must live as long as the router.
  const Runtime* a = &rt;
  const std::string tag = "warranties";
  auto& list = router.get("/api/warranties", [a](http::Request& r) { return list_route(*a, r); });
  list.doc = http::RouteDoc{"Garantien", tag, nullptr, {"status"}};
  auto& stats = router.get("/api/warranties/stats", [a](http::Request& r) { return stats_route(*a, r); });
  stats.doc = http::RouteDoc{"Garantie-Statistik", tag, nullptr, {}};
  auto& patch = router.patch("/api/warranties/{warranty_id}", [a](http::Request& r) { return update_route(*a, r); });
  // The schema repeats by hand the limits 1 and 600 and the type names that the parser checks, so
  // a change there needs the same change here. Only the category and the notes list null as a
  // type, as in the parser.
  patch.doc = http::RouteDoc{
      "Garantie bearbeiten", tag,
      Json{{"type", "object"},
           {"properties",
            {{"warranty_end_date", {{"type", "string"}, {"format", "date"}}},
             {"warranty_duration_months", {{"type", "integer"}, {"minimum", 1}, {"maximum", 600}}},
             {"warranty_type", {{"type", "string"}, {"enum", {"LEGAL", "MANUFACTURER", "EXTENDED"}}}},
             {"product_category", {{"type", {"string", "null"}}}},
             {"notes", {{"type", {"string", "null"}}}}}}},
      {}};
}

}  // namespace ordvena::warranty
