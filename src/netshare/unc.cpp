/*
 * Turns text into a checked share path, decides whether its server is another machine, and words
 * share errors in German. parse_unc looks at the text alone and throws at the first broken rule;
 * share_key builds on it. The host checks ask a HostEnvironment about this machine and the
 * resolver, and compare addresses in one canonical spelling. resolve_host does that work for
 * check_host_not_local and pinned_address, and keeps no result between calls.
 */
#include "netshare/unc.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::netshare {

namespace {

// Keyed by Windows error code. The texts carry no prefix because message_for puts it in front.
const std::map<int, std::string_view>& code_texts() {
  static const std::map<int, std::string_view> texts = {
      {5, "Zugriff verweigert – der Benutzer hat keine Rechte auf diese Freigabe."},
      {53, "Server nicht gefunden – Name/IP-Adresse prüfen, ist das Gerät eingeschaltet?"},
      {64, "Die Verbindung wurde unterbrochen."},
      {67, "Die Freigabe gibt es auf dem Server nicht – Schreibweise prüfen."},
      {86, "Das Passwort ist falsch."},
      {121, "Zeitüberschreitung beim Verbinden."},
      {1203, "Netzwerkpfad nicht erreichbar."},
      {1219, "Zu diesem Server besteht schon eine Verbindung mit einem anderen Benutzer – für Watch- und "
             "Export-Ordner auf demselben Server denselben Benutzer verwenden."},
      {1222, "Kein Netzwerk verfügbar."},
      {1236, "Zeitüberschreitung beim Verbinden."},
      {1244, "Nicht angemeldet."},
      {1326, "Anmeldung fehlgeschlagen – Benutzername oder Passwort falsch."},
      {1327, "Konto-Einschränkung (z.B. Konto ohne Passwort ist für Netzwerkzugriff gesperrt)."},
      {1330, "Passwort abgelaufen."},
      {1331, "Konto deaktiviert."},
      {1909, "Konto gesperrt."},
      {2202, "Ungültiger Benutzername."},
      {2250, "Keine Verbindung zur Freigabe."},
  };
  return texts;
}

std::string backslashed(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Compares with fixed ASCII characters instead of calling isspace, so the bytes of a multi-byte
// UTF-8 character, negative where char is signed, are handled without harm.
bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && str::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// Labels of letters, digits and "-", separated by single dots.
bool valid_host_name(std::string_view host) {
  if (host.empty()) return false;
  std::u32string cps;
  try {
    // Text that cannot be decoded is treated as an invalid name, so callers see no decoding
    // exception.
    cps = uni::decode(host);
  } catch (...) {
    return false;
  }
  // True at the start and after each dot, which refuses empty labels anywhere: "nas.local" passes,
  // while ".nas", "nas..local" and "nas." fail.
  bool label_empty = true;
  for (char32_t cp : cps) {
    if (cp == U'.') {
      if (label_empty) return false;
      label_empty = true;
      continue;
    }
    // Letters are tested by code point, so umlauts pass, but an underscore as in "my_nas" does
    // not.
    if (!(uni::is_letter(cp) || uni::is_digit(cp) || cp == U'-')) return false;
    label_empty = false;
  }
  return !label_empty;
}

std::string lower_host(std::string host) {
  host = uni::to_lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The canonical text of an IP address, or none when the text is no address. Zone suffixes go.
std::optional<std::string> canonical_ip(std::string text, bool* v4 = nullptr) {
  // The zone has to go first because inet_pton takes no "%" suffix: "fe80::1%eth0" is read as
  // "fe80::1".
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  text = str::to_lower_ascii(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<char, INET6_ADDRSTRLEN> buf{};
  in_addr a4{};
  // Parsing and printing again gives each address one spelling, so that plain string comparison
  // works: "0:0:0:0:0:0:0:1" becomes "::1". Short IPv4 forms such as "127.1" are not accepted by
  // inet_pton and count as names.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    if (v4) *v4 = true;
    return std::string(inet_ntop(AF_INET, &a4, buf.data(), buf.size()));
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (v4) *v4 = false;
    return std::string(inet_ntop(AF_INET6, &a6, buf.data(), buf.size()));
  }
  return std::nullopt;
}

bool loopback_or_unspecified(const std::string& canonical) {
  in_addr a4{};
  if (inet_pton(AF_INET, canonical.c_str(), &a4) == 1) {
    const auto v = ntohl(a4.s_addr);
    return (v >> 24) == 127 || v == 0;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, canonical.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      const std::uint8_t first = a6.s6_addr[12];
      const bool zero = a6.s6_addr[12] == 0 && a6.s6_addr[13] == 0 && a6.s6_addr[14] == 0 && a6.s6_addr[15] == 0;
      return first == 127 || zero;
    }
  }
  return false;
}

// Holds no state; each call asks the system again. Failures come back as empty results, not
// exceptions.
class SystemHostEnvironment final : public HostEnvironment {
public:
  std::vector<std::string> resolve(const std::string& name) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      std::array<char, INET6_ADDRSTRLEN> buf{};
      const char* text = nullptr;
      if (p->ai_family == AF_INET) {
        text = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf.data(), buf.size());
      } else if (p->ai_family == AF_INET6) {
        text = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf.data(), buf.size());
      }
      if (text) out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
  }

  std::string host_name() const override {
    std::array<char, 256> buf{};
    // gethostname may leave a truncated name without a terminator. The buffer starts zeroed and
    // its last byte is withheld, so the text always ends.
    if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
    return std::string(buf.data());
  }

  std::string fqdn() const override {
    const std::string name = host_name();
    if (name.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string out = name;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
      // getaddrinfo sets the canonical name on the first entry only. It belongs to the list and
      // must be copied before freeaddrinfo; without it the plain host name stays.
      if (res->ai_canonname) out = res->ai_canonname;
      freeaddrinfo(res);
    }
    return out;
  }

  std::vector<std::string> own_addresses() const override {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
      // Interfaces without an address are listed with a null pointer.
      if (p->ifa_addr == nullptr) continue;
      std::array<char, INET6_ADDRSTRLEN> buf{};
      const char* text = nullptr;
      if (p->ifa_addr->sa_family == AF_INET) {
        text = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf.data(), buf.size());
      } else if (p->ifa_addr->sa_family == AF_INET6) {
        text = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, buf.data(), buf.size());
      }
      if (text) out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::string message_for(int code, std::string_view provider_text) {
  if (code == ERROR_EXTENDED_ERROR && !str::is_blank(provider_text)) {
    std::string collapsed;
    bool pending_space = false;
    // A space is written only when another character follows, and not before the first one, so
    // blanks at both ends vanish: "  Kein \n Zugriff " becomes "Kein Zugriff".
    for (char c : provider_text) {
      if (blank_char(c)) {
        pending_space = !collapsed.empty();
        continue;
      }
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed += c;
    }
    if (uni::length(collapsed) > 200) collapsed = uni::substr(collapsed, 0, 200);
    return MESSAGE_PREFIX + collapsed;
  }
  if (auto it = code_texts().find(code); it != code_texts().end()) return MESSAGE_PREFIX + std::string(it->second);
  // Also reached for 1208 with a blank provider text, since the table has no entry for that code.
  return std::string(MESSAGE_PREFIX) + "Verbindung fehlgeschlagen (Windows-Fehler " + std::to_string(code) + ").";
}

std::string UncPath::root() const { return "\\\\" + host + "\\" + share; }

std::string UncPath::path() const {
  std::string p = root();
  for (const auto& c : rest) p += "\\" + c;
  return p;
}

// Looks at the first two characters only, and they may be mixed, as in "\/nas". A true result does
// not mean that parse_unc will accept the text.
bool is_unc(std::string_view text) noexcept {
  return text.size() >= 2 && (text[0] == '\\' || text[0] == '/') && (text[1] == '\\' || text[1] == '/');
}

// The order of the checks decides which message the user gets, and later checks rely on earlier
// ones. For example, "//nas/scans/in/" becomes "\\nas\scans\in" and yields host "nas", share
// "scans" and rest {"in"}.
UncPath parse_unc(std::string_view text) {
  const std::string path_str(text);
  std::string p = backslashed(text);
  if (p.rfind("\\\\", 0) != 0) throw UncPathError("Kein Netzwerkpfad (\\\\server\\freigabe): " + path_str);
  // Tested before splitting, as "?" would otherwise be reported as an invalid server name.
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) {
    throw UncPathError("Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt: " + path_str);
  }
  while (p.size() > 2 && p.back() == '\\') p.pop_back();
  const std::vector<std::string> comps = str::split(std::string_view(p).substr(2), '\\');
  // Besides demanding server and share, this guarantees that no component is empty, which the
  // back() and front() calls below need.
  if (comps.size() < 2 || std::any_of(comps.begin(), comps.end(), [](const std::string& c) { return str::is_blank(c); })) {
    throw UncPathError("Netzwerkpfad muss die Form \\\\server\\freigabe\\ordner haben: " + path_str);
  }
  if (std::any_of(comps.begin(), comps.end(), [](const std::string& c) { return c == "." || c == ".."; })) {
    throw UncPathError("Netzwerkpfad enthält unerlaubte Pfad-Segmente: " + path_str);
  }
  // Windows drops trailing dots and spaces from names, so "scans." and "scans" could mean the same
  // folder while comparing as different.
  if (std::any_of(comps.begin(), comps.end(), [](const std::string& c) { return c.back() == '.' || blank_char(c.back()); })) {
    throw UncPathError("Ordner- und Freigabenamen dürfen nicht auf Punkt oder Leerzeichen enden: " + path_str);
  }
  const std::string& host = comps[0];
  if (host.find('@') != std::string::npos ||
      std::any_of(comps.begin(), comps.end(), [](const std::string& c) { return str::iequals_ascii(c, "DavWWWRoot"); })) {
    throw UncPathError("WebDAV-Adressen werden nicht unterstützt – bitte eine SMB-Freigabe angeben: " + path_str);
  }
  // Must come before the host name check to give its own message. The ".ipv6-literal.net" form
  // also consists of valid labels, as in "fe80--1.ipv6-literal.net", and would pass that check.
  if (host.front() == '[' || host.find(':') != std::string::npos || ends_with_ci(host, ".ipv6-literal.net")) {
    throw UncPathError("IPv6-Adressen und Ports werden nicht unterstützt – bitte Name oder IPv4-Adresse angeben: " +
                       path_str);
  }
  if (!valid_host_name(host)) throw UncPathError("Ungültiger Servername: " + host);
  const std::string& share = comps[1];
  // Refuses every share ending in "$", so a hidden share such as "scans$" is rejected as well.
  if (is_admin_share(share)) {
    throw UncPathError(
        "Administrative Freigaben (C$, ADMIN$, IPC$) sind nicht erlaubt – bitte eine normale Freigabe angeben: " +
        path_str);
  }
  auto bad_chars = [](const std::string& c) { return c.find_first_of("<>:\"|?*") != std::string::npos; };
  // The length limit covers the share alone, while the character test covers share and folders.
  // The host is left out because valid_host_name has already restricted it.
  if (uni::length(share) > 80 || std::any_of(comps.begin() + 1, comps.end(), bad_chars)) {
    throw UncPathError("Ungültiger Freigabe- oder Ordnername: " + path_str);
  }
  return UncPath{host, share, std::vector<std::string>(comps.begin() + 2, comps.end())};
}

// Strips the end itself because it can be called with text that has not gone through parse_unc:
// "C$. " is still recognised.
bool is_admin_share(std::string_view share) {
  while (!share.empty() && (share.back() == '.' || blank_char(share.back()))) share.remove_suffix(1);
  return !share.empty() && share.back() == '$';
}

// Folders below the share and letter case do not matter: "//NAS/Scans/in" and "\\nas\scans" give
// the same key. No lookup takes place, so a server's name and its address give different keys.
std::optional<std::string> share_key(std::string_view text) {
  try {
    return uni::casefold(parse_unc(text).root());
  } catch (const UncPathError&) {
    return std::nullopt;
  }
}

const HostEnvironment& system_host_environment() {
  static const SystemHostEnvironment env;
  return env;
}

// Refuses this machine in stages: by name, by literal address, then by each address the resolver
// returns. The later stages are needed because a foreign-looking name can still point here.
std::vector<std::string> resolve_host(const std::string& host, const HostEnvironment& env) {
  const std::string name = lower_host(host);
  // Names of this machine, read anew each time.
  std::vector<std::string> local_names = {".", "localhost", "::1", "0.0.0.0"};
  const std::string own = uni::to_lower(env.host_name());
  const std::string fq = uni::to_lower(env.fqdn());
  if (!own.empty()) {
    local_names.push_back(own);
    // Adds the short form, so "pc1.example" also blocks "pc1". Without a dot the same name is
    // added twice, which does no harm.
    local_names.push_back(own.substr(0, own.find('.')));
  }
  if (!fq.empty()) local_names.push_back(fq);
  std::vector<std::string> own_addresses;
  for (const auto& a : env.own_addresses()) {
    if (auto c = canonical_ip(a)) own_addresses.push_back(*c);
  }
  // The host name may resolve to an address that no interface reports, for instance through a
  // hosts file entry, so these addresses count as own too.
  if (!own.empty()) {
    for (const auto& a : env.resolve(env.host_name())) {
      if (auto c = canonical_ip(a)) own_addresses.push_back(*c);
    }
  }
  // Expects lower-case text. The suffix ".localhost" has 10 characters, and the size must exceed
  // that so that something stands before it.
  auto is_local_name = [&](const std::string& n) {
    return std::find(local_names.begin(), local_names.end(), n) != local_names.end() || n.rfind("127.", 0) == 0 ||
           (n.size() > 10 && n.compare(n.size() - 10, 10, ".localhost") == 0);
  };
  if (is_local_name(name)) throw UncPathError(LOCAL_HOST_MESSAGE);
  if (auto ip = canonical_ip(name); ip && std::find(own_addresses.begin(), own_addresses.end(), *ip) != own_addresses.end()) {
    throw UncPathError(LOCAL_HOST_MESSAGE);
  }

  std::vector<std::string> candidates;
  // A literal address is its own only candidate and needs no lookup.
  if (canonical_ip(name)) {
    candidates.push_back(name);
  } else {
    // Duplicates are dropped without sorting, because pinned_address depends on the resolver's
    // order.
    for (auto& a : env.resolve(name)) {
      if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
    }
  }
  if (candidates.empty()) throw HostNotFound(HOST_NOT_FOUND_MESSAGE);

  std::vector<std::string> checked;
  for (const auto& a : candidates) {
    auto c = canonical_ip(a);
    if (!c) continue;
    // One local address is enough to refuse the host, even if its others are remote; skipping it
    // would let a name with mixed addresses through.
    if (loopback_or_unspecified(*c) || is_local_name(*c) ||
        std::find(own_addresses.begin(), own_addresses.end(), *c) != own_addresses.end()) {
      throw UncPathError(LOCAL_HOST_MESSAGE);
    }
    // Different spellings may become equal once canonical, so duplicates are checked again.
    if (std::find(checked.begin(), checked.end(), *c) == checked.end()) checked.push_back(*c);
  }
  if (checked.empty()) throw HostNotFound(HOST_NOT_FOUND_MESSAGE);
  return checked;
}

void check_host_not_local(const std::string& host, const HostEnvironment& env) { (void)resolve_host(host, env); }

// Skips IPv6 results and returns the address instead of the name, so a caller using it does not
// depend on a second lookup giving the same server. Failures of resolve_host pass through
// unchanged.
std::string pinned_address(const std::string& host, const HostEnvironment& env) {
  for (const auto& a : resolve_host(host, env)) {
    bool v4 = false;
    if (canonical_ip(a, &v4) && v4) return a;
  }
  throw HostNotFound(NO_IPV4_MESSAGE);
}

}  // namespace ordvena::netshare
