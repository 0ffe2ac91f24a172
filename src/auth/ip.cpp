/*
 * Turns address text into bytes and answers which networks those bytes belong to. parse_ip fills
 * an IpAddress, and the classification functions compare its leading bits with networks written as
 * text, which in_any parses anew on each call. IPv4 uses only the first four bytes, so the v6 flag
 * must be checked before bytes are compared.
 */
#include "auth/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "config/settings.hpp"

namespace ordvena::auth {

namespace {

// Matches `prefix` leading bits of the two byte arrays.
bool prefix_matches(const unsigned char* a, const unsigned char* b, int prefix) {
  for (int i = 0; prefix > 0; ++i, prefix -= 8) {
    unsigned char mask = prefix >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - prefix));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool in_any(const IpAddress& ip, const std::initializer_list<const char*>& networks) {
  for (const char* text : networks) {
    auto net = config::parse_network(text);
    if (net && in_network(ip, *net)) return true;
  }
  return false;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  IpAddress ip;
  std::string host(text);
  // inet_pton stops at the first NUL, so without this test an address followed by a NUL and
  // further text would be accepted.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, host.c_str(), ip.bytes) == 1) return ip;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    ip.zone = host.substr(pct + 1);
    host.resize(pct);
    if (ip.zone.empty() || ip.zone.find('/') != std::string::npos) return std::nullopt;
  }
  if (inet_pton(AF_INET6, host.c_str(), ip.bytes) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string to_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes, buf, sizeof buf);
  std::string out(buf);
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

bool in_network(const IpAddress& ip, const config::IpNetwork& net) {
  // Without this test the first four bytes of an IPv6 address could match an IPv4 network by
  // chance.
  if (ip.v6 != net.v6) return false;
  return prefix_matches(ip.bytes, net.addr, net.prefix);
}

bool is_loopback(const IpAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, one, 16) == 0;
}

bool is_link_local(const IpAddress& ip) {
  return ip.v6 ? in_any(ip, {"fe80::/10"}) : in_any(ip, {"169.254.0.0/16"});
}

bool is_private(const IpAddress& ip) {
  if (!ip.v6) {
    return in_any(ip, {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                       "192.0.0.0/29", "192.0.0.170/31", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15",
                       "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32"});
  }
  return in_any(ip, {"::1/128", "::/128", "::ffff:0:0/96", "100::/64", "2001::/23", "2001:db8::/32",
                     "2001:10::/28", "fc00::/7", "fe80::/10"});
}

}  // namespace ordvena::auth
