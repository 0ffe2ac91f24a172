#pragma once
// The operating-system side of network shares: connections made by this process with the user's
// credentials (no drive letter), the list of existing connections, share flags, drive letters and
// the installer's scanner-share values. One implementation per platform; this system has only the
// one that refuses every connection (linux_platform()).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netshare/credential.hpp"

namespace ordvena::netshare {

// How a drive letter looks to the service.
enum class DriveKind { local, subst, network_drive, missing_drive, unsuitable, none };
[[nodiscard]] const char* drive_kind_name(DriveKind kind) noexcept;

struct DriveInfo {
  DriveKind kind = DriveKind::none;
  std::string letter;
  std::string target;                    // the real path of a substituted drive
  std::vector<std::string> suggestions;  // UNC paths to offer instead of a network drive
};

// The local share an installer may have set up for a scanner.
struct LocalShareInfo {
  bool exists = false;
  std::optional<std::string> path;  // its local folder, when readable
};

inline constexpr std::uint32_t SHARE_FLAG_DFS = 1;
inline constexpr std::uint32_t SHARE_FLAG_DFS_ROOT = 2;

class SharePlatform {
public:
  virtual ~SharePlatform() = default;
  // Whether connections with own credentials exist on this platform at all.
  [[nodiscard]] virtual bool supported() const = 0;
  // Adds a temporary connection to the access root; 0 or the system's error code. For the extended
  // error code the provider's text is stored in `provider_text`.
  virtual int add_connection(const std::string& access_root, const NetworkCredential& credential,
                             std::string& provider_text) = 0;
  // 0, or the system's error code (2250 when not connected).
  virtual int cancel_connection(const std::string& access_root, bool force) = 0;
  // The remote names of this process's connections.
  [[nodiscard]] virtual std::vector<std::string> list_connections() = 0;
  // The share's flags as the server reports them, or none when unknown.
  [[nodiscard]] virtual std::optional<std::uint32_t> share_flags(const std::string& address, const std::string& share) = 0;
  // Only for texts "X:" optionally followed by a separator and a rest; otherwise kind none.
  [[nodiscard]] virtual DriveInfo classify_drive(const std::string& path) = 0;
  [[nodiscard]] virtual LocalShareInfo local_share(const std::string& name) = 0;
  // The installer's ScannerShareName / ScannerShareUser / ScannerSharePath values that are present.
  [[nodiscard]] virtual std::map<std::string, std::string> scanner_registry() = 0;
};

// The platform of this system: refuses every connection with NetworkShareUnsupported, lists no
// connections, knows no share flags, classifies no drives and has no scanner share.
[[nodiscard]] std::shared_ptr<SharePlatform> linux_platform();

}  // namespace ordvena::netshare
