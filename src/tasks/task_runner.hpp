#pragma once
// Starting and running background tasks on the application's event loop.
//
//   auto task = co_await tasks::start_task(runner, "backup",
//       [&settings](tasks::TaskContext& ctx) -> boost::asio::awaitable<std::optional<Json>> {
//         co_await ctx.report_progress(10, "Sichere Datenbank …");
//         auto info = co_await offload(ctx.pool(), [&] { return make_backup(settings); });  // blocking part
//         co_return Json{{"filename", info.name}};
//       },
//       tasks::TaskOptions::keyed("global", "Es läuft bereits ein Backup."));
//   co_return http::Response::json(tasks::task_response(task), 202);
//
// Rules for work functions:
//  - never use the request's session; open short sessions through ctx.db() / ctx.pool();
//  - never keep a write transaction open across slow work, and commit before report_progress;
//  - throw TaskError with a German text for expected failures; an ApiError is stored with its detail;
//    anything else is stored only as internal_error_message(e) and logged with its details;
//  - the work runs as a coroutine on the event loop: blocking parts are offloaded by the work itself.
//
// Every function here must be called (and awaited) on the application's event loop: the table of
// running tasks and the start lock are touched only there. The composition root owns the one
// TaskRunner of the process.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/forward.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "db/models.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::tasks {

// A progress write waits at most this long for the database's write lock (instead of the full busy
// time-out): progress is best effort, and a work that holds the lock itself would only stall.
inline constexpr int PROGRESS_BUSY_TIMEOUT_MS = 500;

// What the work function receives.
class TaskContext {
public:
  TaskContext(const Runtime& runtime, std::string task_id, std::string kind, std::optional<std::string> key)
      : task_id(std::move(task_id)), kind(std::move(kind)), key(std::move(key)), runtime_(&runtime) {}

  std::string task_id;
  std::string kind;
  std::optional<std::string> key;

  // The session factory: open sessions with co_await ctx.db().session(ctx.pool(), fn).
  [[nodiscard]] db::Database& db() const { return runtime_->db(); }
  [[nodiscard]] boost::asio::thread_pool& pool() const { return runtime_->pool(); }
  [[nodiscard]] Clock& clock() const { return runtime_->clock(); }
  [[nodiscard]] const config::Settings& settings() const { return runtime_->settings(); }

  // Stores progress in a short transaction of its own: the percent truncated to a whole number and
  // clamped to 0..100, the text cut to 500 characters; nothing happens when neither is given. A
  // failure (for example the database locked by a write transaction the work still holds) is logged
  // and never thrown; only a cancellation of the task passes through.
  boost::asio::awaitable<void> report_progress(std::optional<double> percent,
                                               std::optional<std::string> text = std::nullopt);

private:
  const Runtime* runtime_;
};

// The work: returns the result (already in its JSON form: dates as ISO text, amounts as numbers,
// records as objects) or nullopt for none.
using TaskWork = std::function<boost::asio::awaitable<std::optional<Json>>(TaskContext&)>;

struct TaskOptions {
  std::optional<std::string> key;                            // none: never in conflict
  std::string conflict_message = DEFAULT_CONFLICT_MESSAGE;   // 409 text when kind+key is active
  std::optional<int> max_active;                             // cap on active tasks of the kind
  std::string limit_message = DEFAULT_LIMIT_MESSAGE;         // 429 text when the cap is reached

  // TaskOptions::keyed("global", "Es läuft bereits ein Backup.")
  [[nodiscard]] static TaskOptions keyed(std::string key, std::string conflict_message = DEFAULT_CONFLICT_MESSAGE) {
    TaskOptions o;
    o.key = std::move(key);
    o.conflict_message = std::move(conflict_message);
    return o;
  }
  // TaskOptions::keyed(id, ...).capped(3, "Es laufen bereits mehrere ...")
  [[nodiscard]] TaskOptions capped(int max, std::string message = DEFAULT_LIMIT_MESSAGE) && {
    max_active = max;
    limit_message = std::move(message);
    return std::move(*this);
  }
};

// The running tasks and the start lock of the process. Touched only on its event loop.
class TaskRunner {
public:
  explicit TaskRunner(const Runtime& runtime);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  [[nodiscard]] const Runtime& runtime() const noexcept { return runtime_; }

  // The table of running tasks and the start lock (defined in task_runner.cpp).
  struct State;
  [[nodiscard]] const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
  const Runtime& runtime_;
  std::shared_ptr<State> state_;
};

// Creates the PENDING task and launches its runner; returns the new record (answer it with 202 and
// task_response). Throws TaskConflictError or TaskLimitError before anything is launched.
boost::asio::awaitable<db::BackgroundTask> start_task(TaskRunner& runner, std::string kind, TaskWork work,
                                                      TaskOptions options = {});

// Cancels every running task and waits until all have ended; each marks itself FAILED with
// SHUTDOWN_MESSAGE.
boost::asio::awaitable<void> shutdown_tasks(TaskRunner& runner);

// Waits until the runner of the task has ended (at once when it is not running in this process).
boost::asio::awaitable<void> wait_task_done(TaskRunner& runner, std::string task_id);

// Number of runners that have not ended yet.
[[nodiscard]] std::size_t running_task_count(TaskRunner& runner);

// Start-up steps on the application's database (offloaded to the worker pool, time from the clock).
boost::asio::awaitable<int> recover_interrupted_tasks(const Runtime& runtime);
boost::asio::awaitable<int> prune_finished_tasks(const Runtime& runtime, int days = FINISHED_RETENTION_DAYS);

}  // namespace ordvena::tasks
