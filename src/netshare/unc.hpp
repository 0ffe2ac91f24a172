#pragma once
// Network-share paths and their checks, without touching any share: the UNC form
// ("\\server\share\folder", also written with "/"), the refusal of administrative shares and of
// servers that are this machine, the pinned IPv4 address used for every connection, and the German
// texts of the share errors.
//
// Blocking: resolve_host, check_host_not_local and pinned_address ask the system resolver.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::netshare {

inline constexpr const char* MESSAGE_PREFIX = "Netzwerkordner: ";
inline constexpr const char* UNSUPPORTED_MESSAGE =
    "Netzwerkordner: Netzwerkordner mit Zugangsdaten werden nur unter Windows unterstützt.";
inline constexpr const char* DFS_MESSAGE =
    "Netzwerkordner: Die Freigabe ist eine DFS-Weiterleitung – das wird nicht unterstützt, bitte den Zielpfad "
    "direkt angeben.";
inline constexpr const char* BUSY_MESSAGE =
    "Netzwerkordner: Frühere Zugriffe auf die Freigabe laufen noch – neuer Verbindungsversuch später.";
inline constexpr const char* CLOSED_MESSAGE = "Netzwerkordner: Der Dienst wird beendet – keine neuen Verbindungen.";
inline constexpr const char* HOST_NOT_FOUND_MESSAGE =
    "Server nicht gefunden – Name/IP-Adresse prüfen, ist das Gerät eingeschaltet?";
inline constexpr const char* NO_IPV4_MESSAGE =
    "Der Server hat keine IPv4-Adresse – bitte die IPv4-Adresse des Servers angeben.";
inline constexpr const char* LOCAL_HOST_MESSAGE =
    "Freigaben auf diesem Rechner und administrative Freigaben (C$, ADMIN$) sind nicht erlaubt — bitte den "
    "lokalen Pfad angeben";

inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_BAD_NETPATH = 53;
inline constexpr int ERROR_NETNAME_DELETED = 64;
inline constexpr int ERROR_SEM_TIMEOUT = 121;
inline constexpr int ERROR_EXTENDED_ERROR = 1208;
inline constexpr int ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
inline constexpr int ERROR_LOGON_FAILURE = 1326;
inline constexpr int ERROR_NOT_CONNECTED = 2250;

// The German text of a Windows error code, always beginning with MESSAGE_PREFIX. For 1208 the
// provider's own text follows the prefix (whitespace collapsed, at most 200 characters).
[[nodiscard]] std::string message_for(int code, std::string_view provider_text = {});

// A connection or access failure of a network share. The message never holds credentials.
class ShareError : public std::runtime_error {
public:
  ShareError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  explicit ShareError(int code) : ShareError(code, message_for(code)) {}
  [[nodiscard]] int code() const noexcept { return code_; }

private:
  int code_;
};

// Every connection refused on a platform without the Windows network interfaces.
class NetworkShareUnsupported : public ShareError {
public:
  NetworkShareUnsupported() : ShareError(-1, UNSUPPORTED_MESSAGE) {}
};

// An invalid UNC form or a refused server (message without the "Netzwerkordner: " prefix).
class UncPathError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A server name that does not resolve (or has no usable address).
class HostNotFound : public UncPathError {
public:
  using UncPathError::UncPathError;
};

struct UncPath {
  std::string host;
  std::string share;
  std::vector<std::string> rest;  // the folder components below the share

  // "\\host\share"
  [[nodiscard]] std::string root() const;
  // The root and the rest joined with "\".
  [[nodiscard]] std::string path() const;
};

// Whether the text ("/" read as "\") begins with "\\".
[[nodiscard]] bool is_unc(std::string_view text) noexcept;
// The parsed path, or UncPathError with the message of the first rule broken.
[[nodiscard]] UncPath parse_unc(std::string_view text);
// Whether the share, without trailing blanks and dots, ends with "$" (C$, ADMIN$, IPC$ ...).
[[nodiscard]] bool is_admin_share(std::string_view share);
// The case-folded root of a UNC path, or none when the text is no valid UNC path.
[[nodiscard]] std::optional<std::string> share_key(std::string_view text);

// What the host check needs to know about this machine and the resolver. The system one is read anew
// on every call (a new address after a DHCP change or a VPN is known at once).
class HostEnvironment {
public:
  virtual ~HostEnvironment() = default;
  // The addresses of a name in the resolver's order (textual form); empty when it does not resolve.
  [[nodiscard]] virtual std::vector<std::string> resolve(const std::string& name) const = 0;
  // This machine's host name and fully qualified name.
  [[nodiscard]] virtual std::string host_name() const = 0;
  [[nodiscard]] virtual std::string fqdn() const = 0;
  // The addresses of this machine's interfaces.
  [[nodiscard]] virtual std::vector<std::string> own_addresses() const = 0;
};

[[nodiscard]] const HostEnvironment& system_host_environment();

// The checked addresses of a host: refuses names and addresses of this machine (UncPathError with
// LOCAL_HOST_MESSAGE) and names that do not resolve (HostNotFound).
[[nodiscard]] std::vector<std::string> resolve_host(const std::string& host,
                                                    const HostEnvironment& env = system_host_environment());
// Runs resolve_host and only reports its failures.
void check_host_not_local(const std::string& host, const HostEnvironment& env = system_host_environment());
// The first checked IPv4 address; HostNotFound with NO_IPV4_MESSAGE when there is none.
[[nodiscard]] std::string pinned_address(const std::string& host,
                                         const HostEnvironment& env = system_host_environment());

}  // namespace ordvena::netshare
