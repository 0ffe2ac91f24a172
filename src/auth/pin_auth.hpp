#pragma once
// PIN login: sessions, per-client lockouts and the network-wide lockout. Everything is held in
// process memory (a restart logs every client out and forgets all failures) and is touched only on
// the event loop; the functions here never suspend.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "http/request.hpp"

namespace ordvena {
class Clock;
}
namespace ordvena::config {
struct Settings;
}
namespace ordvena::http {
struct Route;
}

namespace ordvena::auth {

inline constexpr const char* SESSION_COOKIE = "ovd_session";
inline constexpr int MAX_LOGIN_ATTEMPTS = 5;
inline constexpr long long LOCKOUT_SECONDS = 30;
inline constexpr long long MAX_LOCKOUT_SECONDS = 3600;
inline constexpr long long SHARED_KEY_MAX_LOCKOUT_SECONDS = 60;
inline constexpr long long ATTEMPT_FORGIVE_SECONDS = 86400;
inline constexpr std::size_t GLOBAL_MAX_FAILURES = 30;
inline constexpr long long GLOBAL_FAILURE_WINDOW_SECONDS = 3600;
inline constexpr std::size_t MAX_TRACKED_CLIENTS = 1024;
inline constexpr long long CLEANUP_INTERVAL_SECONDS = 10;
inline constexpr std::size_t PIN_MAX_LENGTH = 64;

inline constexpr const char* NOT_AUTHENTICATED_DETAIL = "Nicht authentifiziert";
inline constexpr const char* WRONG_PIN_DETAIL = "Falscher PIN";
inline constexpr const char* TABLE_FULL_DETAIL = "Zu viele Fehlversuche. Bitte sp\u00e4ter erneut versuchen.";
inline constexpr const char* LOCKOUT_NOTIFICATION_TITLE = "Viele falsche PIN-Eingaben";

// "Innerhalb einer Stunde wurde 30-mal ein falscher PIN eingegeben. ..."
[[nodiscard]] std::string lockout_notification_message();

using WallTime = std::chrono::system_clock::time_point;

struct FailureEntry {
  int count = 0;
  std::optional<WallTime> lockout_end;
  WallTime last_seen;
};

struct LoginResult {
  int status = 200;
  Json body;                          // {"success": ..., "detail"?: ...}
  std::optional<std::string> token;   // the new session of a successful login with the PIN on
  bool notify_lockout = false;        // a network-wide lockout episode began: store the notification
};

class PinAuth {
public:
  explicit PinAuth(Clock& clock);

  // Decides a login attempt from `client_ip` (see trusted_client_ip). `pin` has passed validation.
  [[nodiscard]] LoginResult login(const std::string& pin, const std::string& client_ip,
                                  const config::Settings& settings);
  // True only for a known, unexpired token.
  [[nodiscard]] bool is_session_valid(const std::string& token);
  // A new session of `timeout_minutes`; returns its token.
  [[nodiscard]] std::string create_session(int timeout_minutes);
  void remove_session(const std::string& token);
  // Drops expired sessions and forgives or unlocks failure entries (unforced: at most every 10 s).
  void cleanup(bool force);

  // Read access for diagnostics and tests.
  [[nodiscard]] std::size_t session_count() const noexcept { return sessions_.size(); }
  [[nodiscard]] std::optional<FailureEntry> failure(const std::string& client_ip) const;
  [[nodiscard]] std::size_t tracked_clients() const noexcept { return failures_.size(); }
  [[nodiscard]] std::size_t global_failure_count() const noexcept { return global_failures_.size(); }

private:
  [[nodiscard]] bool is_locked(const FailureEntry& e, WallTime now) const;
  void prune_global(WallTime now);
  // Sets the notified flag and logs; true when this call began the report of a new episode.
  bool report_episode();
  // Frees a slot for a new client; false when every tracked client is locked.
  bool make_room(const std::string& client_ip, WallTime now);

  Clock& clock_;
  std::map<std::string, WallTime> sessions_;
  std::map<std::string, FailureEntry> failures_;
  std::deque<WallTime> global_failures_;
  bool notified_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_cleanup_;
};

// The value of the session cookie, if the request carries one.
[[nodiscard]] std::optional<std::string> session_cookie(const http::Request& request);
// Whether the request arrived over HTTPS: the server serves TLS itself, or a trusted proxy says so
// with "X-Forwarded-Proto: https".
[[nodiscard]] bool request_is_https(const http::Request& request, const config::Settings& settings);
// The Set-Cookie values of a new session and of the logout.
[[nodiscard]] std::string session_cookie_header(const std::string& token, int timeout_minutes, bool secure);
[[nodiscard]] std::string clear_cookie_header(bool secure);

// The pipeline check: with the PIN on, every request needs a valid session (401 {"detail": "Nicht
// authentifiziert"} otherwise) unless its route is marked pin_exempt.
[[nodiscard]] std::optional<http::Response> pin_check(const http::Request& request, const http::Route* route,
                                                      const config::Settings& settings, PinAuth& pin);

}  // namespace ordvena::auth
