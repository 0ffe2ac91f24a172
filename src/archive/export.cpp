// The export copy: after the commit, a copy of the archive file goes into the export folder with
// the archive's layout. A network folder is written only through a connection of its own with the
// user's credentials (or as it is with the expert switch ALLOW_NETWORK_FOLDERS and no credentials).
#include <system_error>

#include "archive/filing.hpp"
#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/net_paths.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"
#include "netshare/folders.hpp"

namespace ordvena::archive {
namespace {

namespace fs = std::filesystem;

auto log() { return logging::get("ordvena.archive"); }


// The archive folder's year and month, read back from its path (…/YYYY/MM/TYPE/name).
std::optional<db::Date> date_from_archive_path(const fs::path& p) {
  const fs::path type_dir = p.parent_path();
  const std::string month = type_dir.parent_path().filename().string();
  const std::string year = type_dir.parent_path().parent_path().filename().string();
  if (year.size() != 4 || month.size() != 2) return std::nullopt;
  try {
    db::Date d{std::chrono::year(std::stoi(year)), std::chrono::month(static_cast<unsigned>(std::stoi(month))),
               std::chrono::day(1)};
    if (d.ok()) return d;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

ExportConfig load_export_config(db::Session& s, const config::Settings& settings) {
  ExportConfig c;
  c.path = db::get_db_setting(s, db::KEY_EXPORT_DIR, settings.EXPORT_DIR);
  c.user = db::get_db_setting(s, db::KEY_EXPORT_DIR_NET_USER, "");
  c.token = db::get_db_setting(s, db::KEY_EXPORT_DIR_NET_PASSWORD, "");
  return c;
}

std::optional<std::string> export_copy(const ExportRequest& request, const config::Settings& settings,
                                       netshare::NetworkFolders* folders) noexcept {
  try {
    std::string base = str::trim(request.config.path);
    if (base.empty()) return std::nullopt;
    netshare::Lease lease = netshare::NO_LEASE;
    if (netpath::is_unc(base)) {
      const netshare::FolderConfig config{base, request.config.user, request.config.token};
      if (folders == nullptr) {
        log()->warn("Export-Kopie fehlgeschlagen fuer {}: {}", request.archive_path, netshare::UNSUPPORTED_MESSAGE);
        return std::nullopt;
      }
      // Skipped (status and back-off record why) until the export connection can be made.
      if (!folders->prepare_export(config, settings)) return std::nullopt;
      if (netshare::uses_own_connection(config)) {
        // The lease keeps the connection for the whole copy; without it the share is never touched.
        lease = folders->connections().open_lease(netshare::EXPORT);
        base = folders->connections().access_path(netshare::EXPORT, base);
      } else if (!folders->connections().platform().supported()) {
        // Without the platform's share access the path would only name a local folder "\\server\...".
        log()->warn("Export-Kopie fehlgeschlagen fuer {}: {}", request.archive_path, netshare::UNSUPPORTED_MESSAGE);
        return std::nullopt;
      }
    } else if (auto link = netpath::find_remote_link(base)) {
      log()->warn("Export-Kopie fehlgeschlagen fuer {}: {}", request.archive_path, netshare::remote_link_message(*link));
      return std::nullopt;
    }
    std::optional<db::Date> date = request.document_date;
    if (!date) date = date_from_archive_path(request.archive_path);
    if (!date) date = request.filed_on;
    const fs::path target = archive_folder(base, request.scope_slug, *date, request.document_type) /
                            request.stored_filename;
    copy_with_times(request.archive_path, target);
    log()->info("Export-Kopie erstellt: {}", target.string());
    return target.string();
  } catch (const std::exception& e) {
    try {
      log()->warn("Export-Kopie fehlgeschlagen fuer {}: {}", request.archive_path, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace ordvena::archive
