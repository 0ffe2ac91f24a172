#pragma once
// /api/email: settings, accounts (list, create, change, delete, test, fetch now, history), statistics.
namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::mail {

class MailService;

void register_email_routes(http::Router& router, http::App& app, MailService& service);

}  // namespace ordvena::mail
