#include "core/clock.hpp"
#include "warranty/routes.hpp"

#include "core/errors.hpp"
#include "db/database.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "warranty/warranty_service.hpp"

namespace ordvena::warranty {
namespace {

namespace asio = boost::asio;
using http::FieldRule;

db::Date today_of(const Runtime& rt) { return db::local_today(rt.settings().local_tz(), rt.clock().now()); }

asio::awaitable<http::Response> list_route(const Runtime& rt, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::string("status").optional().one_of({"active", "expiring", "expired"})};
  const Json query = http::validate_query(req, rules);
  std::optional<std::string> status;
  if (query["status"].is_string()) status = query["status"].get<std::string>();
  const db::Date today = today_of(rt);
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return list_warranties(s, status, today); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> stats_route(const Runtime& rt, http::Request&) {
  const db::Date today = today_of(rt);
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return warranty_stats(s, today); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> update_route(const Runtime& rt, http::Request& req) {
  const WarrantyUpdate update = parse_warranty_update(req.json());
  const std::string id = req.param("warranty_id");
  const db::Date today = today_of(rt);
  auto body = co_await rt.db().session(rt.pool(),
                                        [&](db::Session& s) { return update_warranty(s, id, update, today); });
  co_return http::Response::json(body);
}

}  // namespace

void register_warranty_routes(http::Router& router, const Runtime& rt) {
  const Runtime* a = &rt;
  const std::string tag = "warranties";
  auto& list = router.get("/api/warranties", [a](http::Request& r) { return list_route(*a, r); });
  list.doc = http::RouteDoc{"Garantien", tag, nullptr, {"status"}};
  auto& stats = router.get("/api/warranties/stats", [a](http::Request& r) { return stats_route(*a, r); });
  stats.doc = http::RouteDoc{"Garantie-Statistik", tag, nullptr, {}};
  auto& patch = router.patch("/api/warranties/{warranty_id}", [a](http::Request& r) { return update_route(*a, r); });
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
