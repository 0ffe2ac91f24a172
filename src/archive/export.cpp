// The export copy: after the commit, a copy of the archive file goes into the export folder with
// the archive's layout. Network folders need connections of their own with the user's credentials;
// this platform has no such connection layer, so a network export path is refused and only logged.
#include <system_error>

#include "archive/filing.hpp"
#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/net_paths.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"

namespace ordvena::archive {
namespace {

namespace fs = std::filesystem;

auto log() { return logging::get("ordvena.archive"); }

constexpr std::string_view NETWORK_UNSUPPORTED_MESSAGE =
    "Netzwerkordner: Netzwerkordner mit Zugangsdaten werden nur unter Windows unterstützt.";

std::string remote_link_message(const fs::path& link) {
  return "Der Ordner führt über eine Verknüpfung (" + link.string() +
         ") auf einen Netzwerkpfad – bitte den Netzwerkpfad direkt mit Benutzer und Passwort der Freigabe angeben.";
}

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

std::optional<std::string> export_copy(const ExportRequest& request, const config::Settings& /*settings*/) noexcept {
  try {
    const std::string base = str::trim(request.config.path);
    if (base.empty()) return std::nullopt;
    if (netpath::is_unc(base)) {
      log()->warn("Export-Kopie fehlgeschlagen fuer {}: {}", request.archive_path, NETWORK_UNSUPPORTED_MESSAGE);
      return std::nullopt;
    }
    if (auto link = netpath::find_remote_link(base)) {
      log()->warn("Export-Kopie fehlgeschlagen fuer {}: {}", request.archive_path, remote_link_message(*link));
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
