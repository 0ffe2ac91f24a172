// The guards and the login through the real HTTP server: pipeline order, answers, cookies, headers.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "auth/guards.hpp"
#include "auth/listener.hpp"
#include "auth/pin_auth.hpp"
#include "config/container.hpp"
#include "http/request.hpp"
#include "auth_fixture.hpp"
#include "db/database.hpp"

namespace ordvena::test {
namespace {

using namespace std::chrono_literals;

// Declared ahead of the server in these tests, so the mode holds from the server's construction
// until after its shutdown: locals are destroyed in reverse order.
struct DockerMode {
  explicit DockerMode(bool docker) { auth::override_docker_mode_for_tests(docker); }
  ~DockerMode() { auth::override_docker_mode_for_tests(std::nullopt); }
};

// Fits the constructor's customize parameter directly. The timeout of one minute is where
// Max-Age=60 and the 60 s expiry in the tests come from.
void pin_on(config::Settings& s) {
  s.PIN_ENABLED = true;
  s.PIN_CODE = "4711";
  s.PIN_SESSION_TIMEOUT_MINUTES = 1;
}

// Puts another cookie first, so the server has to find the session by its name and not by its
// position.
HeaderList with_cookie(const std::string& token) { return {{"cookie", "theme=dark; ovd_session=" + token}}; }

TEST(PinHttp, PinOffLeavesEverythingOpen) {
  GuardedServer server;
  EXPECT_EQ(server.get("/api/auth/status").json(),
            (Json{{"pin_enabled", false}, {"authenticated", true}, {"pin_warning", true}}));
  EXPECT_EQ(server.get("/api/ping").status, 200);
  // With the PIN off any text is accepted, and no cookie is set because there is no session to
  // remember.
  auto login = server.login("egal");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.json(), (Json{{"success", true}}));
  EXPECT_EQ(login.header_count("set-cookie"), 0u);
  auto logout = server.request("POST", "/api/auth/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.json(), (Json{{"success", true}}));
}

TEST(PinHttp, SessionGatesTheApiUntilItExpires) {
  GuardedServer server(pin_on);
  auto denied = server.get("/api/ping");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.json(), (Json{{"detail", "Nicht authentifiziert"}}));
  EXPECT_EQ(server.request("POST", "/api/ping", "{}").status, 401);
  // Has the same length as a real token but was never issued, so the form of a token alone does
  // not open the API.
  EXPECT_EQ(server.get("/api/ping", with_cookie("0123456789abcdef0123456789abcdef")).status, 401);
  EXPECT_EQ(server.get("/api/health").status, 200);
  EXPECT_EQ(server.get("/index.html").status, 200) << "the web interface never needs a session";
  EXPECT_EQ(server.get("/api/auth/status").json(),
            (Json{{"pin_enabled", true}, {"authenticated", false}, {"pin_warning", false}}));

  auto bad = server.login("0000");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json(), (Json{{"success", false}, {"detail", "Falscher PIN"}}));
  EXPECT_EQ(bad.header_count("set-cookie"), 0u);

  // In native/dev mode no peer is a proxy: X-Forwarded-Proto does not make the cookie Secure.
  auto ok = server.login("4711", {{"x-forwarded-proto", "https"}});
  // Stops the test here on failure, since everything below needs the cookie of this login.
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (Json{{"success", true}}));
  const auto cookie = ok.header("set-cookie");
  const auto token = cookie_token(ok);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Max-Age=60"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;

  EXPECT_EQ(server.get("/api/ping", with_cookie(token)).status, 200);
  EXPECT_EQ(server.get("/api/auth/status", with_cookie(token)).json()["authenticated"], true);
  // The session began at 0 s with 60 s to live. The request at 59 s passes but does not extend it,
  // as the one at 60 s is refused.
  server.clock().advance(59s);
  EXPECT_EQ(server.get("/api/ping", with_cookie(token)).status, 200);
  server.clock().advance(1s);
  auto expired = server.get("/api/ping", with_cookie(token));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json()["detail"], "Nicht authentifiziert");
  // Routes exempt from the PIN check also answer when the request carries an expired cookie.
  EXPECT_EQ(server.get("/api/health", with_cookie(token)).status, 200);
  EXPECT_EQ(server.get("/api/auth/status", with_cookie(token)).status, 200);
}

TEST(PinHttp, LogoutEndsTheSession) {
  GuardedServer server(pin_on);
  auto token = cookie_token(server.login("4711"));
  auto out = server.request("POST", "/api/auth/logout", "", with_cookie(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json(), (Json{{"success", true}}));
  // rfind with position 0 tests for a prefix. The empty value together with Max-Age=0 makes the
  // browser delete the cookie.
  EXPECT_EQ(out.header("set-cookie").rfind("ovd_session=;", 0), 0u) << out.header("set-cookie");
  EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos);
  // Sends the old token again: the session has ended on the server, not just in the browser.
  EXPECT_EQ(server.get("/api/ping", with_cookie(token)).status, 401);
  EXPECT_EQ(server.request("POST", "/api/auth/logout").status, 200) << "works without a cookie";
}

TEST(PinHttp, InvalidLoginBodiesAre422AndNoFailures) {
  GuardedServer server(pin_on);
  // An empty PIN and one of 65 characters are sent five times each. Five counted failures would
  // lock the client, so the successful login at the end shows that none of these ten was counted.
  for (const std::string& pin : {std::string(), std::string(65, '1')}) {
    for (int i = 0; i < 5; ++i) {
      auto r = server.login(pin);
      ASSERT_EQ(r.status, 422) << r.body;
      const Json answer = r.json();
      // Without an "input" key the answer does not repeat the submitted PIN there.
      for (const auto& entry : answer["detail"]) EXPECT_FALSE(entry.contains("input"));
    }
  }
  auto missing = server.request("POST", "/api/auth/login", R"({"code":"4711"})", {{"content-type", "application/json"}});
  EXPECT_EQ(missing.status, 422);
  // Well-formed but wrong, so this one does count as a failure; a single one is below the limit of
  // five.
  EXPECT_EQ(server.login(std::string(64, '1')).status, 401) << "64 characters are valid";
  EXPECT_EQ(server.login("4711").status, 200) << "the 422 answers did not lock the client";
}

TEST(PinHttp, OversizedLoginBodyIsRefusedBeforeTheHandler) {
  GuardedServer server(pin_on);
  // The body is 5000 blanks, which is not valid JSON either. Getting 413 and not 422 shows that
  // the size is checked before the content.
  auto r = server.request("POST", "/api/auth/login", std::string(5000, ' '), {{"content-type", "application/json"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json(), (Json{{"detail", "Anfrage zu gro\u00df."}}));
}

TEST(PinHttp, NativeModeKeysLockoutsOnThePeerNotOnXRealIp) {
  DockerMode mode(false);
  GuardedServer server(pin_on);
  // Each attempt claims a different address, yet they add up, because all of them come from the
  // peer 127.0.0.1. The fifth wrong PIN still gets 401; the lock shows on the next request, even
  // though its PIN is correct.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.login("0000", {{"x-real-ip", "192.168.1." + std::to_string(i + 10)}}).status, 401);
  }
  auto locked = server.login("4711", {{"x-real-ip", "192.168.1.99"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json(), (Json{{"success", false}, {"detail", "Zu viele Fehlversuche. Bitte 30s warten."}}));
  // Moves only the manual clock, so the 30 s lock runs out without any real waiting.
  server.clock().advance(30s);
  EXPECT_EQ(server.login("4711").status, 200);
}

// Reads the table over its own SQLite connection to the same file, so the result is what the
// server really stored and not what it holds in memory.
std::vector<std::pair<std::string, std::string>> notifications(const std::string& db_path) {
  SQLite::Database db(db_path);
  SQLite::Statement q(db, "SELECT type, title, message FROM notifications");
  std::vector<std::pair<std::string, std::string>> out;
  while (q.executeStep()) {
    EXPECT_EQ(q.getColumn(0).getString(), "SYSTEM");
    out.emplace_back(q.getColumn(1).getString(), q.getColumn(2).getString());
  }
  return out;
}

TEST(PinHttp, NetworkLockoutBehindTheProxyNotifiesOnce) {
  DockerMode mode(true);
  CapturedLog log;
  GuardedServer server([](config::Settings& s) {
    pin_on(s);
    s.TRUSTED_PROXIES = "127.0.0.0/8";  // the test client stands in for the reverse proxy
  });
  // Thirty addresses fail once each, so none reaches the limit of five for a single client and
  // only the total for the whole network grows. The thirtieth failure still gets 401 and sets the
  // lock.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(server.login("0000", {{"x-real-ip", "192.168.2." + std::to_string(i + 1)}}).status, 401);
  }
  // An address that has never failed, with the correct PIN, is refused as well: the lock covers
  // the network. The clock has not moved, so the full 3600 s remain.
  auto lan = server.login("4711", {{"x-real-ip", "192.168.2.200"}});
  EXPECT_EQ(lan.status, 429);
  EXPECT_EQ(lan.json()["detail"],
            "Zu viele Fehlversuche im Netzwerk. Die Anmeldung ist vor\u00fcbergehend gesperrt. Bitte 3600s warten.");
  auto local = server.login("4711", {{"x-real-ip", "127.0.0.1"}, {"x-forwarded-proto", "https"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_NE(local.header("set-cookie").find("; Secure"), std::string::npos) << "HTTPS at the trusted proxy";
  auto plain = server.login("4711", {{"x-real-ip", "::1"}, {"x-forwarded-proto", "http"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("set-cookie").find("Secure"), std::string::npos);

  // The refused login after the lock adds no second notification.
  auto rows = notifications(server.db_path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "Viele falsche PIN-Eingaben");
  EXPECT_EQ(rows[0].second,
            "Innerhalb einer Stunde wurde 30-mal ein falscher PIN eingegeben. Die Anmeldung von anderen Ger\u00e4ten "
            "ist vor\u00fcbergehend gesperrt. Falls Sie das nicht waren, versucht m\u00f6glicherweise jemand in Ihrem "
            "Netzwerk, den PIN zu erraten \u2014 \u00e4ndern Sie den PIN und pr\u00fcfen Sie die Ger\u00e4te im WLAN.");
  EXPECT_EQ(log.count("PIN-Anmeldung global gesperrt: 30 Fehlversuche innerhalb von 3600s (alle Geraete) \u2014 "
                      "moeglicher Brute-Force-Angriff im Netzwerk"),
            1u);
}

// The Secure flag follows this connection: the listener it came in on, or a trusted proxy's
// X-Forwarded-Proto. The container mode comes from the settings as at a real start (its marker files),
// not from a test switch; certificate files that merely exist change nothing on a plain listener.
TEST(PinHttp, SecureCookieFollowsTheConnectionAndTheTrustedProxy) {
  TempDir files;
  const std::string marker = files.write("dockerenv", "").string();
  // This file is never written, so a server given this path finds no marker and does not run in
  // container mode.
  const std::string missing = (files.path() / "keine-markierung").string();
  const std::string cert = files.write("cert.pem", "x").string();
  const std::string key = files.write("key.pem", "x").string();
  struct Case {
    std::string what;
    std::string marker;
    std::string proxies;
    HeaderList headers;
    bool secure;
  };
  for (const auto& c : std::vector<Case>{
           {"plain listener, certificate files on disk", missing, "", {}, false},
           {"container, trusted proxy says https", marker, "127.0.0.0/8", {{"x-forwarded-proto", "https"}}, true},
           {"container, trusted proxy says http", marker, "127.0.0.0/8", {{"x-forwarded-proto", "http"}}, false},
           {"container, peer not a trusted proxy", marker, "10.0.0.0/8", {{"x-forwarded-proto", "https"}}, false},
           {"not a container: no peer is a proxy", missing, "127.0.0.0/8", {{"x-forwarded-proto", "https"}}, false},
       }) {
    // Declared before the server in the loop body, so the marker list is in place while the
    // settings are evaluated and is cleared only after that round's server is gone.
    struct Markers {
      explicit Markers(const std::string& file) { config::set_container_marker_files_for_tests({file}); }
      ~Markers() { config::set_container_marker_files_for_tests({}); }
    } markers(c.marker);
    GuardedServer server([&](config::Settings& s) {
      pin_on(s);
      s.TRUSTED_PROXIES = c.proxies;
      s.SERVER_SSL_CERTFILE = cert;
      s.SERVER_SSL_KEYFILE = key;
    });
    // Checks that the marker took effect; otherwise a wrong mode could look like a fault in the
    // cookie rule.
    EXPECT_EQ(server.settings().deployment_mode(), c.marker == marker ? "docker" : "dev") << c.what;
    auto login = server.login("4711", c.headers);
    ASSERT_EQ(login.status, 200) << c.what;
    EXPECT_EQ(login.header("set-cookie").find("; Secure") != std::string::npos, c.secure) << c.what;
    // The cookie that deletes the session follows the same rule as the one that created it. No
    // session is sent, since logout answers without one.
    auto logout = server.request("POST", "/api/auth/logout", "", c.headers);
    EXPECT_EQ(logout.header("set-cookie").find("; Secure") != std::string::npos, c.secure) << c.what;
  }
  // The listener's own scheme: every request on a TLS listener is https.
  http::Request plain;
  // Carries no forwarded header, so only the listener flag can change the answer below.
  plain.peer_ip = "192.168.1.20";
  EXPECT_FALSE(auth::request_is_https(plain, config::Settings{}));
  auth::set_listener_tls(true);
  EXPECT_TRUE(auth::request_is_https(plain, config::Settings{}));
  // The flag outlives this test, so it is set back for those that follow. The checks above are
  // EXPECT and not ASSERT, so a failure there does not skip this line.
  auth::set_listener_tls(false);
}

TEST(PinHttp, BrokenNotificationStoreDoesNotChangeTheAnswer) {
  DockerMode mode(true);
  CapturedLog log;
  GuardedServer server([](config::Settings& s) {
    pin_on(s);
    s.TRUSTED_PROXIES = "127.0.0.0/8";
  });
  {
    // The server has already migrated the file, so the table exists and can be dropped. The block
    // closes this connection again before the logins start.
    SQLite::Database db(server.db_path(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE notifications");
  }
  int last = 0;
  // last ends up with the status of the thirtieth attempt, the one that sets the lock and tries to
  // store the notification. It must be the usual 401 and not a server error.
  for (int i = 0; i < 30; ++i) last = server.login("0000", {{"x-real-ip", "10.3.0." + std::to_string(i + 1)}}).status;
  EXPECT_EQ(last, 401);
  EXPECT_EQ(log.count("Benachrichtigung ueber globale PIN-Sperre fehlgeschlagen"), 1u);
  // The lock holds although the notification could not be stored.
  EXPECT_EQ(server.login("4711", {{"x-real-ip", "10.3.0.99"}}).status, 429);
}

TEST(HostGuardHttp, RejectsForeignHostsAndCrossSiteWrites) {
  CapturedLog log;
  GuardedServer server(pin_on);
  auto host = server.get("/api/ping", {{"host", "shop.example"}});
  EXPECT_EQ(host.status, 400) << "the host guard runs before the PIN check";
  EXPECT_EQ(host.json(), (Json{{"detail", "Ung\u00fcltiger Host-Header."}}));
  EXPECT_EQ(host.header("content-type"), "application/json");
  (void)server.get("/api/ping", {{"host", "shop.example"}});
  // Two requests with the same foreign host leave a single log line.
  EXPECT_EQ(log.count("Request mit nicht erlaubtem Host-Header 'shop.example' abgelehnt (DNS-Rebinding-/CSRF-Schutz). "
                      "Eigene Domain? -> ALLOWED_HOSTS setzen."),
            1u);
  EXPECT_EQ(server.get("/api/health", {{"host", "[fe80::1]:8080"}}).status, 200);
  EXPECT_EQ(server.get("/api/health", {{"host", ""}}).status, 200) << "a missing Host header is allowed";

  // Uses a wrong PIN so that the status shows how far a request came: 403 means a guard stopped
  // it, 401 means it reached the login. Only three of the posts below get that far, fewer than the
  // five failures that would lock the client and turn the answer into 429.
  const std::string body = R"({"pin":"0000"})";
  // Every post goes to the host nas.lan, against which the origins below are compared.
  auto post = [&](const HeaderList& extra) {
    HeaderList h{{"content-type", "application/json"}, {"host", "nas.lan"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return server.request("POST", "/api/auth/login", body, h);
  };
  auto null_origin = post({{"origin", "null"}});
  EXPECT_EQ(null_origin.status, 403);
  EXPECT_EQ(null_origin.json(), (Json{{"detail", "Anfrage von fremder Herkunft abgelehnt."}}));
  EXPECT_EQ(server.get("/api/health", {{"origin", "null"}, {"sec-fetch-site", "cross-site"}}).status, 200)
      << "safe methods are not checked";
  // The origin matches the host, so the refusal comes from Sec-Fetch-Site alone. Its value is
  // trimmed and compared without regard to case, while the log line checked below keeps the
  // original case.
  EXPECT_EQ(post({{"sec-fetch-site", " Same-Site "}, {"origin", "http://nas.lan"}}).status, 403);
  EXPECT_EQ(post({{"sec-fetch-site", "cross-site"}}).status, 403);
  // The port in the origin does not matter: nas.lan:8080 counts as the same host as nas.lan.
  EXPECT_EQ(post({{"sec-fetch-site", "same-origin"}, {"origin", "http://nas.lan:8080"}}).status, 401);
  EXPECT_EQ(post({{"sec-fetch-site", "none"}}).status, 401);
  EXPECT_EQ(post({{"origin", "http://10.0.0.5:3000"}}).status, 401) << "private IP origin passes";
  EXPECT_EQ(post({{"origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(log.count("Request mit nicht erlaubtem Origin-Header 'null'"), 1u);
  EXPECT_EQ(log.count("Request mit nicht erlaubtem Sec-Fetch-Site-Header 'Same-Site'"), 1u);
}

TEST(HostGuardHttp, AllowedHostsAcceptsOwnDomains) {
  GuardedServer server([](config::Settings& s) { s.ALLOWED_HOSTS = "*.example.org, dms.example"; });
  EXPECT_EQ(server.get("/api/ping", {{"host", "docs.example.org"}}).status, 200);
  // Lower case, without the port and the trailing dot, this becomes dms.example and matches the
  // second entry.
  EXPECT_EQ(server.get("/api/ping", {{"host", "DMS.example.:443"}}).status, 200);
  // The wildcard needs a label in front, and a name with a dot is not local by itself, so the bare
  // domain is refused.
  EXPECT_EQ(server.get("/api/ping", {{"host", "example.org"}}).status, 400);
}

TEST(RateLimitHttp, TwoHundredPerMinutePerClient) {
  GuardedServer server;
  // The manual clock stands still, so all 200 requests fall on the same instant. That is why the
  // refusal names the full window of 60 s as the waiting time.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(server.get("/api/ping").status, 200) << i;
  // A different route from the one that used up the limit: the count belongs to the client, not to
  // the path.
  auto limited = server.get("/api/auth/status");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json(), (Json{{"detail", "Zu viele Anfragen. Bitte kurz warten und erneut versuchen."}}));
  EXPECT_EQ(limited.header("retry-after"), "60");
  EXPECT_EQ(server.get("/api/health").status, 200) << "the health endpoint is exempt";
  EXPECT_EQ(server.get("/api/nothing-here").status, 404) << "unrouted paths are not limited";
  // Exactly 60 s is enough to free the slots; the window does not include its far end.
  server.clock().advance(60s);
  EXPECT_EQ(server.get("/api/ping").status, 200);
}

TEST(RateLimitHttp, NetworkFolderTestsHaveTheirOwnLimit) {
  GuardedServer server;
  http::Request req;
  req.peer_ip = "192.168.1.5";
  req.app = &server.app();
  std::vector<int> statuses;
  std::string retry_after;
  // Calls the check directly, without a route, but on the loop thread, where the server uses the
  // same guard state.
  server.on_loop([&] {
    for (int i = 0; i < 11; ++i) {
      auto r = auth::check_network_folder_rate(req, server.guards());
      // An empty result means the test may go ahead and is recorded as 0. The eleven calls
      // therefore give ten zeros and one 429 at the end.
      statuses.push_back(r ? r->status : 0);
      if (r) {
        retry_after = r->headers.get("retry-after").value_or("");
        EXPECT_EQ(Json::parse(r->body)["detail"],
                  "Zu viele Verbindungstests. Bitte eine Minute warten und erneut versuchen.");
      }
    }
  });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 10);
  EXPECT_EQ(statuses.back(), 429);
  EXPECT_EQ(retry_after, "60");
  EXPECT_EQ(server.get("/api/ping").status, 200) << "the global limit is separate";
}

TEST(SecurityHeadersHttp, NativeModeOnly) {
  TempDir frontend;
  // The existing folder in FRONTEND_DIST_DIR is the one setting in which this server differs from
  // the second one below, and it selects native mode.
  GuardedServer native([&](config::Settings& s) { s.FRONTEND_DIST_DIR = frontend.path().string(); });
  auto framed = native.get("/api/framed");
  // The handler has already set DENY. A count of one and the value SAMEORIGIN together show that
  // the header was replaced and not added a second time.
  EXPECT_EQ(framed.header_count("x-frame-options"), 1u);
  EXPECT_EQ(framed.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(framed.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(framed.header("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_NE(framed.header("content-security-policy").find("object-src 'none'"), std::string::npos);
  // The host guard answers this one with 400 before any handler runs.
  EXPECT_EQ(native.get("/api/ping", {{"host", "shop.example"}}).header("x-frame-options"), "SAMEORIGIN")
      << "early answers carry the headers too";

  GuardedServer other;  // docker or dev mode, depending on the machine
  // Stops here in native mode, because the two checks below hold only outside it.
  ASSERT_NE(other.settings().deployment_mode(), "native");
  auto plain = other.get("/api/framed");
  // Outside native mode the handler's own value reaches the client unchanged.
  EXPECT_EQ(plain.header("x-frame-options"), "DENY");
  EXPECT_EQ(plain.header_count("content-security-policy"), 0u);
}

}  // namespace
}  // namespace ordvena::test
