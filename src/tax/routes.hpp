#pragma once

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::tax {

// GET /api/tax/years, GET /api/tax/summary/{year}, GET /api/tax/validate/{year}, POST /api/tax/export.
void register_tax_routes(http::Router& router, http::App& app);

// Deletes the export ZIP files handed to clients that are still on disk (at shutdown). Each export
// also removes those older than an hour.
void remove_sent_export_files();

}  // namespace ordvena::tax
