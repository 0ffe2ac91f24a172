/*
 * Connects HTTP requests to the notification queries. A handler takes its input from the query
 * string or path, awaits a callback that runs with a database session on the runtime's pool, and
 * shapes the reply as JSON once the callback has finished. The two POST handlers commit inside
 * that callback, since the marking functions leave this to their caller.
 */
#include "notifications/routes.hpp"

#include "core/errors.hpp"
#include "db/database.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "notifications/notifications.hpp"

namespace ordvena::notifications {

namespace {

// The rules are built on the first call and shared by later requests. Each field has a default,
// which lets the handler read all three without checking for presence. The bounds keep a page
// between 1 and 200 rows and rule out a negative offset.
const std::vector<http::FieldRule>& list_rules() {
  static const std::vector<http::FieldRule> rules{
      http::FieldRule::boolean("unread_only").optional(false),
      http::FieldRule::integer("limit").optional(50).range_ge(1).range_le(200),
      http::FieldRule::integer("offset").optional(0).range_ge(0),
  };
  return rules;
}

Json ok() { return Json{{"ok", true}}; }

}  // namespace

// The handlers hold rt by reference, so the runtime must outlive the router's use of them.
void register_notification_routes(http::Router& router, const Runtime& rt) {
  using http::Request;
  using http::Response;
  using Result = boost::asio::awaitable<Response>;

  auto& list = router.get("/api/notifications", [&rt](Request& req) -> Result {
    auto q = http::validate_query(req, list_rules());
    bool unread_only = q["unread_only"].get<bool>();
    int limit = q["limit"].get<int>();
    long long offset = q["offset"].get<long long>();
    // Capturing locals by reference works here because they live in the coroutine's frame, which
    // stays alive while the handler is suspended at co_await.
    auto rows = co_await rt.db().session(
        rt.pool(), [&](db::Session& s) { return list_notifications(s, unread_only, limit, offset); });
    Json out = Json::array();
    for (const auto& n : rows) out.push_back(notification_response(n));
    co_return Response::json(out);
  });
  list.doc = {"Benachrichtigungen auflisten", "notifications", nullptr, {"unread_only", "limit", "offset"}};

  auto& count = router.get("/api/notifications/count", [&rt](Request&) -> Result {
    auto unread = co_await rt.db().session(rt.pool(), [](db::Session& s) { return count_unread(s); });
    co_return Response::json(Json{{"unread", unread}});
  });
  count.doc = {"Ungelesene Benachrichtigungen zählen", "notifications", nullptr, {}};

  auto& read = router.post("/api/notifications/{notification_id}/read", [&rt](Request& req) -> Result {
    std::string id = req.param("notification_id");
    bool found = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
      bool exists = mark_read(s, id);
      // Without this commit the change would not be kept. It also runs when no row matched, where
      // there is nothing to store.
      s.commit();
      return exists;
    });
    // The error is raised only after the session callback has returned. A notification that was
    // already read counts as found, so repeating the request succeeds again.
    if (!found) throw ordvena::not_found(NOTIFICATION_NOT_FOUND_DETAIL);
    co_return Response::json(ok());
  });
  read.doc = {"Benachrichtigung als gelesen markieren", "notifications", nullptr, {}};

  auto& read_all = router.post("/api/notifications/read-all", [&rt](Request&) -> Result {
    // The number of changed rows is dropped, so the reply is the same when nothing was unread.
    co_await rt.db().session(rt.pool(), [](db::Session& s) {
      (void)mark_all_read(s);
      s.commit();
    });
    co_return Response::json(ok());
  });
  read_all.doc = {"Alle Benachrichtigungen als gelesen markieren", "notifications", nullptr, {}};
}

}  // namespace ordvena::notifications
