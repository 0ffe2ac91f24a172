#pragma once
// The PIN login routes below /api/auth: status, login and logout.
namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::auth {

void register_auth_routes(http::Router& router, http::App& app);

}  // namespace ordvena::auth
