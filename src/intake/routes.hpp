#pragma once

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::intake {

// POST /api/documents/upload and GET /api/documents/{job_id}/status.
void register_intake_routes(http::Router& router, http::App& app);

}  // namespace ordvena::intake
