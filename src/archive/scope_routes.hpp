#pragma once
// The /api/filing-scopes routes: list, create, update, delete (with the move of the scope's files
// to the default scope).
namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::archive {

void register_filing_scope_routes(http::Router& router, http::App& app);

}  // namespace ordvena::archive
