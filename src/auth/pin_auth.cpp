/*
 * Decides PIN logins, keeps the resulting sessions, and handles the cookie that carries a session
 * token. A login attempt passes the client's own lockout, then the limit shared by every client,
 * and only then has its PIN compared. A wrong PIN feeds both the per-client table and the shared
 * failure queue. A right one yields a token, which later requests bring back in their cookie and
 * pin_check looks up. Deadlines use the wall clock, while the pace of cleanup uses the monotonic
 * one.
 */
#include "auth/pin_auth.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "auth/guards.hpp"
#include "auth/ip.hpp"
#include "auth/listener.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "http/router.hpp"
#include "http/errors.hpp"

namespace ordvena::auth {

namespace {

using std::chrono::seconds;

auto log() { return logging::get("ordvena.auth"); }

// Compares without an early exit, so the time taken does not reveal how many leading bytes match.
bool constant_time_equals(std::string_view a, std::string_view b) {
  // The loop runs over the longer input and pads the shorter with zeros, so neither string is read
  // past its end.
  const std::size_t n = std::max(a.size(), b.size());
  // A length difference is recorded up front, because padding alone would make "12" equal to "12"
  // followed by a zero byte.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_session_token() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success. Any other result throws, so a token is never built from
  // an unfilled buffer.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("Zufallsquelle nicht verfuegbar");
  // The version goes into the high half of byte 6 (0xAB becomes 0x4B) and the variant into the top
  // two bits of byte 8 (0xFF becomes 0xBF). The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// Rounds down, so 29.9 s is reported as 29 and anything under a second as 0.
long long whole_seconds(WallTime::duration d) { return std::chrono::floor<seconds>(d).count(); }

// 30 s at the fifth failure, doubled with each further one, at most `cap`.
long long lockout_seconds(int count, long long cap) {
  // Callers must pass a count of at least MAX_LOGIN_ATTEMPTS, since a negative shift is undefined.
  // Count 5 gives 30 s, 6 gives 60 s, 11 gives 1920 s, and 12 would give 3840 s but is held to a
  // cap of 3600.
  const int exponent = count - MAX_LOGIN_ATTEMPTS;
  // Stops the shift from overflowing for very large counts. At exponent 19 the value is already
  // far above both caps, so the result does not change.
  if (exponent >= 20) return cap;
  return std::min(LOCKOUT_SECONDS << exponent, cap);
}

Json failure_body(const std::string& detail) {
  Json body = Json::object();
  body["success"] = false;
  body["detail"] = detail;
  return body;
}

Json success_body() {
  Json body = Json::object();
  body["success"] = true;
  return body;
}

}  // namespace

std::string lockout_notification_message() {
  return "Innerhalb einer Stunde wurde " + std::to_string(GLOBAL_MAX_FAILURES) +
         "-mal ein falscher PIN eingegeben. Die Anmeldung von anderen Ger\u00e4ten ist vor\u00fcbergehend "
         "gesperrt. Falls Sie das nicht waren, versucht m\u00f6glicherweise jemand in Ihrem Netzwerk, den PIN zu "
         "erraten \u2014 \u00e4ndern Sie den PIN und pr\u00fcfen Sie die Ger\u00e4te im WLAN.";
}

// Only a reference is kept, so the clock must outlive this object.
PinAuth::PinAuth(Clock& clock) : clock_(clock) {}

// The end time itself no longer counts as locked, and an entry without an end time is not locked
// at all.
bool PinAuth::is_locked(const FailureEntry& e, WallTime now) const { return e.lockout_end && now < *e.lockout_end; }

// Hands out a copy, so a caller cannot change the stored entry.
std::optional<FailureEntry> PinAuth::failure(const std::string& client_ip) const {
  auto it = failures_.find(client_ip);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Failures are appended in time order, so the oldest sit at the front and pruning can stop at the
// first recent one. Trimming to the newest GLOBAL_MAX_FAILURES makes the front the entry whose
// expiry ends the lockout.
void PinAuth::prune_global(WallTime now) {
  const auto horizon = now - seconds(GLOBAL_FAILURE_WINDOW_SECONDS);
  while (!global_failures_.empty() && global_failures_.front() <= horizon) global_failures_.pop_front();
  while (global_failures_.size() > GLOBAL_MAX_FAILURES) global_failures_.pop_front();
  // Falling below the limit ends the episode and lets report_episode speak again for the next one.
  if (global_failures_.size() < GLOBAL_MAX_FAILURES) notified_ = false;
}

bool PinAuth::report_episode() {
  // The flag limits an episode to one log line and one notification, however many attempts arrive
  // while it lasts.
  if (notified_) return false;
  notified_ = true;
  log()->warn(
      "PIN-Anmeldung global gesperrt: {} Fehlversuche innerhalb von {}s (alle Geraete) \u2014 moeglicher "
      "Brute-Force-Angriff im Netzwerk",
      GLOBAL_MAX_FAILURES, GLOBAL_FAILURE_WINDOW_SECONDS);
  return true;
}

bool PinAuth::make_room(const std::string& client_ip, WallTime now) {
  // A client already in the table needs no new slot, because its entry is overwritten.
  if (failures_.count(client_ip) > 0 || failures_.size() < MAX_TRACKED_CLIENTS) return true;
  // Evict the unlocked entry seen longest ago; the map order makes the smaller address win ties.
  auto victim = failures_.end();
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (is_locked(it->second, now)) continue;
    if (victim == failures_.end() || it->second.last_seen < victim->second.last_seen) victim = it;
  }
  // Locked entries are not evicted, since dropping one would lift that client's lockout early.
  if (victim == failures_.end()) return false;
  failures_.erase(victim);
  return true;
}

void PinAuth::cleanup(bool force) {
  const auto mono = clock_.monotonic();
  // The monotonic clock measures the interval, so a change of the system time can neither stall
  // the cleanup nor make it run too often.
  if (!force && last_cleanup_ && mono - *last_cleanup_ < seconds(CLEANUP_INTERVAL_SECONDS)) return;
  last_cleanup_ = mono;
  const WallTime now = clock_.now();
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second <= now; });
  for (auto it = failures_.begin(); it != failures_.end();) {
    FailureEntry& e = it->second;
    if (is_locked(e, now)) {
      ++it;
      continue;
    }
    // Forgiveness counts from the end of the lockout, not from the failure. With a failure at
    // 10:00 and a lockout until 10:30, the day starts at 10:30.
    const WallTime idle_start = e.lockout_end ? std::max(e.last_seen, *e.lockout_end) : e.last_seen;
    if (now - idle_start >= seconds(ATTEMPT_FORGIVE_SECONDS)) {
      it = failures_.erase(it);
      continue;
    }
    if (e.lockout_end) {
      // The count stays, so the next failure brings the next longer lockout.
      e.lockout_end.reset();
      // Keeps that starting point once the end time is gone; otherwise the next cleanup would
      // count from the earlier failure.
      e.last_seen = idle_start;
    }
    ++it;
  }
}

std::string PinAuth::create_session(int timeout_minutes) {
  std::string token = new_session_token();
  // The expiry is fixed here and checking a session does not extend it.
  sessions_[token] = clock_.now() + std::chrono::minutes(timeout_minutes);
  return token;
}

void PinAuth::remove_session(const std::string& token) { sessions_.erase(token); }

bool PinAuth::is_session_valid(const std::string& token) {
  if (token.empty()) return false;
  cleanup(false);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  // The unforced cleanup may have been skipped, so an expired session can still be in the map and
  // is checked again.
  if (it->second <= clock_.now()) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

LoginResult PinAuth::login(const std::string& pin, const std::string& client_ip, const config::Settings& settings) {
  LoginResult result;
  if (!settings.PIN_ENABLED) {
    result.body = success_body();
    return result;
  }
  // Forced, so that lockouts which have just ended and counts old enough to be forgiven are
  // settled before the entry is read.
  cleanup(true);
  const WallTime now = clock_.now();

  auto existing = failures_.find(client_ip);
  const int previous = existing == failures_.end() ? 0 : existing->second.count;
  // A locked client is turned away before its PIN is compared. The attempt is not counted, so it
  // neither prolongs the lockout nor fills the shared window.
  if (existing != failures_.end() && is_locked(existing->second, now)) {
    result.status = 429;
    result.body = failure_body("Zu viele Fehlversuche. Bitte " +
                               std::to_string(whole_seconds(*existing->second.lockout_end - now)) + "s warten.");
    return result;
  }

  prune_global(now);
  if (global_failures_.size() >= GLOBAL_MAX_FAILURES) {
    // The lockout ends when the oldest counted failure leaves the window. If that failure was at
    // 10:00:00 and it is now 10:59:10, the wait is 50 s.
    const WallTime unlock = global_failures_.front() + seconds(GLOBAL_FAILURE_WINDOW_SECONDS);
    const long long wait = std::max(1LL, whole_seconds(unlock - now));
    result.notify_lockout = report_episode();
    // An address that cannot be parsed is treated like a remote one and refused.
    auto ip = parse_ip(client_ip);
    // The machine itself may still log in, so the owner can never be locked out of the console.
    if (!(ip && is_loopback(*ip))) {
      result.status = 429;
      result.body = failure_body(
          "Zu viele Fehlversuche im Netzwerk. Die Anmeldung ist vor\u00fcbergehend gesperrt. Bitte " +
          std::to_string(wait) + "s warten.");
      return result;
    }
  }

  if (constant_time_equals(pin, settings.PIN_CODE)) {
    // Success clears this client's own failures only; the shared window keeps its entries.
    failures_.erase(client_ip);
    result.token = create_session(settings.PIN_SESSION_TIMEOUT_MINUTES);
    result.body = success_body();
    return result;
  }

  const int count = previous + 1;
  std::optional<WallTime> lockout_end;
  if (count >= MAX_LOGIN_ATTEMPTS) {
    // The gateway cap is reached at the sixth failure: 30 s, then 60 s from there on.
    const long long cap =
        looks_like_nat_gateway(client_ip, settings) ? SHARED_KEY_MAX_LOCKOUT_SECONDS : MAX_LOCKOUT_SECONDS;
    lockout_end = now + seconds(lockout_seconds(count, cap));
  }
  // Room is made before the insert so the table stays within MAX_TRACKED_CLIENTS. A failure that
  // finds no slot still enters the shared window below.
  const bool stored = make_room(client_ip, now);
  if (stored) failures_[client_ip] = FailureEntry{count, lockout_end, now};
  global_failures_.push_back(now);
  prune_global(now);

  if (!stored) {
    log()->warn("PIN-Login: Fehlversuchs-Tabelle voll ({} gesperrte Adressen)", failures_.size());
    result.status = 429;
    result.body = failure_body(TABLE_FULL_DETAIL);
    return result;
  }
  // The failure that fills the window starts the episode but is still answered with 401; the
  // refusal begins with the next attempt.
  if (global_failures_.size() >= GLOBAL_MAX_FAILURES && report_episode()) result.notify_lockout = true;
  result.status = 401;
  result.body = failure_body(WRONG_PIN_DETAIL);
  return result;
}

std::optional<std::string> session_cookie(const http::Request& request) {
  std::optional<std::string> found;
  for (const auto& [name, value] : request.headers.items) {
    if (!str::iequals_ascii(name, "cookie")) continue;
    for (const auto& piece : str::split(value, ';')) {
      auto pair = str::trim(piece);
      auto eq = pair.find('=');
      // Header names are compared without case, the cookie name exactly.
      if (eq == std::string::npos || str::trim(pair.substr(0, eq)) != SESSION_COOKIE) continue;
      auto v = str::trim(pair.substr(eq + 1));
      // The length check keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      found = v;  // the last one wins, as in common cookie parsers
    }
  }
  return found;
}

namespace {
std::atomic<bool> g_listener_tls{false};
}  // namespace

void set_listener_tls(bool tls) noexcept { g_listener_tls = tls; }
bool listener_tls() noexcept { return g_listener_tls; }

bool request_is_https(const http::Request& request, const config::Settings& settings) {
  // This connection's own scheme: the listener it arrived on, not whether certificate files exist now.
  if (listener_tls()) return true;
  // The forwarded scheme counts only when the direct peer is a trusted proxy, because any client
  // can send that header. The value must be exactly "https".
  const std::string peer = request.peer_ip.empty() ? std::string("unknown") : request.peer_ip;
  if (!is_trusted_proxy(peer, settings)) return false;
  auto proto = request.headers.get("x-forwarded-proto");
  return proto && *proto == "https";
}

std::string session_cookie_header(const std::string& token, int timeout_minutes, bool secure) {
  // Minutes are widened before the multiplication, so large values do not overflow int. A timeout
  // of 30 gives Max-Age=1800.
  std::string out = std::string(SESSION_COOKIE) + "=" + token + "; HttpOnly; Max-Age=" +
                    std::to_string(static_cast<long long>(timeout_minutes) * 60) + "; Path=/; SameSite=Strict";
  if (secure) out += "; Secure";
  return out;
}

std::string clear_cookie_header(bool secure) {
  // Name and path must match those in session_cookie_header, otherwise the browser keeps the old
  // cookie beside this one.
  std::string out = std::string(SESSION_COOKIE) +
                    "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=Strict";
  if (secure) out += "; Secure";
  return out;
}

std::optional<http::Response> pin_check(const http::Request& request, const http::Route* route,
                                        const config::Settings& settings, PinAuth& pin) {
  // An empty result lets the request continue. A null route is not exempt, so without a session an
  // unknown path also gets 401.
  if (!settings.PIN_ENABLED) return std::nullopt;
  if (route && route->pin_exempt) return std::nullopt;
  const auto token = session_cookie(request);
  if (token && pin.is_session_valid(*token)) return std::nullopt;
  return http::detail_response(401, NOT_AUTHENTICATED_DETAIL);
}

}  // namespace ordvena::auth
