#pragma once
// The coroutine side of backups, on the application's event loop: the HTTP routes and the work of the
// "backup" background task (the daily automatic backup is in daily_backup.hpp). The blocking parts run
// on the worker pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>

#include "core/forward.hpp"
#include "core/json.hpp"

namespace ordvena::admin {

struct BackupOptions;
struct BackupResult;

inline constexpr const char* BACKUP_PROGRESS_FULL = "Erstelle Vollbackup (Datenbank + Dokumente) …";
inline constexpr const char* BACKUP_PROGRESS_DB = "Erstelle Datenbank-Backup …";
inline constexpr const char* BACKUP_FAILED_DB_MISSING =
    "Backup fehlgeschlagen: Die Datenbankdatei wurde nicht gefunden.";
inline constexpr const char* BACKUP_NOT_STARTED_PREFIX = "Backup nicht gestartet. ";
inline constexpr const char* BACKUP_FAILED_GENERIC = "Backup fehlgeschlagen. Details stehen im Server-Log.";

// create_backup on the worker pool. A cancellation of the awaiting coroutine (server shutdown) stops
// the ZIP writing, removes the partial file and ends with operation_aborted. `settings` and `options`
// must stay alive until the awaitable completes.
boost::asio::awaitable<BackupResult> create_backup_cancellable(boost::asio::thread_pool& pool,
                                                               const config::Settings& settings,
                                                               const BackupOptions& options);

// POST /api/system/backup (?full=true|false: 202 task of kind "backup", key "global"; 409 while one is
// active), GET /api/system/backups, GET /api/system/backups/{filename}.
void register_backup_routes(http::Router& router, const Runtime& rt, tasks::TaskRunner& runner);

// The work of a backup task: creates the backup in the standard folder, then thins the folder out.
// Result {"filename", "is_full", "size_bytes", "message"}; failures become TaskError texts.
boost::asio::awaitable<std::optional<Json>> run_backup_task(tasks::TaskContext& ctx, bool full);

}  // namespace ordvena::admin
