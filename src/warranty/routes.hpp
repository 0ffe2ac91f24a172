#pragma once

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::warranty {

// GET /api/warranties, GET /api/warranties/stats, PATCH /api/warranties/{warranty_id}.
void register_warranty_routes(http::Router& router, http::App& app);

}  // namespace ordvena::warranty
