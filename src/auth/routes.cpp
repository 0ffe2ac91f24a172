#include "auth/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include "auth/guards.hpp"
#include "auth/pin_auth.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "notifications/notifications.hpp"

namespace ordvena::auth {

namespace {

using http::Request;
using http::Response;
using Result = boost::asio::awaitable<Response>;

const std::vector<http::FieldRule>& login_rules() {
  static const std::vector<http::FieldRule> rules{
      http::FieldRule::string("pin").length(1, PIN_MAX_LENGTH),
  };
  return rules;
}

void store_lockout_row(db::Session& s) {
  (void)notifications::notify_system(s, LOCKOUT_NOTIFICATION_TITLE, lockout_notification_message());
  s.commit();
}

// Stored in a session of its own after the lockout decision; a broken store never changes the answer.
boost::asio::awaitable<void> store_lockout_notification(http::App& app) {
  std::exception_ptr failure;
  try {
    co_await app.db().session(app.pool(), &store_lockout_row);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto log = logging::get("ordvena.auth");
  log->error("Benachrichtigung ueber globale PIN-Sperre fehlgeschlagen");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log->error("Details: {}: {}", exception_type_name(e), e.what());
  } catch (...) {
  }
}

Result auth_status(http::App& app, Request& req) {
  const auto& settings = app.settings();
  Json body = Json::object();
  if (!settings.PIN_ENABLED) {
    body["pin_enabled"] = false;
    body["authenticated"] = true;
    body["pin_warning"] = true;
  } else {
    auto token = session_cookie(req);
    body["pin_enabled"] = true;
    body["authenticated"] = token.has_value() && pin_auth(app).is_session_valid(*token);
    body["pin_warning"] = false;
  }
  co_return Response::json(body);
}

Result auth_login(http::App& app, Request& req) {
  const auto body = http::validate_json_body(req, login_rules());
  const std::string pin = body["pin"].get<std::string>();
  const auto& settings = app.settings();
  const std::string client = trusted_client_ip(req, settings);
  LoginResult result = pin_auth(app).login(pin, client, settings);
  Response res = Response::json(result.body, result.status);
  if (result.token) {
    res.headers.add("set-cookie", session_cookie_header(*result.token, settings.PIN_SESSION_TIMEOUT_MINUTES,
                                                        request_is_https(req, settings)));
  }
  if (result.notify_lockout) co_await store_lockout_notification(app);
  co_return res;
}

Result auth_logout(http::App& app, Request& req) {
  if (auto token = session_cookie(req)) pin_auth(app).remove_session(*token);
  Json body = Json::object();
  body["success"] = true;
  Response res = Response::json(body);
  res.headers.add("set-cookie", clear_cookie_header(request_is_https(req, app.settings())));
  co_return res;
}

}  // namespace

void register_auth_routes(http::Router& router, http::App& app) {
  (void)pin_auth(app);
  auto& status = router.get("/api/auth/status", [&app](Request& req) { return auth_status(app, req); });
  status.doc = {"Anmeldestatus", "auth", nullptr, {}};
  status.pin_exempt = true;

  Json login_schema = {{"type", "object"},
                       {"required", Json::array({"pin"})},
                       {"properties", {{"pin", {{"type", "string"}, {"minLength", 1}, {"maxLength", PIN_MAX_LENGTH}}}}}};
  auto& login = router.post("/api/auth/login", [&app](Request& req) { return auth_login(app, req); });
  login.doc = {"Mit PIN anmelden", "auth", login_schema, {}};
  login.pin_exempt = true;

  auto& logout = router.post("/api/auth/logout", [&app](Request& req) { return auth_logout(app, req); });
  logout.doc = {"Abmelden", "auth", nullptr, {}};
  logout.pin_exempt = true;
}

}  // namespace ordvena::auth
