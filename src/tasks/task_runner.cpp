#include "tasks/task_runner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

#include "core/async.hpp"
#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/database.hpp"

namespace ordvena::tasks {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.tasks"); }

UtcTime now_of(const Runtime& rt) { return UtcTime::from(rt.clock().now()); }

// Blocking work on the worker pool. Unlike a plain co_spawn onto the pool, a cancellation that
// arrives while the work runs does not make the pool side throw once the work is done: the caller
// gets the result, and the cancellation takes effect at its next co_await.
//
// Callables are taken by reference: they live in the caller's full expression or frame. (Closures
// with owned captures passed by value into a coroutine are destroyed twice by GCC 12.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(asio::thread_pool& pool, F&& f) {
  using R = std::invoke_result_t<F&>;
  auto* fn = &f;
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [fn]() -> asio::awaitable<R> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return (*fn)();
      },
      asio::use_awaitable);
}

// One unit of work in a session of its own on the app's database.
template <class F>
auto in_session(const Runtime& rt, F&& fn, db::TxMode mode = db::TxMode::Deferred)
    -> asio::awaitable<std::invoke_result_t<F&, db::Session&>> {
  auto* database = &rt.db();
  auto unit = [database, &fn, mode] { return database->run(fn, mode); };
  co_return co_await blocking(rt.pool(), unit);
}


// A mutex for coroutines of one event loop: waiters queue up in order and are handed the lock.
class StartLock {
public:
  asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    try {
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      give_up(waiter);
      throw;
    }
    if (!waiter->granted) {
      give_up(waiter);
      throw_cancelled();
    }
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // ownership passes on without the lock ever being free
    next->timer.cancel();
  }

private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  void give_up(const std::shared_ptr<Waiter>& waiter) {
    if (waiter->granted) {
      unlock();
      return;
    }
    std::erase(waiters_, waiter);
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct StartLockGuard {
  StartLock& lock;
  ~StartLockGuard() { lock.unlock(); }
};

std::string key_text(const std::optional<std::string>& key) { return key ? *key : "None"; }

// Stores FAILED with the given text; a failure of that update is only logged.
asio::awaitable<void> store_failure(const Runtime& rt, const std::string& id, const std::string& text,
                                    const char* failure_log) {
  try {
    auto now = now_of(rt);
    co_await in_session(rt, [&](db::Session& s) { mark_failed(s, id, text, now); });
  } catch (const std::exception& e) {
    log()->error(fmt::runtime(failure_log), id);
    log()->error("{}: {}", exception_type_name(e), e.what());
  }
}

// The shutdown mark, written although the runner is being cancelled: the cancellation state is reset
// with cancellation disabled first, so neither the pending cancellation nor a second one stops it.
#define ORDVENA_STORE_SHUTDOWN_MARK(rt, id)                                                        \
  do {                                                                                              \
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());               \
    co_await store_failure(rt, id, SHUTDOWN_MESSAGE, "Task {} konnte beim Abbruch nicht markiert werden"); \
  } while (false)

asio::awaitable<void> run_task(const Runtime& rt, std::shared_ptr<TaskContext> ctx, TaskWork work) {
  const std::string id = ctx->task_id;
  const std::string kind = ctx->kind;
  std::optional<std::string> failure;  // the stored text of a failure of steps 1 and 2
  std::optional<Json> result;
  std::exception_ptr unexpected;
  try {
    auto started = now_of(rt);
    co_await in_session(rt, [&](db::Session& s) { mark_running(s, id, started); });
    result = co_await work(*ctx);
  } catch (const TaskError& e) {
    failure = task_error_text(e);
    log()->warn("Hintergrund-Vorgang {} ({}) fehlgeschlagen: {}", id, kind, *failure);
  } catch (const ApiError& e) {
    failure = task_error_text(e);
    log()->warn("Hintergrund-Vorgang {} ({}) fehlgeschlagen: {}", id, kind, *failure);
  } catch (const std::exception& e) {
    failure = task_error_text(e);
    unexpected = std::current_exception();
  } catch (...) {
    failure = "Interner Fehler (unknown) \u2014 Details im Server-Log.";
    unexpected = std::current_exception();
  }

  // Whatever the work did once the task was cancelled, the task ends with the shutdown mark.
  if (ORDVENA_COROUTINE_CANCELLED()) {
    ORDVENA_STORE_SHUTDOWN_MARK(rt, id);
    throw_cancelled();
  }

  if (failure) {
    if (unexpected) {
      try {
        std::rethrow_exception(unexpected);
      } catch (const std::exception& e) {
        log()->error("Hintergrund-Vorgang {} ({}) mit unerwartetem Fehler abgebrochen: {}: {}", id, kind,
                     exception_type_name(e), e.what());
      } catch (...) {
        log()->error("Hintergrund-Vorgang {} ({}) mit unerwartetem Fehler abgebrochen", id, kind);
      }
    }
    co_await store_failure(rt, id, *failure, "Task {} konnte nicht als FAILED markiert werden");
    co_return;
  }

  std::exception_ptr store_error;
  try {
    std::optional<std::string> stored;
    if (result && !result->is_null()) stored = result->dump();  // throws for text that is not UTF-8
    auto finished = now_of(rt);
    co_await in_session(rt, [&](db::Session& s) { mark_succeeded(s, id, stored, finished); });
    log()->info("Hintergrund-Vorgang {} ({}) abgeschlossen", id, kind);
    co_return;
  } catch (...) {
    store_error = std::current_exception();
  }
  if (ORDVENA_COROUTINE_CANCELLED()) {
    ORDVENA_STORE_SHUTDOWN_MARK(rt, id);
    throw_cancelled();
  }
  std::string text;
  try {
    std::rethrow_exception(store_error);
  } catch (const std::exception& e) {
    log()->error("Ergebnis von Task {} konnte nicht gespeichert werden: {}: {}", id, exception_type_name(e),
                 e.what());
    text = task_error_text(e);
  } catch (...) {
    log()->error("Ergebnis von Task {} konnte nicht gespeichert werden", id);
    text = "Interner Fehler (unknown) \u2014 Details im Server-Log.";
  }
  co_await store_failure(rt, id, text, "Task {} konnte nicht als FAILED markiert werden");
}

}  // namespace

// The running tasks and the start lock. Touched only on the event loop.
struct TaskRunner::State : std::enable_shared_from_this<TaskRunner::State> {
  explicit State(const Runtime& rt) : rt_(rt) {}

  asio::awaitable<db::BackgroundTask> start(std::string kind, TaskWork work, TaskOptions options) {
    co_await lock_.lock();
    StartLockGuard guard{lock_};
    auto now = now_of(rt_);
    auto task = co_await in_session(
        rt_,
        [&](db::Session& s) {
          if (options.key) {
            if (auto active = find_active_task(s, kind, *options.key))
              throw TaskConflictError(*active, options.conflict_message);
          }
          if (options.max_active && count_active_tasks(s, kind) >= *options.max_active)
            throw TaskLimitError(options.limit_message);
          return insert_task(s, kind, options.key, now, options.conflict_message);
        },
        db::TxMode::Immediate);
    launch(task, std::move(work));
    log()->info("Hintergrund-Vorgang gestartet: {} (kind={}, key={})", task.id, task.kind, key_text(task.key));
    co_return task;
  }

  asio::awaitable<void> shutdown() {
    std::vector<std::shared_ptr<Running>> all;
    for (auto& [id, entry] : running_) all.push_back(entry);
    for (auto& entry : all)
      if (!entry->done) entry->signal.emit(asio::cancellation_type::all);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto& entry : all) {
      while (!entry->done) {
        timer.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  asio::awaitable<void> wait_done(const std::string& id) {
    auto it = running_.find(id);
    if (it == running_.end()) co_return;
    auto entry = it->second;
    while (!entry->done) {
      boost::system::error_code ec;
      co_await entry->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  [[nodiscard]] std::size_t running() const {
    std::size_t n = 0;
    for (const auto& [id, entry] : running_) n += entry->done ? 0 : 1;
    return n;
  }

  struct Running {
    explicit Running(asio::any_io_executor ex) : finished(std::move(ex)) {
      finished.expires_at(asio::steady_timer::time_point::max());
    }
    std::string id;
    std::string name;  // "background-task:<kind>:<id>"
    asio::cancellation_signal signal;
    bool done = false;
    asio::steady_timer finished;  // cancelled when the runner has ended: wakes wait_done
  };

  void launch(const db::BackgroundTask& task, TaskWork work) {
    auto entry = std::make_shared<Running>(rt_.ioc().get_executor());
    entry->id = task.id;
    entry->name = "background-task:" + task.kind + ":" + task.id;
    running_[task.id] = entry;
    auto ctx = std::make_shared<TaskContext>(rt_, task.id, task.kind, task.key);
    std::weak_ptr<State> self = weak_from_this();
    auto ex = rt_.ioc().get_executor();
    asio::co_spawn(ex, run_task(rt_, std::move(ctx), std::move(work)),
                   asio::bind_cancellation_slot(entry->signal.slot(), [self, entry, ex](std::exception_ptr e) {
                     entry->done = true;
                     entry->finished.cancel();
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() != asio::error::operation_aborted)
                           log()->error("{} beendet mit Fehler: {}", entry->name, se.what());
                       } catch (const std::exception& ex2) {
                         log()->error("{} beendet mit Fehler: {}", entry->name, ex2.what());
                       } catch (...) {
                       }
                     }
                     // Removed after the runner has fully unwound (its slot lives in the entry).
                     asio::post(ex, [self, entry] {
                       if (auto manager = self.lock()) {
                         auto it = manager->running_.find(entry->id);
                         if (it != manager->running_.end() && it->second == entry) manager->running_.erase(it);
                       }
                     });
                   }));
  }

  const Runtime& rt_;
  StartLock lock_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};


TaskRunner::TaskRunner(const Runtime& runtime) : runtime_(runtime), state_(std::make_shared<State>(runtime)) {}

TaskRunner::~TaskRunner() = default;

asio::awaitable<void> TaskContext::report_progress(std::optional<double> percent, std::optional<std::string> text) {
  std::optional<int> whole;
  if (percent && std::isfinite(*percent)) whole = static_cast<int>(std::clamp(*percent, -1.0, 101.0));
  if (!whole && !text) co_return;
  if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
  try {
    auto* database = &runtime_->db();
    const std::string& id = task_id;
    auto write = [&] {
      database->run([&](db::Session& s) {
        // Never wait the full busy time-out for a progress line: when the work itself holds the
        // write lock, the wait could only end in failure.
        auto& conn = s.db();
        struct Restore {
          SQLite::Database& c;
          ~Restore() {
            try {
              c.setBusyTimeout(db::SQLITE_BUSY_TIMEOUT_MS);
            } catch (...) {
            }
          }
        } restore{conn};
        conn.setBusyTimeout(PROGRESS_BUSY_TIMEOUT_MS);
        update_progress(s, id, whole, text);
      });
    };
    co_await blocking(runtime_->pool(), write);
  } catch (const std::exception& e) {
    log()->warn("Fortschritt fuer Task {} nicht gespeichert: {}", task_id, e.what());
  }
  // A cancellation of the task must still reach the work.
  if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
}

namespace {

asio::awaitable<db::BackgroundTask> start_task_on(std::shared_ptr<TaskRunner::State> state, std::string kind,
                                                  TaskWork work, TaskOptions options) {
  co_return co_await state->start(std::move(kind), std::move(work), std::move(options));
}

asio::awaitable<void> wait_task_done_on(std::shared_ptr<TaskRunner::State> state, std::string task_id) {
  co_await state->wait_done(task_id);
}

}  // namespace

// Plain functions in front of the coroutines: callers may pass temporaries (lambdas, options), which
// are moved into the coroutine frame here.
asio::awaitable<db::BackgroundTask> start_task(TaskRunner& runner, std::string kind, TaskWork work,
                                               TaskOptions options) {
  return start_task_on(runner.state(), std::move(kind), std::move(work), std::move(options));
}

asio::awaitable<void> wait_task_done(TaskRunner& runner, std::string task_id) {
  return wait_task_done_on(runner.state(), std::move(task_id));
}

asio::awaitable<void> shutdown_tasks(TaskRunner& runner) { return runner.state()->shutdown(); }

std::size_t running_task_count(TaskRunner& runner) { return runner.state()->running(); }

asio::awaitable<int> recover_interrupted_tasks(const Runtime& rt) {
  auto now = now_of(rt);
  auto* database = &rt.db();
  auto step = [&] { return recover_interrupted_tasks(*database, now); };
  co_return co_await blocking(rt.pool(), step);
}

asio::awaitable<int> prune_finished_tasks(const Runtime& rt, int days) {
  auto now = now_of(rt);
  auto* database = &rt.db();
  auto step = [&] { return prune_finished_tasks(*database, now, days); };
  co_return co_await blocking(rt.pool(), step);
}

}  // namespace ordvena::tasks
