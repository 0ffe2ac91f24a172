#pragma once
// Request guards: the client-IP rule, the host/origin guard against DNS rebinding and cross-site
// requests, the per-client rate limits and the security headers of the native mode. All state lives
// in memory (GuardState, owned by the composition root) and is touched only on the event loop.
//
// install_request_guards() fills the pipeline hooks of the HTTP server (the body limit is part of the
// server itself).
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace ordvena {
class Clock;
}
namespace ordvena::config {
struct Settings;
struct IpNetwork;
}  // namespace ordvena::config
namespace ordvena::http {
class Server;
struct Route;
}  // namespace ordvena::http

namespace ordvena::auth {

inline constexpr std::string_view LOCAL_SUFFIXES[] = {".localhost", ".local", ".lan",
                                                      ".home.arpa", ".internal", ".fritz.box"};
inline constexpr std::size_t MAX_LOGGED_HOSTS = 64;
inline constexpr std::size_t MAX_LOGGED_VALUE_CHARS = 200;
inline constexpr std::size_t GLOBAL_RATE_LIMIT = 200;
inline constexpr std::size_t NETWORK_FOLDER_RATE_LIMIT = 10;
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{60};
inline constexpr const char* DOCKER_DESKTOP_NETWORKS = "192.168.65.0/24";

inline constexpr const char* INVALID_HOST_DETAIL = "Ung\u00fcltiger Host-Header.";
inline constexpr const char* FOREIGN_ORIGIN_DETAIL = "Anfrage von fremder Herkunft abgelehnt.";
inline constexpr const char* RATE_LIMIT_DETAIL = "Zu viele Anfragen. Bitte kurz warten und erneut versuchen.";
inline constexpr const char* NETWORK_FOLDER_RATE_DETAIL =
    "Zu viele Verbindungstests. Bitte eine Minute warten und erneut versuchen.";

// Header name and exact value, in the order they are appended.
inline constexpr std::pair<const char*, const char*> SECURITY_HEADERS[] = {
    {"x-frame-options", "SAMEORIGIN"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"content-security-policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
     "connect-src 'self'; font-src 'self'; frame-src 'self' blob:; object-src 'none'; base-uri 'self'"},
};

// Moving-window counter per key (the client IP): at most `limit` hits in any `window`.
class GlobalRateLimiter {
public:
  GlobalRateLimiter(Clock& clock, std::size_t limit, std::chrono::seconds window = RATE_LIMIT_WINDOW);

  // Counts one hit. nullopt when allowed; otherwise the whole seconds (rounded up, at least 1) until
  // the next hit would be allowed. A rejected hit is not counted.
  [[nodiscard]] std::optional<long long> hit(const std::string& key);
  void reset();
  [[nodiscard]] std::size_t tracked_keys() const noexcept { return hits_.size(); }

private:
  using Time = std::chrono::steady_clock::time_point;
  void drop_expired(std::deque<Time>& hits, Time now) const;
  void sweep(Time now);

  Clock& clock_;
  std::size_t limit_;
  std::chrono::seconds window_;
  std::map<std::string, std::deque<Time>> hits_;
  std::optional<Time> last_sweep_;
};

class PinAuth;

// Process-lifetime state of the guards, owned by the composition root.
struct GuardState {
  explicit GuardState(Clock& clock);
  GlobalRateLimiter limiter;
  GlobalRateLimiter network_folder_limiter;
  std::set<std::string> logged_rejections;
  bool docker_client_ip_warned = false;
};

// --- client IP -------------------------------------------------------------------------------------

// The networks whose forwarding headers are believed: TRUSTED_PROXIES in docker mode, none otherwise.
[[nodiscard]] std::vector<config::IpNetwork> proxy_networks(const config::Settings& settings);
// Tests run on machines of any kind: this makes proxy_networks() behave as in docker mode (true),
// as in native/dev mode (false) or follow the real mode again (nullopt).
void override_docker_mode_for_tests(std::optional<bool> docker);

[[nodiscard]] bool is_trusted_proxy(const std::string& peer, const config::Settings& settings);
[[nodiscard]] bool looks_like_nat_gateway(const std::string& address, const config::Settings& settings);
// The client address keyed on by the rate limits and the PIN lockout. The warning about addresses of
// a Docker network is logged once per guard state (once per process without one).
[[nodiscard]] std::string trusted_client_ip(const http::Request& request, const config::Settings& settings,
                                            GuardState* state = nullptr);

// --- host and origin guard -------------------------------------------------------------------------

// Host name of a Host header or an origin's host part: trimmed, lower-cased, without brackets, port
// and trailing dots. Input is the header value as UTF-8 (see latin1_to_utf8).
[[nodiscard]] std::string extract_host_name(std::string_view value);
[[nodiscard]] std::string latin1_to_utf8(std::string_view bytes);
[[nodiscard]] bool is_ip_literal(std::string_view name);
[[nodiscard]] bool is_local_name(const std::string& name, const config::Settings& settings);
[[nodiscard]] bool is_allowed_host(const std::string& name, const config::Settings& settings);
[[nodiscard]] bool is_allowed_origin(const std::string& origin, const std::string& request_host,
                                     const config::Settings& settings);
// The machine's own names (host name, fully-qualified name, each also as "<first label>.local").
[[nodiscard]] const std::vector<std::string>& machine_names();

// nullopt when the request may pass; otherwise the 400/403 answer. Rejections are logged once per
// distinct value (at most MAX_LOGGED_HOSTS per state).
[[nodiscard]] std::optional<http::Response> check_host_and_origin(const http::Request& request,
                                                                  const config::Settings& settings,
                                                                  GuardState& state);

// --- rate limits -----------------------------------------------------------------------------------

// Marks a route as not subject to the global limit (only the health endpoint and the web-interface
// fallback are marked); the server skips the check for marked routes.
void exempt(http::Route& route);
[[nodiscard]] bool is_exempt(const http::Route& route);

// The check before every routed handler that is not exempt: nullopt or 429 with Retry-After.
[[nodiscard]] std::optional<http::Response> global_rate_limit(const http::Request& request, GuardState& state);
// For the connection-test and save endpoints of the network-folder settings, before they contact a
// share: nullopt or 429 with Retry-After.
[[nodiscard]] std::optional<http::Response> check_network_folder_rate(const http::Request& request,
                                                                      GuardState& state);

// --- security headers ------------------------------------------------------------------------------

// Replaces any headers of the same names and appends SECURITY_HEADERS.
void apply_security_headers(http::Response& response);

// Sets host_guard, pin_guard, rate_limit and response_filter of the server.
void install_request_guards(http::Server& server, const config::Settings& settings, GuardState& state, PinAuth& pin);

}  // namespace ordvena::auth
