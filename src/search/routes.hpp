#pragma once

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::search {

// GET /api/search, GET /api/search/suggest, POST/GET /api/saved-searches,
// DELETE /api/saved-searches/{search_id}.
void register_search_routes(http::Router& router, http::App& app);

}  // namespace ordvena::search
