/*
 * Decides which requests may reach the handlers and under which client address they are counted.
 * The host and origin check compares names reduced to one normal form with the machine's own
 * names, the local suffixes and ALLOWED_HOSTS. The rate limits key a moving-window counter on the
 * address from trusted_client_ip, which believes X-Real-IP only when the peer lies in a trusted
 * proxy network. install_request_guards hooks these checks, the PIN check and the security headers
 * into the server. The limiters, the logged rejections and the warning flag live in the GuardState
 * passed along, while the mode override and the cached machine names are shared by the whole
 * process.
 */
#include "auth/guards.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "auth/ip.hpp"
#include "auth/pin_auth.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "http/app.hpp"
#include "http/router.hpp"
#include "http/errors.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace ordvena::auth {

namespace {

auto log() { return logging::get("ordvena.security"); }

// Guards g_docker_override, which override_docker_mode_for_tests writes and proxy_networks reads.
std::mutex g_mode_mutex;
std::optional<bool> g_docker_override;

// The methods treated as changing state. The Sec-Fetch-Site and Origin checks run only for these,
// so a GET handler that changed data would not be covered by them.
bool is_unsafe_method(const std::string& method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A trailing dot marks an absolute DNS name, so "nas.local." and "nas.local" mean the same host.
// Without this step the equality and suffix tests below would treat them as different names.
std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Normalised name forms: trimmed, trailing dots removed, lower-cased.
std::string normalise_name(std::string_view s) { return strip_trailing_dots(uni::to_lower(str::trim(s))); }

// Entries get the same normal form as the host names they are compared with. For example "
// NAS.Example.org. ,,*.home.example" yields "nas.example.org" and "*.home.example"; the empty
// piece between the commas is dropped.
std::vector<std::string> allowed_host_entries(const config::Settings& settings) {
  std::vector<std::string> out;
  for (const auto& piece : str::split(settings.ALLOWED_HOSTS, ',')) {
    auto entry = normalise_name(piece);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// Expects a name that is already lower-cased and without port or trailing dots, as
// extract_host_name returns it.
bool matches_allowed_hosts(const std::string& name, const config::Settings& settings) {
  for (const auto& entry : allowed_host_entries(settings)) {
    if (entry == "*" || entry == name) return true;
    // Dropping only the star keeps the dot in the suffix. "*.example.org" is tested as
    // ".example.org", so it matches "a.example.org" and "a.b.example.org", but neither
    // "example.org" nor "badexample.org".
    if (entry.size() > 2 && entry.rfind("*.", 0) == 0 && ends_with(name, std::string_view(entry).substr(1))) {
      return true;
    }
  }
  return false;
}

// Asks the resolver for the canonical name and falls back to the given host when the lookup fails
// or returns no such name. The lookup can block, which is why machine_names caches the outcome.
std::string resolve_fqdn(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return host;
  // The name has to be copied before freeaddrinfo, because ai_canonname belongs to the result
  // list.
  std::string name = result->ai_canonname ? std::string(result->ai_canonname) : host;
  freeaddrinfo(result);
  return name;
}

// Logs a rejected header value once per distinct value, for a bounded number of values.
void log_rejection(GuardState& state, const std::string& kind, const std::string& value) {
  // Cutting happens before the key is built, so long values that differ only after the first 200
  // characters count as one. This bounds the memory each entry takes as well as the length of the
  // log line.
  std::string cut = uni::substr(value, 0, MAX_LOGGED_VALUE_CHARS);
  std::string key = kind + '\n' + cut;
  // The set is shared by all header kinds, so once it holds 64 entries nothing further is logged
  // for this state, whichever header was rejected.
  if (state.logged_rejections.count(key) > 0 || state.logged_rejections.size() >= MAX_LOGGED_HOSTS) return;
  state.logged_rejections.insert(std::move(key));
  log()->warn(
      "Request mit nicht erlaubtem {}-Header {} abgelehnt (DNS-Rebinding-/CSRF-Schutz). Eigene Domain? -> "
      "ALLOWED_HOSTS setzen.",
      kind, str::quoted(cut));
}

http::Response rate_limited(const char* detail, long long retry_after) {
  auto res = http::detail_response(429, detail);
  res.headers.set("Retry-After", std::to_string(retry_after));
  return res;
}

// Whether the address lies in one of the networks (same IP version only).
bool in_any_network(const std::string& address, const std::vector<config::IpNetwork>& networks) {
  // Text that is not an address, such as the placeholder "unknown" for a missing peer, belongs to
  // no network and is therefore never treated as a proxy.
  auto ip = parse_ip(address);
  if (!ip) return false;
  return std::any_of(networks.begin(), networks.end(), [&](const auto& net) { return in_network(*ip, net); });
}

// Addresses that point to a gateway rather than a device: the trusted proxy networks plus the
// fixed Docker Desktop range. The dereference relies on DOCKER_DESKTOP_NETWORKS being one
// parseable network, so an edit to that constant must keep it so.
std::vector<config::IpNetwork> gateway_networks(const config::Settings& settings) {
  auto nets = proxy_networks(settings);
  nets.push_back(*config::parse_network(DOCKER_DESKTOP_NETWORKS));
  return nets;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rate limiter

GlobalRateLimiter::GlobalRateLimiter(Clock& clock, std::size_t limit, std::chrono::seconds window)
    : clock_(clock), limit_(limit), window_(window) {}

// Hits are appended in the order of a monotonic clock, so the oldest is at the front and the loop
// can stop at the first one still inside the window. A hit exactly one window old is dropped: with
// 60 seconds, a hit at 0 no longer counts at 60.
void GlobalRateLimiter::drop_expired(std::deque<Time>& hits, Time now) const {
  while (!hits.empty() && hits.front() <= now - window_) hits.pop_front();
}

// Walks the whole map, so it runs at most once per window; an unset last_sweep_ lets the first
// call through. Between sweeps, hit() trims only the key it is asked about.
void GlobalRateLimiter::sweep(Time now) {
  // Forget clients whose hits have all left the window, so the map does not grow without bound.
  if (last_sweep_ && now - *last_sweep_ < window_) return;
  last_sweep_ = now;
  for (auto it = hits_.begin(); it != hits_.end();) {
    drop_expired(it->second, now);
    it = it->second.empty() ? hits_.erase(it) : std::next(it);
  }
}

// Sweeps first, then takes the reference to the key's hits. The order matters because the sweep
// erases empty entries and would leave a reference taken earlier dangling if it removed that key.
std::optional<long long> GlobalRateLimiter::hit(const std::string& key) {
  const Time now = clock_.monotonic();
  sweep(now);
  auto& hits = hits_[key];
  drop_expired(hits, now);
  if (hits.size() >= limit_) {
    // The next slot opens when the oldest counted hit leaves the window. With a 60-second window,
    // an oldest hit at 10.0 and now at 54.5, the wait is 15.5 seconds and is reported as 16. As
    // rejected calls add nothing, a client that keeps retrying does not push this moment further
    // away.
    auto wait = hits.front() + window_ - now;
    auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return std::max<long long>(1, secs);
  }
  hits.push_back(now);
  return std::nullopt;
}

void GlobalRateLimiter::reset() {
  hits_.clear();
  last_sweep_.reset();
}

GuardState::GuardState(Clock& clock)
    : limiter(clock, GLOBAL_RATE_LIMIT), network_folder_limiter(clock, NETWORK_FOLDER_RATE_LIMIT) {}

// ---------------------------------------------------------------------------------------------
// Client IP

std::vector<config::IpNetwork> proxy_networks(const config::Settings& settings) {
  // The override is copied under the lock, so parsing the networks happens without holding it.
  // With no override set, the decision is left to the settings.
  std::optional<bool> docker;
  {
    std::lock_guard lock(g_mode_mutex);
    docker = g_docker_override;
  }
  if (!docker) return settings.trusted_proxy_networks();
  std::vector<config::IpNetwork> out;
  if (!*docker) return out;
  // Entries that do not parse as a network are skipped, and the remaining ones still apply.
  for (const auto& entry : str::split_trimmed(settings.TRUSTED_PROXIES, ',')) {
    if (auto net = config::parse_network(entry)) out.push_back(*net);
  }
  return out;
}

void override_docker_mode_for_tests(std::optional<bool> docker) {
  std::lock_guard lock(g_mode_mutex);
  g_docker_override = docker;
}

bool is_trusted_proxy(const std::string& peer, const config::Settings& settings) {
  return in_any_network(peer, proxy_networks(settings));
}

bool looks_like_nat_gateway(const std::string& address, const config::Settings& settings) {
  return in_any_network(address, gateway_networks(settings));
}

// Returns the peer address unless a trusted proxy supplied a valid X-Real-IP. Requests without a
// known peer share the key "unknown", and with it one rate-limit budget.
std::string trusted_client_ip(const http::Request& request, const config::Settings& settings, GuardState* state) {
  const std::string peer = request.peer_ip.empty() ? std::string("unknown") : request.peer_ip;
  auto header = request.headers.get("x-real-ip");
  const std::string real = header ? latin1_to_utf8(str::trim(*header)) : std::string();
  if (real.empty()) return peer;
  // Any client can send X-Real-IP itself. Believing it from an untrusted peer would let a client
  // choose a new rate-limit key for each request.
  if (!is_trusted_proxy(peer, settings)) {
    log()->debug("X-Real-IP={} ignoriert (kein vertrauenswuerdiger Proxy: {})", str::quoted(real), peer);
    return peer;
  }
  auto ip = parse_ip(real);
  if (!ip) {
    log()->warn("Ungueltige X-Real-IP {} vom Proxy {} ignoriert", str::quoted(real), peer);
    return peer;
  }
  // The parsed address is written back in normal form, so different spellings of one IPv6 address
  // lead to the same key.
  const std::string client = to_text(*ip);
  // A gateway address here only triggers the warning; it is still returned and used as the key, so
  // the devices behind it are counted together.
  if (in_any_network(client, gateway_networks(settings))) {
    static bool process_warned = false;
    bool& warned = state ? state->docker_client_ip_warned : process_warned;
    if (!warned) {
      warned = true;
      log()->warn(
          "Client-IP {} stammt aus einem Docker-Netz \u2014 vermutlich ersetzt Docker Desktop die echte "
          "Geraete-Adresse durch sein Gateway. PIN-Sperre und Rate-Limit gelten dann fuer ALLE Geraete "
          "gemeinsam (eine Serie falscher PINs sperrt alle aus). Abhilfe: Native-Installation verwenden oder "
          "Docker-Netzwerkmodus mit Quell-IP-Erhalt.",
          client);
    }
  }
  return client;
}

// ---------------------------------------------------------------------------------------------
// Host and origin guard

std::string latin1_to_utf8(std::string_view bytes) {
  // Each Latin-1 byte equals the code point of the same number, so byte 0xE4 becomes the two-byte
  // UTF-8 form of "ä". The result is valid UTF-8 for any input bytes, which the Unicode functions
  // and the log can then work on.
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) uni::append(out, static_cast<char32_t>(c));
  return out;
}

// A single colon separates a port, while several colons without brackets mean a bare IPv6 address
// that must stay whole. So "NAS.local:8000" gives "nas.local", "[::1]:8000" gives "::1" and
// "fe80::1" is kept.
std::string extract_host_name(std::string_view value) {
  std::string v = uni::to_lower(str::trim(value));
  std::string name;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    name = close == std::string::npos ? v : v.substr(1, close - 1);
  } else if (std::count(v.begin(), v.end(), ':') == 1) {
    name = v.substr(0, v.find(':'));
  } else {
    name = v;
  }
  return strip_trailing_dots(std::move(name));
}

bool is_ip_literal(std::string_view name) { return parse_ip(name).has_value(); }

// Built on the first call and kept for the life of the process, so a later change of the host name
// is not noticed. For host "nas" with canonical name "nas.example.org" the list is "nas",
// "nas.local", "nas.example.org".
const std::vector<std::string>& machine_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char buf[256] = {};
    std::string host;
    // The buffer is zero-filled and its last byte is withheld from gethostname, so the text is
    // terminated even when a long name is cut.
    if (gethostname(buf, sizeof buf - 1) == 0) host = buf;
    for (const auto& raw : {host, resolve_fqdn(host)}) {
      auto name = normalise_name(raw);
      if (name.empty()) continue;
      auto first_label = name.substr(0, name.find('.'));
      for (const auto& form : {name, first_label + ".local"}) {
        if (!first_label.empty() && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
      }
    }
    return out;
  }();
  return names;
}

// The cheap tests come first, and ALLOWED_HOSTS is parsed only when nothing else matched. A name
// without a dot is accepted because it is no fully qualified public domain name.
bool is_local_name(const std::string& name, const config::Settings& settings) {
  if (name.empty()) return false;
  if (name == "localhost" || name.find('.') == std::string::npos) return true;
  for (auto suffix : LOCAL_SUFFIXES) {
    if (ends_with(name, suffix)) return true;
  }
  const auto& own = machine_names();
  if (std::find(own.begin(), own.end(), name) != own.end()) return true;
  return matches_allowed_hosts(name, settings);
}

// DNS rebinding needs a name whose address can be switched, so a literal IP address in the Host
// header passes. A missing or empty Host also passes.
bool is_allowed_host(const std::string& name, const config::Settings& settings) {
  return name.empty() || is_ip_literal(name) || is_local_name(name, settings);
}

bool is_allowed_origin(const std::string& origin, const std::string& request_host, const config::Settings& settings) {
  if (origin == "null") return false;
  // scheme "://" netloc [path ...]
  auto colon = origin.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(origin[0])) ||
      !std::all_of(origin.begin(), origin.begin() + static_cast<long>(colon), scheme_char)) {
    return false;
  }
  std::string_view rest = std::string_view(origin).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // The host part ends at the first slash, question mark or hash; without one, the npos result
  // makes substr take the rest of the text.
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos)) return false;
  if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::string host = extract_host_name(netloc);
  if (host.empty()) return false;
  // request_host must come from extract_host_name as well. Both sides are then free of port and
  // letter case, so a page on another port of the same host is accepted.
  if (host == request_host) return true;
  if (auto ip = parse_ip(host); ip && (is_loopback(*ip) || is_private(*ip) || is_link_local(*ip))) return true;
  return is_local_name(host, settings);
}

// The Host check applies to every method; the two origin checks follow only for methods that
// change state. Both origin headers are optional, so a client that sends neither, such as a
// command-line tool, passes once its Host is accepted.
std::optional<http::Response> check_host_and_origin(const http::Request& request, const config::Settings& settings,
                                                    GuardState& state) {
  const std::string host_value = latin1_to_utf8(request.headers.get("host").value_or(""));
  const std::string host = extract_host_name(host_value);
  if (!is_allowed_host(host, settings)) {
    log_rejection(state, "Host", host_value);
    return http::detail_response(400, INVALID_HOST_DETAIL);
  }
  if (!is_unsafe_method(request.method)) return std::nullopt;
  if (auto site = request.headers.get("sec-fetch-site")) {
    const std::string value = latin1_to_utf8(*site);
    const std::string v = str::to_lower_ascii(str::trim(value));
    // The values "same-origin" and "none" go on to the Origin check. "same-site" is refused too,
    // because it covers sibling subdomains, which are a different origin.
    if (v == "cross-site" || v == "same-site") {
      log_rejection(state, "Sec-Fetch-Site", value);
      return http::detail_response(403, FOREIGN_ORIGIN_DETAIL);
    }
  }
  if (auto origin_header = request.headers.get("origin")) {
    const std::string origin = str::trim(latin1_to_utf8(*origin_header));
    if (!is_allowed_origin(origin, host, settings)) {
      log_rejection(state, "Origin", origin);
      return http::detail_response(403, FOREIGN_ORIGIN_DETAIL);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Rate limits

void exempt(http::Route& route) { route.rate_limit_exempt = true; }

bool is_exempt(const http::Route& route) { return route.rate_limit_exempt; }

// Passing the state on keeps the Docker warning flag with this GuardState instead of the
// process-wide fallback.
std::optional<http::Response> global_rate_limit(const http::Request& request, GuardState& state) {
  const auto& settings = http::settings_for_request(request);
  if (auto wait = state.limiter.hit(trusted_client_ip(request, settings, &state))) {
    return rate_limited(RATE_LIMIT_DETAIL, *wait);
  }
  return std::nullopt;
}

// Uses its own limiter with 10 hits per window, so these calls can be refused while the client's
// general budget of 200 is far from used up.
std::optional<http::Response> check_network_folder_rate(const http::Request& request, GuardState& state) {
  const auto& settings = http::settings_for_request(request);
  if (auto wait = state.network_folder_limiter.hit(trusted_client_ip(request, settings, &state))) {
    return rate_limited(NETWORK_FOLDER_RATE_DETAIL, *wait);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Security headers and installation

void apply_security_headers(http::Response& response) {
  for (const auto& [name, value] : SECURITY_HEADERS) response.headers.remove(name);
  for (const auto& [name, value] : SECURITY_HEADERS) response.headers.add(name, value);
}

// The hooks capture settings, state and pin by reference, so all three must outlive the server's
// use of them.
void install_request_guards(http::Server& server, const config::Settings& settings, GuardState& state, PinAuth& pin) {
  (void)machine_names();  // resolved once at start rather than inside the first request
  server.host_guard = [&settings, &state](http::Request& request) {
    return check_host_and_origin(request, settings, state);
  };
  server.pin_guard = [&settings, &pin](http::Request& request, const http::Route* route) {
    return pin_check(request, route, settings, pin);
  };
  server.rate_limit = [&state](http::Request& request, const http::Route&) {
    return global_rate_limit(request, state);
  };
  // In native mode this server is the edge for the browser; otherwise the reverse proxy sets the
  // headers (docker) or there is no browser-facing deployment (dev).
  server.response_filter = [&settings](const http::Request&, http::Response& response) {
    if (settings.deployment_mode() == "native") apply_security_headers(response);
  };
}

}  // namespace ordvena::auth
