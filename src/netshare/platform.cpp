/*
 * Maps drive kinds to fixed texts and supplies the share platform for a system without Windows
 * network calls. Adding a connection throws; the other calls answer with false, an error code or
 * empty values.
 */
#include "netshare/platform.hpp"

#include "netshare/unc.hpp"

namespace ordvena::netshare {

const char* drive_kind_name(DriveKind kind) noexcept {
  switch (kind) {
    case DriveKind::local: return "local";
    case DriveKind::subst: return "subst";
    case DriveKind::network_drive: return "network_drive";
    case DriveKind::missing_drive: return "missing_drive";
    case DriveKind::unsuitable: return "unsuitable";
    case DriveKind::none: return "none";
  }
  // The switch has no default, so compilers can warn when a new enumerator lacks a case; this line
  // catches values cast from outside the enumeration.
  return "none";
}

namespace {

class LinuxPlatform final : public SharePlatform {
public:
  bool supported() const override { return false; }
  int add_connection(const std::string&, const NetworkCredential&, std::string&) override {
    throw NetworkShareUnsupported();
  }
  // Since add_connection throws, there is nothing to cancel, with or without force.
  int cancel_connection(const std::string&, bool) override { return ERROR_NOT_CONNECTED; }
  std::vector<std::string> list_connections() override { return {}; }
  std::optional<std::uint32_t> share_flags(const std::string&, const std::string&) override { return std::nullopt; }
  DriveInfo classify_drive(const std::string&) override { return {}; }
  LocalShareInfo local_share(const std::string&) override { return {}; }
  std::map<std::string, std::string> scanner_registry() override { return {}; }
};

}  // namespace

std::shared_ptr<SharePlatform> linux_platform() { return std::make_shared<LinuxPlatform>(); }

}  // namespace ordvena::netshare
