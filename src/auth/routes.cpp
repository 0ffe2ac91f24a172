/*
 * Serves the status, login and logout requests by translating between HTTP and PinAuth, which
 * holds the sessions and failure counts. Login validates the body, works out the client address,
 * lets PinAuth decide, and turns a new token into a cookie. If the decision opened a network-wide
 * lockout, a notification is stored before the answer goes out. The handlers are coroutines that
 * work on references, so the objects given at registration must outlive the router's use of them.
 */
#include "auth/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include "auth/guards.hpp"
#include "auth/pin_auth.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "notifications/notifications.hpp"

namespace ordvena::auth {

namespace {

using http::Request;
using http::Response;
using Result = boost::asio::awaitable<Response>;

// Built once on first use; the returned reference stays valid until the program ends.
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
boost::asio::awaitable<void> store_lockout_notification(const Runtime& rt) {
  // The exception is carried out of the handler as a pointer and looked at afterwards. Everything
  // thrown by the store ends here, so the login answer still goes out.
  std::exception_ptr failure;
  try {
    co_await rt.db().session(rt.pool(), &store_lockout_row);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  auto log = logging::get("ordvena.auth");
  log->error("Benachrichtigung ueber globale PIN-Sperre fehlgeschlagen");
  try {
    // Rethrown only to get at its type and text; an exception not derived from std::exception
    // leaves just the general line above.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log->error("Details: {}: {}", exception_type_name(e), e.what());
  } catch (...) {
  }
}

Result auth_status(const Runtime& rt, PinAuth& pin, Request& req) {
  const auto& settings = rt.settings();
  Json body = Json::object();
  if (!settings.PIN_ENABLED) {
    body["pin_enabled"] = false;
    // With the PIN off everybody counts as authenticated, and pin_warning tells the client that no
    // PIN protects the server.
    body["authenticated"] = true;
    body["pin_warning"] = true;
  } else {
    auto token = session_cookie(req);
    body["pin_enabled"] = true;
    // A cookie alone is not enough: its token must still be known and unexpired.
    body["authenticated"] = token.has_value() && pin.is_session_valid(*token);
    body["pin_warning"] = false;
  }
  co_return Response::json(body);
}

Result auth_login(const Runtime& rt, PinAuth& pin_auth, GuardState& guards, Request& req) {
  // Validation comes first because the next line reads "pin" as a string without checking again.
  const auto body = http::validate_json_body(req, login_rules());
  const std::string pin = body["pin"].get<std::string>();
  const auto& settings = rt.settings();
  // This address is the key for the failure count and lockout, so it decides which clients share
  // them.
  const std::string client = trusted_client_ip(req, settings, &guards);
  LoginResult result = pin_auth.login(pin, client, settings);
  Response res = Response::json(result.body, result.status);
  // A token exists only after a correct PIN with the PIN switched on; with it off, login succeeds
  // without a cookie.
  if (result.token) {
    // The cookie gets the same number of minutes as the stored session, so both run out together.
    res.headers.add("set-cookie", session_cookie_header(*result.token, settings.PIN_SESSION_TIMEOUT_MINUTES,
                                                        request_is_https(req, settings)));
  }
  // The response is already complete here, so storing the notification can delay it but not alter
  // it.
  if (result.notify_lockout) co_await store_lockout_notification(rt);
  co_return res;
}

Result auth_logout(const Runtime& rt, PinAuth& pin, Request& req) {
  // Logout also succeeds without a session: erasing an unknown token does nothing, and the
  // clearing cookie is sent in either case.
  if (auto token = session_cookie(req)) pin.remove_session(*token);
  Json body = Json::object();
  body["success"] = true;
  Response res = Response::json(body);
  res.headers.add("set-cookie", clear_cookie_header(request_is_https(req, rt.settings())));
  co_return res;
}

}  // namespace

void register_auth_routes(http::Router& router, const Runtime& rt, PinAuth& pin, GuardState& guards) {
  auto& status = router.get("/api/auth/status", [&rt, &pin](Request& req) { return auth_status(rt, pin, req); });
  status.doc = {"Anmeldestatus", "auth", nullptr, {}};
  // The status must be readable without a session, since a client asks here whether it has to log
  // in.
  status.pin_exempt = true;
  status.max_body_bytes = AUTH_MAX_BODY_BYTES;

  // This schema only goes into the route's documentation; login_rules does the checking. Both take
  // the upper limit from PIN_MAX_LENGTH but state the minimum separately, so a changed minimum
  // must be made in both.
  Json login_schema = {{"type", "object"},
                       {"required", Json::array({"pin"})},
                       {"properties", {{"pin", {{"type", "string"}, {"minLength", 1}, {"maxLength", PIN_MAX_LENGTH}}}}}};
  auto& login = router.post("/api/auth/login", [&rt, &pin, &guards](Request& req) { return auth_login(rt, pin, guards, req); });
  login.doc = {"Mit PIN anmelden", "auth", login_schema, {}};
  // Without the exemption pin_check would answer 401 and nobody could obtain a first session.
  login.pin_exempt = true;
  login.max_body_bytes = AUTH_MAX_BODY_BYTES;

  auto& logout = router.post("/api/auth/logout", [&rt, &pin](Request& req) { return auth_logout(rt, pin, req); });
  logout.doc = {"Abmelden", "auth", nullptr, {}};
  // Exempt so that a client whose session has expired can still have its cookie cleared.
  logout.pin_exempt = true;
  logout.max_body_bytes = AUTH_MAX_BODY_BYTES;
}

}  // namespace ordvena::auth
