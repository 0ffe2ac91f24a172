/*
 * Keeps a recent database backup at hand by repeating a round that checks the age of the newest
 * one, creates a new one if due and then cleans up. The rounds are driven by run_periodic, and the
 * blocking steps go to the worker pool.
 */
#include "admin/daily_backup.hpp"

#include <chrono>

#include "admin/backup.hpp"
#include "admin/backup_routes.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/periodic_loop.hpp"

namespace ordvena::admin {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.backup"); }

}  // namespace

asio::awaitable<std::optional<Clock::Duration>> run_daily_backup_round(asio::thread_pool& pool, Clock& clock,
                                                                       const config::Settings& settings) {
  const auto now = clock.now();
  auto due = [&settings, now] { return seconds_until_next_auto_backup(settings, now); };
  const double wait_seconds = co_await offload(pool, due);
  if (wait_seconds > 0.0) {
    // The cast drops any fraction below one clock tick: 0.5 s stays 500 ms, while a remainder
    // smaller than a tick becomes zero.
    co_return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(wait_seconds));
  }
  BackupOptions options;
  // The moment that was found due also names the file. `include_documents` stays false, so these
  // are database backups.
  options.now = now;
  // An exception here ends the round before the clean-up, so old backups are not thinned out
  // unless a new one has been made.
  BackupResult made = co_await create_backup_cancellable(pool, settings, options);
  log()->info("Auto-Backup erstellt: {}", made.path);
  const auto clean_now = clock.now();
  auto clean = [&settings, clean_now] {
    return cleanup_old_backups(settings, BACKUP_KEEP_DAILY, BACKUP_KEEP_WEEKLY, BACKUP_KEEP_FULL, clean_now);
  };
  co_await offload(pool, clean);
  co_return Clock::Duration::zero();
}

asio::awaitable<void> run_daily_backup(asio::thread_pool& pool, Clock& clock, const config::Settings& settings) {
  log()->info("Auto-Backup-Service gestartet");
  PeriodicLoop loop;
  loop.name = "Auto-Backup";
  loop.period = std::chrono::seconds(AUTO_BACKUP_INTERVAL_SECONDS);
  loop.error_wait = std::chrono::seconds(AUTO_BACKUP_INTERVAL_SECONDS);
  // Holds references, so pool, clock and settings must outlive the loop.
  loop.round = [&pool, &clock, &settings] { return run_daily_backup_round(pool, clock, settings); };
  loop.on_error = [](const std::exception& e) { log()->error("Fehler beim Auto-Backup: {}", e.what()); };
  co_await run_periodic(clock, std::move(loop));
}

}  // namespace ordvena::admin
