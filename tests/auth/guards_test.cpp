// Host/origin rules, the client-IP rule, the moving-window limiter and the security headers.
#include <gtest/gtest.h>

#include "auth/guards.hpp"
#include "auth/ip.hpp"
#include "auth_fixture.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::auth {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::GuardedServer;

// Restores the real deployment-mode rule after a test that pins it.
struct DockerMode {
  // The override is cleared at the end, not put back to an earlier value, so two of these must not
  // overlap.
  explicit DockerMode(bool docker) { override_docker_mode_for_tests(docker); }
  ~DockerMode() { override_docker_mode_for_tests(std::nullopt); }
};

TEST(HostName, Extraction) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"192.168.178.20:8080", "192.168.178.20"},
      {"[fe80::1]:8080", "fe80::1"},
      {"fe80::1", "fe80::1"},  // more than one colon: no port is cut off
      {" NAS.Fritz.Box. ", "nas.fritz.box"},
      {"localhost:8080", "localhost"},
      {"[::1", "[::1"},  // no closing bracket: the whole value
      {"", ""},
  };
  // The result is trimmed, in lower case and without a trailing dot or brackets, so that later
  // comparisons can be plain ones.
  for (const auto& [value, expected] : cases) EXPECT_EQ(extract_host_name(value), expected) << value;
}

TEST(HostName, AllowedHostsTable) {
  config::Settings plain;
  struct Case {
    std::string host;
    std::string allowed_hosts;
    bool allowed;
  };
  // Names without a dot, IP addresses and an empty host pass with no setting. Entries in the list
  // are trimmed and compared without regard to case or a trailing dot, and a list of blanks allows
  // nothing. "*.example.org" covers a.example.org but not example.org itself.
  const std::vector<Case> cases{
      {"192.168.178.20:8080", "", true},
      {"[fe80::1]:8080", "", true},
      {"fe80::1", "", true},
      {"nas", "", true},
      {"nas.fritz.box.", "", true},
      {"localhost:8080", "", true},
      {"printer.home.arpa", "", true},
      {"", "", true},
      {"shop.example", "", false},
      {"shop.example", " Shop.Example. , other.org", true},
      {"shop.example", "*.example", true},
      {"example", "*.example", true},  // no dot: a local name anyway
      {"example.org", "*.example.org", false},
      {"a.example.org", "*.example.org", true},
      {"shop.example", "*", true},
      {"shop.example", " , ", false},
  };
  for (const auto& c : cases) {
    config::Settings s = plain;
    s.ALLOWED_HOSTS = c.allowed_hosts;
    EXPECT_EQ(is_allowed_host(extract_host_name(c.host), s), c.allowed) << c.host << " / " << c.allowed_hosts;
  }
}

TEST(HostName, MachineNamesAreLocal) {
  config::Settings s;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(machine_names().empty());
  for (const auto& name : machine_names()) {
    EXPECT_TRUE(is_local_name(name, s)) << name;
    // Machine names must already be in the form extract_host_name produces, or they would not
    // match a name taken from a request.
    EXPECT_EQ(name, extract_host_name(name));
  }
}

TEST(Origin, Table) {
  config::Settings s;
  struct Case {
    std::string origin;
    std::string request_host;
    bool allowed;
  };
  // Scheme and port play no part in the comparison, and user information before the @ is dropped.
  // A private or loopback address passes whatever the request host is, while a public one has to
  // equal it. The last row shows that two empty hosts do not count as equal.
  const std::vector<Case> cases{
      {"null", "nas.lan", false},
      {"", "nas.lan", false},
      {"nas.lan", "nas.lan", false},  // no scheme and authority
      {"http://10.0.0.5:3000", "nas.lan", true},
      {"http://[fe80::1]:3000", "nas.lan", true},
      {"http://127.0.0.1", "nas.lan", true},
      {"http://8.8.8.8", "nas.lan", false},
      {"http://8.8.8.8", "8.8.8.8", true},  // same host as the request
      {"https://shop.example", "nas.lan", false},
      {"https://shop.example", "shop.example", true},
      {"https://user@nas.fritz.box:8443", "192.168.1.2", true},
      {"https://diskstation", "192.168.1.2", true},
      {"http://[fe80::1", "nas.lan", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin, c.request_host, s), c.allowed) << c.origin;
}

TEST(IpRules, Classification) {
  // Dereferences the result unchecked, so it is only for text that parses; the invalid texts below
  // use has_value instead.
  auto ip = [](const char* t) { return *parse_ip(t); };
  EXPECT_TRUE(is_loopback(ip("127.0.0.1")));
  EXPECT_TRUE(is_loopback(ip("::1")));
  EXPECT_FALSE(is_loopback(ip("10.0.0.1")));
  EXPECT_TRUE(is_private(ip("192.168.1.1")));
  EXPECT_TRUE(is_private(ip("172.31.0.1")));
  EXPECT_TRUE(is_private(ip("fd00::1")));
  EXPECT_FALSE(is_private(ip("172.32.0.1")));
  EXPECT_FALSE(is_private(ip("2a00:1450::1")));
  EXPECT_TRUE(is_link_local(ip("169.254.3.4")));
  EXPECT_TRUE(is_link_local(ip("fe80::1%eth0")));
  EXPECT_FALSE(parse_ip("01.2.3.4").has_value());
  EXPECT_FALSE(parse_ip("1.2.3").has_value());
  EXPECT_FALSE(parse_ip("nas").has_value());
  // One canonical spelling per address: lower case, with the zeros shortened.
  EXPECT_EQ(to_text(ip("2001:DB8:0:0::1")), "2001:db8::1");
}

// Builds the request by hand, without a socket, so the peer address can be chosen freely. An empty
// real_ip leaves the header out, whereas blanks still send one.
http::Request request_from(const std::string& peer, const std::string& real_ip = {}) {
  http::Request r;
  r.method = "GET";
  r.path = "/api/ping";
  r.peer_ip = peer;
  if (!real_ip.empty()) r.headers.add("X-Real-IP", real_ip);
  return r;
}

TEST(ClientIp, NativeAndDevModesIgnoreXRealIp) {
  DockerMode mode(false);
  config::Settings s;
  // Matches every IPv4 peer, so if the header is still ignored, the deployment mode is the reason
  // and not the proxy list.
  s.TRUSTED_PROXIES = "0.0.0.0/0";
  EXPECT_EQ(trusted_client_ip(request_from("172.18.0.2", "192.168.1.50"), s), "172.18.0.2");
  EXPECT_FALSE(is_trusted_proxy("172.18.0.2", s));
  EXPECT_EQ(trusted_client_ip(request_from(""), s), "unknown");
}

TEST(ClientIp, DockerModeBelievesOnlyTrustedProxies) {
  DockerMode mode(true);
  config::Settings s;  // TRUSTED_PROXIES 172.16.0.0/12
  CapturedLog log;
  EXPECT_EQ(trusted_client_ip(request_from("172.18.0.2", " 192.168.1.50 "), s), "192.168.1.50");
  EXPECT_EQ(trusted_client_ip(request_from("172.18.0.2", "2001:DB8::0:1"), s), "2001:db8::1");
  EXPECT_EQ(trusted_client_ip(request_from("172.18.0.2", "   "), s), "172.18.0.2");
  // A LAN client cannot choose its own key.
  EXPECT_EQ(trusted_client_ip(request_from("192.168.1.7", "10.9.9.9"), s), "192.168.1.7");
  EXPECT_EQ(trusted_client_ip(request_from("172.18.0.2", "not-an-ip"), s), "172.18.0.2");
  EXPECT_EQ(log.count("Ungueltige X-Real-IP 'not-an-ip' vom Proxy 172.18.0.2 ignoriert"), 1u);
}

TEST(ClientIp, GatewayAddressesWarnOncePerApplication) {
  DockerMode mode(true);
  GuardedServer server;
  config::Settings s;
  // Created after the server, so lines logged while it was being built are not counted.
  CapturedLog log;
  // The guard state remembers that the warning was given, and it is used on the loop thread, as it
  // is for real requests. Three gateway addresses pass through, but only the first is named in the
  // log; each is still returned as the client address.
  server.on_loop([&] {
    for (const char* real : {"192.168.65.1", "172.17.0.1", "192.168.65.3"}) {
      auto r = request_from("172.18.0.2", real);
      EXPECT_EQ(trusted_client_ip(r, s, &server.guards()), real);
    }
  });
  EXPECT_EQ(log.count("stammt aus einem Docker-Netz"), 1u);
  EXPECT_EQ(log.count("Client-IP 192.168.65.1 stammt aus einem Docker-Netz \u2014 vermutlich ersetzt Docker Desktop"), 1u);
}

TEST(ClientIp, NatGatewayNetworks) {
  config::Settings s;
  {
    DockerMode mode(true);
    EXPECT_TRUE(looks_like_nat_gateway("172.17.0.1", s));
    EXPECT_TRUE(looks_like_nat_gateway("192.168.65.1", s));
    EXPECT_FALSE(looks_like_nat_gateway("192.168.1.1", s));
    EXPECT_FALSE(looks_like_nat_gateway("::ffff:172.17.0.1", s));  // same IP version only
  }
  // Created only after the block above has ended; otherwise that block's destructor would clear
  // this override.
  DockerMode mode(false);
  EXPECT_FALSE(looks_like_nat_gateway("172.17.0.1", s));
  EXPECT_TRUE(looks_like_nat_gateway("192.168.65.1", s));
}

TEST(RateLimiter, MovingWindow) {
  ManualClock clock;
  GlobalRateLimiter limiter(clock, 200);
  // The hits fall at 0.0, 0.1 and so on up to 19.9 s, and the clock then stands at 20 s. The first
  // hit leaves the window at 60 s, which gives the 40 s expected below.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(limiter.hit("a")) << i;
    clock.advance(100ms);  // 200 hits spread over 20 s
  }
  auto wait = limiter.hit("a");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 40);  // the first hit leaves the window 60 s after it was counted
  EXPECT_FALSE(limiter.hit("b")) << "counters are per key";
  clock.advance(39s);
  EXPECT_EQ(limiter.hit("a"), 1);  // 0.9 s left, rounded up
  EXPECT_EQ(limiter.hit("a"), 1) << "rejected hits are not counted";
  // The clock reaches 60 s, so the hit from 0 s drops out while the one from 0.1 s still counts.
  // That frees exactly one slot, which the next call takes.
  clock.advance(1s);
  EXPECT_FALSE(limiter.hit("a"));
  EXPECT_TRUE(limiter.hit("a")) << "only one slot had become free";
  limiter.reset();
  EXPECT_FALSE(limiter.hit("a"));
}

TEST(RateLimiter, ForgetsIdleClients) {
  ManualClock clock;
  GlobalRateLimiter limiter(clock, 10);
  for (int i = 0; i < 100; ++i) (void)limiter.hit("10.0.0." + std::to_string(i));
  EXPECT_EQ(limiter.tracked_keys(), 100u);
  // One second more than the window, so the 100 earlier clients have no hits left. A single hit
  // from a new address then leaves just its own key.
  clock.advance(61s);
  (void)limiter.hit("10.0.1.1");
  EXPECT_EQ(limiter.tracked_keys(), 1u);
}

TEST(SecurityHeaders, ReplaceExistingValues) {
  http::Response res = http::Response::json({{"a", 1}});
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("content-security-policy", "default-src *");
  apply_security_headers(res);
  int frames = 0;
  // Walks the raw list, because a lookup by name would not reveal a second entry left behind by
  // the handler.
  for (const auto& [k, v] : res.headers.items) {
    if (str::iequals_ascii(k, "x-frame-options")) {
      ++frames;
      EXPECT_EQ(k, "x-frame-options");
      EXPECT_EQ(v, "SAMEORIGIN");
    }
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(*res.headers.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "connect-src 'self'; font-src 'self'; frame-src 'self' blob:; object-src 'none'; base-uri 'self'");
  EXPECT_EQ(*res.headers.get("referrer-policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(*res.headers.get("x-content-type-options"), "nosniff");
  // Headers outside the security set keep their value.
  EXPECT_EQ(*res.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace ordvena::auth
