#pragma once
// IP address parsing and classification for the request guards and the PIN lockout.
#include <optional>
#include <string>
#include <string_view>

namespace ordvena::config {
struct IpNetwork;
}

namespace ordvena::auth {

struct IpAddress {
  bool v6 = false;
  unsigned char bytes[16] = {};
  std::string zone;  // IPv6 scope ("fe80::1%eth0"), empty otherwise
};

// A strict IPv4 dotted quad or an IPv6 address (optionally with a zone); nullopt otherwise.
[[nodiscard]] std::optional<IpAddress> parse_ip(std::string_view text);
// The normalised text form ("2001:db8::1", "::ffff:1.2.3.4").
[[nodiscard]] std::string to_text(const IpAddress& ip);

// Network membership of the same IP version only (an IPv4-mapped IPv6 address is not in an IPv4 net).
[[nodiscard]] bool in_network(const IpAddress& ip, const config::IpNetwork& net);

[[nodiscard]] bool is_loopback(const IpAddress& ip);
[[nodiscard]] bool is_link_local(const IpAddress& ip);
// The IANA special-purpose ranges that are not globally reachable (10/8, 192.168/16, fc00::/7 ...).
[[nodiscard]] bool is_private(const IpAddress& ip);

}  // namespace ordvena::auth
