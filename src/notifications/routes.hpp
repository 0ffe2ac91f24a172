#pragma once
// GET /api/notifications, GET /api/notifications/count, POST /api/notifications/{id}/read,
// POST /api/notifications/read-all.
namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::notifications {

void register_notification_routes(http::Router& router, http::App& app);

}  // namespace ordvena::notifications
