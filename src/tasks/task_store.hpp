#pragma once
// Background tasks as rows of `background_tasks`: the typed errors, the fixed texts, the JSON shape
// of a task, and the blocking SQL operations. Everything here runs on a worker thread (call it inside
// db.session(...) or offload it); the coroutine side lives in tasks/task_runner.hpp.
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utc_time.hpp"
#include "db/models.hpp"

namespace ordvena::db {
class Database;
class Session;
}  // namespace ordvena::db

namespace ordvena::tasks {

inline constexpr const char* DEFAULT_CONFLICT_MESSAGE = "Dieser Vorgang läuft bereits.";
inline constexpr const char* DEFAULT_LIMIT_MESSAGE =
    "Es laufen bereits zu viele Vorgänge dieser Art. Bitte warten, bis sie fertig sind.";
inline constexpr const char* INTERRUPTED_MESSAGE = "Neustart während Ausführung — Vorgang wurde abgebrochen.";
inline constexpr const char* SHUTDOWN_MESSAGE = "Server wurde während der Ausführung beendet — Vorgang abgebrochen.";
inline constexpr const char* TASK_NOT_FOUND_DETAIL = "Vorgang nicht gefunden";

inline constexpr std::size_t MAX_ERROR_CHARS = 2000;         // stored error texts (code points)
inline constexpr std::size_t MAX_PROGRESS_TEXT_CHARS = 500;  // stored progress texts (code points)
inline constexpr int FINISHED_RETENTION_DAYS = 30;

// An expected failure of a task's work: its German message is stored as the task's error and shown.
class TaskError : public std::runtime_error {
public:
  explicit TaskError(const std::string& message) : std::runtime_error(message) {}
};

// A task of the same kind and key is already active: 409 {"detail": message, "task": active task}.
class TaskConflictError : public ApiError {
public:
  TaskConflictError(db::BackgroundTask active, const std::string& message);
  [[nodiscard]] const db::BackgroundTask& task() const noexcept { return task_; }

private:
  db::BackgroundTask task_;
};

// Too many active tasks of one kind: 429 {"detail": message}.
class TaskLimitError : public ApiError {
public:
  explicit TaskLimitError(const std::string& message) : ApiError(429, message) {}
};

// {"id", "kind", "key", "status", "progress_percent", "progress_text", "result", "error", "created_at",
//  "started_at", "finished_at", "done"}; "done" is true unless PENDING or RUNNING.
[[nodiscard]] Json task_response(const db::BackgroundTask& task);

// The text stored for a failed task: a TaskError's message, an ApiError's detail, otherwise only
// internal_error_message(e). Cut to MAX_ERROR_CHARS.
[[nodiscard]] std::string task_error_text(const std::exception& e);
// Cuts to at most `max_chars` code points (never inside a UTF-8 sequence).
[[nodiscard]] std::string cut_chars(const std::string& text, std::size_t max_chars);

// ---- queries (blocking, inside a session) ----
[[nodiscard]] std::optional<db::BackgroundTask> find_task(db::Session& s, const std::string& id);
// The active (PENDING or RUNNING) task of kind and key, if any.
[[nodiscard]] std::optional<db::BackgroundTask> find_active_task(db::Session& s, const std::string& kind,
                                                               const std::string& key);
[[nodiscard]] int count_active_tasks(db::Session& s, const std::string& kind);

struct TaskFilter {
  std::optional<std::string> kind;  // exact
  std::optional<std::string> key;   // exact
  bool active_only = false;
  int limit = 20;
};
// Newest created_at first.
[[nodiscard]] std::vector<db::BackgroundTask> list_tasks(db::Session& s, const TaskFilter& filter);

// Inserts a PENDING task and commits. When the insert hits the one-active-task-per-(kind, key) index
// (a start that bypassed the start lock), rolls back and throws TaskConflictError with the active
// task; if no active task is found after all, the database error propagates.
[[nodiscard]] db::BackgroundTask insert_task(db::Session& s, const std::string& kind,
                                             const std::optional<std::string>& key, UtcTime now,
                                             const std::string& conflict_message);

// ---- state changes of the runner (each commits) ----
void mark_running(db::Session& s, const std::string& id, UtcTime now);
// `result_json` is the JSON text of the result, or nullopt for none.
void mark_succeeded(db::Session& s, const std::string& id, const std::optional<std::string>& result_json,
                    UtcTime now);
// `error` is stored cut to MAX_ERROR_CHARS; result and progress stay as they are.
void mark_failed(db::Session& s, const std::string& id, const std::string& error, UtcTime now);
// Clamps/cuts like report_progress; a field given as nullopt is left unchanged. Commits.
void update_progress(db::Session& s, const std::string& id, std::optional<int> percent,
                     const std::optional<std::string>& text);

// ---- start-up housekeeping (blocking; each opens its own session) ----
// Every PENDING or RUNNING task lost its runner: FAILED with INTERRUPTED_MESSAGE. Returns the number.
int recover_interrupted_tasks(db::Database& db, UtcTime now);
// Deletes SUCCEEDED/FAILED tasks that finished more than `days` days before `now`. Returns the number.
int prune_finished_tasks(db::Database& db, UtcTime now, int days = FINISHED_RETENTION_DAYS);

}  // namespace ordvena::tasks
