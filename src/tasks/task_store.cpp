/*
 * Turns each state change of a background task into one SQL write with its own commit, and turns
 * rows back into records and JSON. A row goes from insert_task through mark_running and
 * update_progress to mark_succeeded or mark_failed; the two housekeeping functions deal with rows
 * left over from earlier. The writes by id do not look at the row's current status, so the caller
 * has to keep that order. Which statuses count as active comes from one list, shared by the SQL
 * filters and the JSON "done" flag.
 */
#include "tasks/task_store.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"

namespace ordvena::tasks {

namespace {

// Built once, on first use, and then shared. The statuses are written into the SQL text rather
// than bound, so they take up no placeholder and the bind positions in the queries below do not
// depend on how many there are.
const std::string& active_list() {
  static const std::string list = db::sql_in_list(db::ACTIVE_TASK_STATUSES);
  return list;
}

Json time_or_null(const std::optional<UtcTime>& t) { return t ? Json(t->to_iso()) : Json(nullptr); }

}  // namespace

// The base class is initialised before task_, so task_response still reads an intact record; only
// afterwards is it moved into the member.
TaskConflictError::TaskConflictError(db::BackgroundTask active, const std::string& message)
    : ApiError(409, message, Json{{"task", task_response(active)}}), task_(std::move(active)) {}

Json task_response(const db::BackgroundTask& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["kind"] = t.kind;
  j["key"] = t.key ? Json(*t.key) : Json(nullptr);
  j["status"] = std::string(db::to_db(t.status));
  j["progress_percent"] = t.progress_percent ? Json(*t.progress_percent) : Json(nullptr);
  j["progress_text"] = t.progress_text ? Json(*t.progress_text) : Json(nullptr);
  Json result = nullptr;
  if (t.result) {
    // A stored text that is not JSON (written by hand) is shown as the text itself.
    result = Json::parse(*t.result, nullptr, false);
    // Parsing runs with exceptions turned off, so bad text yields a discarded value that has to be
    // replaced before it enters the response.
    if (result.is_discarded()) result = *t.result;
  }
  j["result"] = std::move(result);
  j["error"] = t.error ? Json(*t.error) : Json(nullptr);
  j["created_at"] = t.created_at.to_iso();
  j["started_at"] = time_or_null(t.started_at);
  j["finished_at"] = time_or_null(t.finished_at);
  j["done"] = !db::contains(db::ACTIVE_TASK_STATUSES, t.status);
  return j;
}

std::string cut_chars(const std::string& text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text;  // bytes >= code points
  // The byte count only settles short texts. With a limit of 500, 400 times "ä" is 800 bytes but
  // 400 code points, so it gets past the first test and is returned whole here.
  if (uni::length(text) <= max_chars) return text;
  return uni::substr(text, 0, max_chars);
}

std::string task_error_text(const std::exception& e) {
  std::string text;
  if (const auto* te = dynamic_cast<const TaskError*>(&e)) {
    text = te->what();
  } else if (const auto* api = dynamic_cast<const ApiError*>(&e)) {
    // A structured detail has no single message, so its JSON text is stored instead.
    text = api->detail().is_string() ? api->detail().get<std::string>() : api->detail().dump();
  } else {
    text = internal_error_message(e);
  }
  return cut_chars(text, MAX_ERROR_CHARS);
}

std::optional<db::BackgroundTask> find_task(db::Session& s, const std::string& id) {
  auto q = s.statement("SELECT * FROM background_tasks WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return db::read_background_task(q);
}

std::optional<db::BackgroundTask> find_active_task(db::Session& s, const std::string& kind,
                                                   const std::string& key) {
  auto q = s.statement("SELECT * FROM background_tasks WHERE kind = ? AND key = ? AND status IN " + active_list() +
                       " ORDER BY created_at DESC LIMIT 1");
  q.bind(1, kind);
  q.bind(2, key);
  if (!q.executeStep()) return std::nullopt;
  return db::read_background_task(q);
}

int count_active_tasks(db::Session& s, const std::string& kind) {
  auto q = s.statement("SELECT COUNT(*) FROM background_tasks WHERE kind = ? AND status IN " + active_list());
  q.bind(1, kind);
  // COUNT(*) without GROUP BY yields exactly one row, even when nothing matches, so the result of
  // the step needs no check.
  q.executeStep();
  return q.getColumn(0).getInt();
}

std::vector<db::BackgroundTask> list_tasks(db::Session& s, const TaskFilter& f) {
  // The always-true condition lets each optional filter be appended with AND, whichever of them
  // are set.
  std::string sql = "SELECT * FROM background_tasks WHERE 1 = 1";
  if (f.kind) sql += " AND kind = ?";
  if (f.key) sql += " AND key = ?";
  if (f.active_only) sql += " AND status IN " + active_list();
  // rowid breaks ties between tasks with the same created_at, which keeps the order stable.
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  auto q = s.statement(sql);
  // Values must be bound in the order in which their conditions were appended. With only a key
  // given, the key is 1 and the limit 2; with kind and key, the limit is 3.
  int i = 1;
  if (f.kind) q.bind(i++, *f.kind);
  if (f.key) q.bind(i++, *f.key);
  q.bind(i, f.limit);
  std::vector<db::BackgroundTask> out;
  while (q.executeStep()) out.push_back(db::read_background_task(q));
  return out;
}

// The returned record is assembled in memory and not read back, so it carries only the fields set
// here. The statement lives inside the try block and is therefore gone before the handler rolls
// back.
db::BackgroundTask insert_task(db::Session& s, const std::string& kind, const std::optional<std::string>& key,
                               UtcTime now, const std::string& conflict_message) {
  db::BackgroundTask t;
  t.id = db::new_uuid();
  t.kind = kind;
  t.key = key;
  t.status = db::TaskStatus::PENDING;
  t.created_at = now;
  try {
    auto q = s.statement("INSERT INTO background_tasks (id, kind, key, status, created_at) VALUES (?, ?, ?, ?, ?)");
    q.bind(1, t.id);
    q.bind(2, kind);
    db::bind_opt(q, 3, key);
    q.bind(4, std::string(db::to_db(db::TaskStatus::PENDING)));
    db::bind_time(q, 5, now);
    q.exec();
    s.commit();
  } catch (const SQLite::Exception& e) {
    // The extended code separates a unique index violation from other constraint failures. Without
    // a key there is nothing to look up, and SQLite treats NULLs in a unique index as distinct, so
    // such an error is passed on.
    if (e.getExtendedErrorCode() != SQLITE_CONSTRAINT_UNIQUE || !key) throw;
    s.rollback();
    auto active = find_active_task(s, kind, *key);
    // Ends the lookup's read as well, so the session is left with no open transaction whichever
    // exception follows.
    s.rollback();
    // The other task may have finished between the failed insert and the lookup; this rethrows the
    // original database error.
    if (!active) throw;
    throw TaskConflictError(*active, conflict_message);
  }
  return t;
}

void mark_running(db::Session& s, const std::string& id, UtcTime now) {
  auto q = s.statement("UPDATE background_tasks SET status = ?, started_at = ? WHERE id = ?");
  q.bind(1, std::string(db::to_db(db::TaskStatus::RUNNING)));
  db::bind_time(q, 2, now);
  q.bind(3, id);
  q.exec();
  s.commit();
}

// Progress is set to 100 even if the work never reported any, while the last progress text stays
// in place.
void mark_succeeded(db::Session& s, const std::string& id, const std::optional<std::string>& result_json,
                    UtcTime now) {
  auto q = s.statement(
      "UPDATE background_tasks SET status = ?, result = ?, progress_percent = 100, finished_at = ? WHERE id = ?");
  q.bind(1, std::string(db::to_db(db::TaskStatus::SUCCEEDED)));
  db::bind_opt(q, 2, result_json);
  db::bind_time(q, 3, now);
  q.bind(4, id);
  q.exec();
  s.commit();
}

void mark_failed(db::Session& s, const std::string& id, const std::string& error, UtcTime now) {
  auto q = s.statement("UPDATE background_tasks SET status = ?, error = ?, finished_at = ? WHERE id = ?");
  q.bind(1, std::string(db::to_db(db::TaskStatus::FAILED)));
  // Cutting again does no harm to a text from task_error_text and covers callers that pass their
  // own.
  q.bind(2, cut_chars(error, MAX_ERROR_CHARS));
  db::bind_time(q, 3, now);
  q.bind(4, id);
  q.exec();
  s.commit();
}

void update_progress(db::Session& s, const std::string& id, std::optional<int> percent,
                     const std::optional<std::string>& text) {
  // With neither value the SET list would be empty and the statement invalid SQL.
  if (!percent && !text) return;
  std::string sql = "UPDATE background_tasks SET ";
  if (percent) sql += "progress_percent = ?";
  if (text) sql += std::string(percent ? ", " : "") + "progress_text = ?";
  sql += " WHERE id = ?";
  auto q = s.statement(sql);
  // The index moves only for fields that are present: with text alone, the text is 1 and the id 2.
  // A percent of 130 is stored as 100.
  int i = 1;
  if (percent) q.bind(i++, std::clamp(*percent, 0, 100));
  if (text) q.bind(i++, cut_chars(*text, MAX_PROGRESS_TEXT_CHARS));
  q.bind(i, id);
  q.exec();
  s.commit();
}

// Matches rows by status alone and cannot tell whether a runner is still alive, so it has to run
// before any task is started.
int recover_interrupted_tasks(db::Database& database, UtcTime now) {
  int changed = database.run([&](db::Session& s) {
    auto q = s.statement("UPDATE background_tasks SET status = ?, error = ?, finished_at = ? WHERE status IN " +
                         active_list());
    q.bind(1, std::string(db::to_db(db::TaskStatus::FAILED)));
    q.bind(2, INTERRUPTED_MESSAGE);
    db::bind_time(q, 3, now);
    int n = q.exec();
    s.commit();
    return n;
  });
  if (changed > 0)
    logging::get("ordvena.tasks")
        ->warn("{} unterbrochene(r) Hintergrund-Vorgang/Vorgaenge auf FAILED gesetzt", changed);
  return changed;
}

int prune_finished_tasks(db::Database& database, UtcTime now, int days) {
  // With 30 days and now at 31 March 12:00, the cutoff is 1 March 12:00. The comparison is strict,
  // so a task that finished exactly then is kept.
  auto cutoff = UtcTime(now.time_point() - std::chrono::days(days));
  return database.run([&](db::Session& s) {
    auto q = s.statement("DELETE FROM background_tasks WHERE status IN (?, ?) AND finished_at IS NOT NULL "
                         "AND finished_at < ?");
    q.bind(1, std::string(db::to_db(db::TaskStatus::SUCCEEDED)));
    q.bind(2, std::string(db::to_db(db::TaskStatus::FAILED)));
    db::bind_time(q, 3, cutoff);
    int n = q.exec();
    s.commit();
    return n;
  });
}

}  // namespace ordvena::tasks
