/*
 * Serves the backup routes and carries out the backup task behind them. A start request is
 * validated and handed to the task runner, which later calls run_backup_task; that goes through
 * create_backup_cancellable to the blocking creation on the worker pool and then thins the folder
 * out. Listing and download skip the task runner and make one offloaded call each. Errors are
 * caught as exception pointers at each stage, so that a shutdown can be told apart from a real
 * failure before a user text is chosen.
 */
#include "admin/backup_routes.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "admin/backup.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/periodic_loop.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::admin {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.backup"); }

// Turns a failed creation into the task's user text; the details go to the log only. A cancellation
// (server shutdown) passes through unchanged.
[[noreturn]] void throw_task_failure(const std::exception_ptr& error) {
  // Must come before the handlers below: a cancellation is an exception too, and the general ones
  // would turn it into a TaskError, so that a shutdown would be recorded as a failed backup.
  if (is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const BackupDatabaseMissingError&) {
    // The exception's own text holds the absolute database path, so neither the log line nor the
    // task text uses it.
    log()->error("Backup fehlgeschlagen: Datenbankdatei fehlt");
    throw tasks::TaskError(BACKUP_FAILED_DB_MISSING);
  } catch (const BackupSpaceError& e) {
    log()->warn("Backup abgelehnt: {}", e.what());
    // Here the exception's text does reach the user, behind the prefix, since it tells how much
    // space was lacking. The two specific handlers must stay above the std::exception one, which
    // would otherwise catch both types.
    throw tasks::TaskError(std::string(BACKUP_NOT_STARTED_PREFIX) + e.what());
  } catch (const std::exception& e) {
    log()->error("Backup fehlgeschlagen: {}", e.what());
    throw tasks::TaskError(BACKUP_FAILED_GENERIC);
  } catch (...) {
    log()->error("Backup fehlgeschlagen: unbekannter Fehler");
    throw tasks::TaskError(BACKUP_FAILED_GENERIC);
  }
}

// Built once, on the first call, and shared by later requests. A request without `full` yields
// false, so the handler can read query["full"] without testing for its presence.
const std::vector<http::FieldRule>& start_rules() {
  static const std::vector<http::FieldRule> rules{http::FieldRule::boolean("full").optional(false)};
  return rules;
}

asio::awaitable<http::Response> handle_start_backup(tasks::TaskRunner& runner, http::Request& req) {
  const Json query = http::validate_query(req, start_rules());
  const bool full = query["full"].get<bool>();
  // Captures `full` by value because the work can run after this handler has answered; a reference
  // into the handler's frame or to the request would dangle by then.
  tasks::TaskWork work = [full](tasks::TaskContext& ctx) { return run_backup_task(ctx, full); };
  tasks::TaskOptions options = tasks::TaskOptions::keyed(tasks::kinds::GLOBAL_KEY, tasks::kinds::BACKUP_CONFLICT);
  auto task = co_await tasks::start_task(runner, tasks::kinds::BACKUP, work, options);
  co_return http::Response::json(tasks::task_response(task), 202);
}

asio::awaitable<http::Response> handle_list_backups(const Runtime& rt, http::Request&) {
  const config::Settings& settings = rt.settings();
  auto list = [&settings] { return list_backups(settings); };
  std::vector<BackupEntry> entries = co_await offload(rt.pool(), list);
  Json items = Json::array();
  for (const auto& e : entries) items.push_back(e.to_json());
  Json body = Json::object();
  body["backups"] = std::move(items);
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> handle_download_backup(const Runtime& rt, http::Request& req) {
  const config::Settings& settings = rt.settings();
  const std::string name = req.param("filename");
  // The references stay valid because `settings` belongs to the runtime and `name` lives in this
  // coroutine's frame, which is suspended until the offloaded call is done.
  auto resolve = [&settings, &name] { return resolve_backup_download(settings, name).string(); };
  std::string path = co_await offload(rt.pool(), resolve);
  // The file sent is the path that resolve_backup_download returned, not one built from the
  // request; `name` serves only as the download name. A rejected name leaves through the co_await
  // above as an ApiError and never gets here.
  co_return http::Response::send_file(path, "application/zip", name);
}

}  // namespace

asio::awaitable<BackupResult> create_backup_cancellable(asio::thread_pool& pool, const config::Settings& settings,
                                                        const BackupOptions& options) {
  // Atomic because the event loop sets it while the writing thread reads it; shared because the
  // cancellation handler and the polling callback each hold on to it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  BackupOptions local = options;
  // Replaces a `cancelled` callback that the caller may have set. Only the copy changes, the
  // caller's options stay as they were.
  local.cancelled = [stop] { return stop->load(); };
  // The offloaded work does not use the coroutine's cancellation slot: a handler of our own turns a
  // cancellation into the flag that the ZIP writing polls.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->store(true); });
  auto make = [&settings, &local] { return create_backup(settings, local); };
  std::optional<BackupResult> result;
  std::exception_ptr failure;
  try {
    result = co_await offload(pool, make);
  } catch (...) {
    // Kept rather than thrown at once, so that success and failure both pass the slot clean-up and
    // the cancellation check below.
    failure = std::current_exception();
  }
  // Takes the handler off again, so that a later cancellation of the same coroutine, for example
  // during the clean-up of old backups, does not reach a flag nobody polls any more.
  if (slot.is_connected()) slot.clear();
  // Both are asked because a cancellation recorded before the handler was assigned shows only in
  // the state. Cancellation outranks either outcome: if the ZIP is completed just before the flag
  // is polled again, the file stays in the folder, yet the caller sees an abort. Without a failure
  // `result` is set, so the log line may dereference it.
  if (stop->load() || state.cancelled() != asio::cancellation_type::none) {
    if (!failure) log()->info("Backup nach Abbruch trotzdem fertig: {}", result->path);
    throw_cancelled();
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

asio::awaitable<std::optional<Json>> run_backup_task(tasks::TaskContext& ctx, bool full) {
  // A copy, because the pool threads use it across several suspensions.
  const config::Settings settings = ctx.settings();
  std::optional<std::string> progress_text = std::string(full ? BACKUP_PROGRESS_FULL : BACKUP_PROGRESS_DB);
  co_await ctx.report_progress(std::nullopt, progress_text);

  BackupOptions options;
  options.include_documents = full;
  options.now = ctx.clock().now();
  std::optional<BackupResult> result;
  std::exception_ptr failure;
  try {
    result = co_await create_backup_cancellable(ctx.pool(), settings, options);
  } catch (...) {
    failure = std::current_exception();
  }
  // Does not return, so `result` holds a value from here on.
  if (failure) throw_task_failure(failure);

  // The backup stands; a failed clean-up is only logged.
  const auto clean_now = ctx.clock().now();
  // The time is read anew after the creation, which can take long for a full backup; file ages are
  // then judged from the moment of the clean-up.
  auto clean = [&settings, clean_now] {
    return cleanup_old_backups(settings, BACKUP_KEEP_DAILY, BACKUP_KEEP_WEEKLY, BACKUP_KEEP_FULL, clean_now);
  };
  std::exception_ptr clean_failure;
  try {
    co_await offload(ctx.pool(), clean);
  } catch (...) {
    clean_failure = std::current_exception();
  }
  if (clean_failure) {
    // The one clean-up error that is passed on: swallowing a cancellation would let the task
    // finish as if no shutdown had been asked for.
    if (is_cancellation(clean_failure)) std::rethrow_exception(clean_failure);
    try {
      std::rethrow_exception(clean_failure);
    } catch (const std::exception& e) {
      log()->error("Aufräumen alter Backups fehlgeschlagen: {}", e.what());
    } catch (...) {
      log()->error("Aufräumen alter Backups fehlgeschlagen");
    }
  }

  Json out = Json::object();
  out["filename"] = result->filename;
  out["is_full"] = result->is_full;
  out["size_bytes"] = result->size_bytes;
  out["message"] = result->is_full ? "Vollbackup erstellt" : "Backup erstellt";
  co_return out;
}

// The handlers keep references to `rt` and `runner`, so both must outlive the router.
void register_backup_routes(http::Router& router, const Runtime& rt, tasks::TaskRunner& runner) {
  auto& start = router.post("/api/system/backup", [&runner](http::Request& req) { return handle_start_backup(runner, req); });
  start.doc = {"Backup starten", "system", nullptr, {"full"}};

  auto& list = router.get("/api/system/backups", [&rt](http::Request& req) { return handle_list_backups(rt, req); });
  list.doc = {"Backups auflisten", "system", nullptr, {}};

  auto& download = router.get("/api/system/backups/{filename}",
                              [&rt](http::Request& req) { return handle_download_backup(rt, req); });
  download.doc = {"Backup herunterladen", "system", nullptr, {}};
}

}  // namespace ordvena::admin
