#pragma once
// Backups of the database (and on request of the document archive) as ZIP files.
//
// Everything in this header is blocking (SQLite snapshot, file walks, ZIP writing): callers on the
// event loop run it through offload(); the coroutine side (backup task, daily loop, routes) lives in
// admin/backup_routes.hpp.
//
// ZIP layout: "database/ordvena.db" (a consistent snapshot taken with SQLite's online backup
// interface) and, for full backups, "documents/<path below ARCHIVE_DIR>". A ZIP is written as
// ".partial_<name>" and renamed into place only when complete; a failure removes the partial file.
// The encryption key of stored passwords lives in the configuration, never in a backup.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace ordvena::config {
struct Settings;
}

namespace ordvena::admin {

inline constexpr long long AUTO_BACKUP_INTERVAL_SECONDS = 86400;
inline constexpr const char* PARTIAL_PREFIX = ".partial_";
inline constexpr std::uintmax_t BACKUP_FREE_SPACE_RESERVE_BYTES = 536870912;  // 512 MiB
inline constexpr int BACKUP_KEEP_DAILY = 7;
inline constexpr int BACKUP_KEEP_WEEKLY = 4;
inline constexpr int BACKUP_KEEP_FULL = 3;
inline constexpr long long STALE_PARTIAL_SECONDS = 3600;

// The database file is missing: a wrong configuration must never yield an empty "successful" backup.
class BackupDatabaseMissingError : public std::runtime_error {
 public:
  explicit BackupDatabaseMissingError(const std::string& absolute_path)
      : std::runtime_error("Datenbankdatei nicht gefunden: " + absolute_path) {}
};

// Too little free space on the target volume (the estimate plus the 512 MiB reserve).
class BackupSpaceError : public std::runtime_error {
 public:
  BackupSpaceError(std::uintmax_t needed_bytes, std::uintmax_t free_bytes);
};

// Throws BackupSpaceError when free < needed + BACKUP_FREE_SPACE_RESERVE_BYTES.
void check_backup_space(std::uintmax_t needed_bytes, std::uintmax_t free_bytes);

struct BackupOptions {
  bool include_documents = false;
  std::optional<std::string> target_dir;  // created with parents; default: backup_dir(settings)
  // The moment whose local time (TIMEZONE) names the file; default: the system clock.
  std::optional<std::chrono::system_clock::time_point> now;
  // Free bytes of the volume holding a folder; default: what the file system reports.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space;
  // Asked while the ZIP is written (from the writing thread); true stops the backup with
  // BackupCancelledError and removes the partial file.
  std::function<bool()> cancelled;
};

// The backup was stopped through BackupOptions::cancelled (server shutdown).
class BackupCancelledError : public std::runtime_error {
 public:
  BackupCancelledError() : std::runtime_error("Backup abgebrochen") {}
};

struct BackupResult {
  std::string path;  // target folder joined with the file name (relative if the folder was)
  std::string filename;
  std::uintmax_t size_bytes = 0;
  bool is_full = false;
};

// Creates one backup ZIP (one creation at a time in the process). Throws BackupDatabaseMissingError,
// BackupSpaceError, config::SettingsError (unusable DATABASE_URL) or another std::exception.
[[nodiscard]] BackupResult create_backup(const config::Settings& settings, const BackupOptions& options);
[[nodiscard]] std::string create_backup(const config::Settings& settings, bool include_documents = false,
                                        const std::optional<std::string>& target_dir = std::nullopt);

// "backup_" + type + "_" + YYYYMMDD_HHMMSS (local time) + ".zip", with "_2", "_3", ... before ".zip"
// when a file of that name already exists in `folder`.
[[nodiscard]] std::string backup_file_name(const std::filesystem::path& folder, bool full,
                                           std::chrono::system_clock::time_point now, const config::Settings& settings);

// data_dir/backups, created.
[[nodiscard]] std::filesystem::path backup_dir(const config::Settings& settings);

struct BackupEntry {
  std::string filename;  // the name only, never a server path
  std::uintmax_t size_bytes = 0;
  std::chrono::system_clock::time_point modified;
  bool is_full = false;
  [[nodiscard]] Json to_json() const;  // {"filename", "size_bytes", "created_at" (UTC ISO), "is_full"}
};

// The files backup_*.zip of the standard folder, newest modification time first.
[[nodiscard]] std::vector<BackupEntry> list_backups(const config::Settings& settings);

// Thins out the standard folder: database backups by day (7) and ISO week (4) in local time, full
// backups to the newest 3, partial files older than an hour. Returns the number of files deleted.
int cleanup_old_backups(const config::Settings& settings, int daily = BACKUP_KEEP_DAILY,
                        int weekly = BACKUP_KEEP_WEEKLY, int full = BACKUP_KEEP_FULL,
                        std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Seconds until the newest database backup is a day old; 0 when due (or when there is none).
[[nodiscard]] double seconds_until_next_auto_backup(
    const config::Settings& settings, std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The file a download request names, or the error to answer: 400 "Ungültiger Dateiname" when the name
// leaves the standard folder, 404 "Backup nicht gefunden" when it is no finished backup file there.
// Throws ApiError.
[[nodiscard]] std::filesystem::path resolve_backup_download(const config::Settings& settings,
                                                            const std::string& filename);

// The command-line action: creates the backup (with documents if `full`, into `out_dir` when it is
// not empty), prints its path on `out` and returns 0. Any failure, including settings that cannot be
// read (`load_settings` throws), is logged as "Backup fehlgeschlagen", printed on `err` as
// "FEHLER: Backup fehlgeschlagen: " + text, and returns 1. Does not create data folders or migrate.
int run_backup_action(const std::function<const config::Settings&()>& load_settings, bool full,
                      const std::string& out_dir, std::ostream& out, std::ostream& err);

}  // namespace ordvena::admin
