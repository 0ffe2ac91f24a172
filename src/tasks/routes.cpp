/*
 * Serves the stored background tasks read-only, as a filtered list and as a single lookup by id.
 * Both handlers run their query in a database session on the worker pool and shape rows with
 * task_response, so a task looks the same in either answer.
 */
#include "tasks/routes.hpp"

#include "core/errors.hpp"
#include "db/database.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::tasks {

namespace {

// Built on the first call and then shared by later requests.
const std::vector<http::FieldRule>& list_rules() {
  static const std::vector<http::FieldRule> rules{
      http::FieldRule::string("kind").optional(),
      http::FieldRule::string("key").optional(),
      http::FieldRule::boolean("active").optional(false),
      http::FieldRule::integer("limit").optional(20).range_ge(1).range_le(100),
  };
  return rules;
}

}  // namespace

// Both handlers hold the runtime by reference, so it must outlive the router.
void register_task_routes(http::Router& router, const Runtime& rt) {
  auto& list = router.get("/api/tasks", [&rt](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto q = http::validate_query(req, list_rules());
    TaskFilter filter;
    // kind and key have no default and may be absent, hence the type check; active and limit fall
    // back to false and 20 and are read directly.
    if (q["kind"].is_string()) filter.kind = q["kind"].get<std::string>();
    if (q["key"].is_string()) filter.key = q["key"].get<std::string>();
    filter.active_only = q["active"].get<bool>();
    filter.limit = q["limit"].get<int>();
    // Capturing the filter by reference works because the coroutine frame that holds it stays
    // alive while the session is awaited.
    auto rows = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return list_tasks(s, filter); });
    Json out = Json::array();
    for (const auto& t : rows) out.push_back(task_response(t));
    co_return http::Response::json(out);
  });
  list.doc = {"Hintergrund-Vorgänge auflisten", "tasks", nullptr, {"kind", "key", "active", "limit"}};

  auto& one = router.get("/api/tasks/{task_id}", [&rt](http::Request& req) -> boost::asio::awaitable<http::Response> {
    std::string id = req.param("task_id");
    auto task = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return find_task(s, id); });
    // An unknown id is raised as a not-found error rather than answered with an empty body; the
    // list, by contrast, returns an empty array when nothing matches.
    if (!task) throw ordvena::not_found(TASK_NOT_FOUND_DETAIL);
    co_return http::Response::json(task_response(*task));
  });
  one.doc = {"Hintergrund-Vorgang abfragen", "tasks", nullptr, {}};
}

}  // namespace ordvena::tasks
