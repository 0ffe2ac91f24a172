/*
 * Works through bulk re-analysis of documents as a queue kept in two tables, so that progress
 * outlives the process. A request is turned into a selection by preview_run, start_run stores it
 * as one run with ordered items, and RunRunner claims an item, has ReanalysisService create a
 * proposal and writes the result back. Status columns are the shared state between the blocking
 * functions and the runner: most updates name the status they expect, so a pause or cancel that
 * arrives during an analysis is not overwritten. Interrupted items have to be recovered before the
 * runner starts claiming.
 */
#include "reanalysis/runs.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "analysis/slot.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/periodic_loop.hpp"
#include "core/runtime.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "intake/queue_control.hpp"
#include "notifications/notifications.hpp"
#include "reanalysis/service.hpp"

namespace ordvena::reanalysis {
namespace {

namespace asio = boost::asio;
using db::RunItemStatus;
using db::RunStatus;

auto log() { return logging::get("ordvena.reanalysis"); }

// Built once, on first use. The text is spliced into SQL rather than bound, so it must come from
// constants and not from input.
const std::string& active_list() {
  static const std::string list = db::sql_in_list(db::ACTIVE_RUN_STATUSES);
  return list;
}

// Failures that lie with the model server: the item goes back into the queue and the run waits.
// Another kind fails the item at once.
constexpr std::array<ai::OllamaErrorKind, 4> WAIT_KINDS{ai::OllamaErrorKind::UNREACHABLE, ai::OllamaErrorKind::TIMEOUT,
                                                        ai::OllamaErrorKind::MODEL_MISSING,
                                                        ai::OllamaErrorKind::SERVER_ERROR};
// Has to stay a subset of WAIT_KINDS, because the cap is checked only after an error was accepted
// as a wait. UNREACHABLE and MODEL_MISSING are left out and so may wait without limit.
constexpr std::array<ai::OllamaErrorKind, 2> CAPPED_WAIT_KINDS{ai::OllamaErrorKind::TIMEOUT,
                                                               ai::OllamaErrorKind::SERVER_ERROR};

template <std::size_t N>
bool one_of(const std::array<ai::OllamaErrorKind, N>& kinds, ai::OllamaErrorKind k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// Reads columns by name, so the query must deliver the full row. A status text the enum does not
// know becomes DONE, which keeps such a run from being treated as running.
Run read_run(SQLite::Statement& q) {
  Run r;
  r.id = q.getColumn("id").getString();
  r.status = db::enum_from_db<RunStatus>(q.getColumn("status").getString()).value_or(RunStatus::DONE);
  r.model = q.getColumn("model").getString();
  r.with_ocr = db::get_bool(q.getColumn("with_ocr"));
  r.total = q.getColumn("total").getInt();
  r.created_at = db::opt_time(q.getColumn("created_at")).value_or(UtcTime{});
  r.finished_at = db::opt_time(q.getColumn("finished_at"));
  r.last_error = db::opt_string(q.getColumn("last_error"));
  return r;
}

// LIMIT 1 without an order relies on there being at most one active run. Callers that must not
// work on a paused run check the returned status themselves.
std::optional<Run> active_run(db::Session& s) {
  auto q = s.statement("SELECT * FROM reanalysis_runs WHERE status IN " + active_list() + " LIMIT 1");
  if (q.executeStep()) return read_run(q);
  return std::nullopt;
}

// Empty both for a missing run and for a status text the enum does not know.
std::optional<RunStatus> run_status(db::Session& s, const std::string& run_id) {
  auto q = s.statement("SELECT status FROM reanalysis_runs WHERE id = ?");
  q.bind(1, run_id);
  if (!q.executeStep()) return std::nullopt;
  return db::enum_from_db<RunStatus>(q.getColumn(0).getString());
}

// A status without items has no entry. Callers read the map with operator[], which adds the
// missing entry as 0 and therefore needs a non-const map.
std::map<RunItemStatus, int> item_counts(db::Session& s, const std::string& run_id) {
  std::map<RunItemStatus, int> out;
  auto q = s.statement("SELECT status, count(*) FROM reanalysis_run_items WHERE run_id = ? GROUP BY status");
  q.bind(1, run_id);
  while (q.executeStep()) {
    if (auto st = db::enum_from_db<RunItemStatus>(q.getColumn(0).getString())) out[*st] = q.getColumn(1).getInt();
  }
  return out;
}

// Sets a run without open items to DONE; only the call whose update succeeded creates the one
// notification. Returns whether this call finished the run.
bool finish_if_complete(db::Session& s, const std::string& run_id, UtcTime now) {
  {
    // PROCESSING counts as open too, so a run cannot end while its last document is still being
    // analysed.
    auto q = s.statement(
        "SELECT 1 FROM reanalysis_run_items WHERE run_id = ? AND status IN ('PENDING', 'PROCESSING') LIMIT 1");
    q.bind(1, run_id);
    if (q.executeStep()) return false;
  }
  // PAUSED is not accepted here: a run paused during its last item stays paused although nothing
  // is open. After a resume, the next process_next_item finds no PENDING item and finishes it.
  auto u = s.statement(
      "UPDATE reanalysis_runs SET status = 'DONE', finished_at = ?, last_error = NULL "
      "WHERE id = ? AND status IN ('RUNNING', 'WAITING_AI')");
  db::bind_time(u, 1, now);
  u.bind(2, run_id);
  // The number of changed rows decides who finished the run; a second caller gets 0 and stops
  // before the notification.
  if (u.exec() != 1) return false;
  auto counts = item_counts(s, run_id);
  const int proposed = counts[RunItemStatus::PROPOSED];
  const int unchanged = counts[RunItemStatus::UNCHANGED];
  const int failed = counts[RunItemStatus::FAILED];
  auto n = notifications::notify_reanalysis_done(s, proposed, unchanged, failed);
  log()->info("Neu-Analyse-Lauf {} fertig: {}", run_id, n.message);
  return true;
}

// An item back to PENDING while its run is active, else SKIPPED. Returns true when requeued.
bool release_item(db::Session& s, std::int64_t item_id) {
  // Run status and item status are evaluated in one statement, so a cancel cannot slip in between.
  // An item that already has its result no longer matches PROCESSING and keeps it.
  auto q = s.statement("UPDATE reanalysis_run_items SET status = CASE WHEN run_id IN (SELECT id FROM reanalysis_runs "
                       "WHERE status IN " + active_list() + ") THEN 'PENDING' ELSE 'SKIPPED' END "
                       "WHERE id = ? AND status = 'PROCESSING'");
  q.bind(1, static_cast<std::int64_t>(item_id));
  q.exec();
  // The update count does not tell which CASE branch applied, so the status is read back.
  auto r = s.statement("SELECT status FROM reanalysis_run_items WHERE id = ?");
  r.bind(1, static_cast<std::int64_t>(item_id));
  return r.executeStep() && r.getColumn(0).getString() == "PENDING";
}

// True for a row marked DELETED as well as for an id without a row.
bool document_gone(db::Session& s, const std::string& document_id) {
  auto q = s.statement("SELECT 1 FROM documents WHERE id = ? AND status != 'DELETED'");
  q.bind(1, document_id);
  return !q.executeStep();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Selection, start, control, summary

Json RunPreview::to_json() const {
  // The list of selected ids is left out; callers get only its size, as eligible.
  return Json{{"eligible", eligible},
              {"reviewed_excluded", reviewed_excluded},
              {"no_text_excluded", no_text_excluded},
              {"deleted_or_missing", deleted_or_missing},
              {"estimate_seconds", estimate_seconds},
              {"model", model}};
}

// Runs one of two queries and sorts the rows found into selected, reviewed or without text. It
// writes nothing, and start_run calls it again, so a start uses the state of that moment and not
// an earlier preview. When outdated is set, document_ids is ignored.
RunPreview preview_run(db::Session& s, const config::Settings& settings,
                       const std::optional<std::vector<std::string>>& document_ids, bool outdated, bool with_ocr) {
  RunPreview p;
  p.model = settings.OLLAMA_MODEL;
  std::optional<SQLite::Statement> q;
  std::size_t requested = 0;
  if (outdated) {
    // NULL needs its own test because a comparison with NULL is never true in SQL. Documents that
    // already have a proposal from the current model are left out, otherwise they would be
    // selected again until someone decides on it.
    q.emplace(s.db(),
              "SELECT d.id, d.review_status, d.ocr_text FROM documents d WHERE d.status != 'DELETED' "
              "AND (d.analysis_model IS NULL OR d.analysis_model = '' OR d.analysis_model != ?) "
              "AND NOT EXISTS (SELECT 1 FROM reanalysis_proposals p WHERE p.document_id = d.id AND p.model = ?) "
              "ORDER BY d.created_at, d.id");
    q->bind(1, settings.OLLAMA_MODEL);
    q->bind(2, settings.OLLAMA_MODEL);
  } else {
    // Duplicates are dropped before counting, since the query returns a document once. For A, B,
    // A, X with X unknown, requested is 3 and found is 2, which gives 1 missing; with the
    // duplicate counted it would be 2.
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& id : document_ids.value_or(std::vector<std::string>{}))
      if (seen.insert(id).second) ids.push_back(id);
    requested = ids.size();
    // The ids travel as one JSON array in a single parameter, so the length of the list does not
    // run into SQLite's limit on bound variables.
    q.emplace(s.db(),
              "SELECT d.id, d.review_status, d.ocr_text FROM documents d WHERE d.status != 'DELETED' "
              "AND d.id IN (SELECT value FROM json_each(?)) ORDER BY d.created_at, d.id");
    q->bind(1, Json(ids).dump());
  }
  std::size_t found = 0;
  while (q->executeStep()) {
    ++found;
    const std::string review = q->getColumn(1).getString();
    // The first matching test wins: a reviewed document without text counts as reviewed only. Each
    // row found therefore adds to exactly one of the three groups.
    if (review == db::to_db(db::ReviewStatus::REVIEWED)) {
      ++p.reviewed_excluded;
    } else if (!with_ocr && str::is_blank(q->getColumn(2).getString())) {
      ++p.no_text_excluded;
    } else {
      p.selected.push_back(q->getColumn(0).getString());
    }
  }
  // The outdated query has no requested list to compare with, so nothing can be missing there.
  p.deleted_or_missing = outdated ? 0 : static_cast<int>(requested - found);
  p.eligible = static_cast<int>(p.selected.size());
  // Ten documents give 10 * 45 = 450 seconds, or 900 with OCR.
  p.estimate_seconds = p.eligible * SECONDS_PER_DOCUMENT * (with_ocr ? OCR_FACTOR : 1);
  return p;
}

// Checks for an active run, selects, then inserts the run and its items in one transaction. The
// first check gives the usual conflict answer; the constraint on the insert decides when two
// starts overlap.
Run start_run(db::Session& s, const config::Settings& settings,
              const std::optional<std::vector<std::string>>& document_ids, bool outdated, bool with_ocr, UtcTime now) {
  if (auto active = active_run(s)) throw RunConflict(run_summary(s, *active));
  const RunPreview p = preview_run(s, settings, document_ids, outdated, with_ocr);
  if (p.selected.empty()) throw ApiError(422, EMPTY_SELECTION_MESSAGE);
  Run run;
  run.id = db::new_uuid();
  run.status = RunStatus::RUNNING;
  run.model = settings.OLLAMA_MODEL;
  run.with_ocr = with_ocr;
  run.total = p.eligible;
  run.created_at = now;
  try {
    auto q = s.statement(
        "INSERT INTO reanalysis_runs (id, status, model, with_ocr, total, created_at) VALUES (?, 'RUNNING', ?, ?, ?, ?)");
    q.bind(1, run.id);
    q.bind(2, run.model);
    db::bind_bool(q, 3, with_ocr);
    q.bind(4, run.total);
    db::bind_time(q, 5, now);
    q.exec();
  } catch (const SQLite::Exception& e) {
    // The low byte is the primary result code. An extended code such as SQLITE_CONSTRAINT_UNIQUE,
    // 2067, gives 19, which is SQLITE_CONSTRAINT.
    if ((e.getErrorCode() & 0xFF) != SQLITE_CONSTRAINT) throw;
    // A start at the same moment won the one active place.
    s.rollback();
    // Read after the rollback, outside the failed transaction. If no active run is found, the
    // constraint had another cause and the original exception goes on.
    if (auto active = active_run(s)) throw RunConflict(run_summary(s, *active));
    throw;
  }
  auto item = s.statement("INSERT INTO reanalysis_run_items (run_id, document_id, position, status) VALUES (?, ?, ?, 'PENDING')");
  // The index becomes the position, so the runner follows the order of the selection, oldest
  // document first.
  for (std::size_t i = 0; i < p.selected.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    item.reset();
    item.clearBindings();
    item.bind(1, run.id);
    item.bind(2, p.selected[i]);
    item.bind(3, static_cast<std::int64_t>(i));
    item.exec();
  }
  // Run and items must appear together. If the runner saw the run without items, it would find
  // nothing open and set it to DONE.
  s.commit();
  log()->info("Neu-Analyse-Lauf {} gestartet: {} Dokumente (OCR={})", run.id, run.total, with_ocr ? "True" : "False");
  return run;
}

// Must run before the runner claims anything. Taking a live item out of PROCESSING would make the
// runner's final update match no row, and its result would be lost.
int recover_reanalysis_runs(db::Session& s) {
  const int n = s.exec("UPDATE reanalysis_run_items SET status = 'PENDING' WHERE status = 'PROCESSING'");
  s.commit();
  if (n > 0) log()->info("{} unterbrochene Neu-Analyse(n) wieder eingereiht", n);
  return n;
}

std::optional<Run> find_run(db::Session& s, const std::string& run_id) {
  auto q = s.statement("SELECT * FROM reanalysis_runs WHERE id = ?");
  q.bind(1, run_id);
  if (q.executeStep()) return read_run(q);
  return std::nullopt;
}

std::optional<Run> current_run(db::Session& s) {
  if (auto active = active_run(s)) return active;
  // rowid breaks the tie between runs with the same created_at in favour of the later insert.
  auto q = s.statement("SELECT * FROM reanalysis_runs ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (q.executeStep()) return read_run(q);
  return std::nullopt;
}

// Counts come fresh from the items, while total, status and last_error come from the given Run, so
// pass one that was just read.
Json run_summary(db::Session& s, const Run& run) {
  auto counts = item_counts(s, run.id);
  const int proposed = counts[RunItemStatus::PROPOSED];
  const int unchanged = counts[RunItemStatus::UNCHANGED];
  const int failed = counts[RunItemStatus::FAILED];
  const int skipped = counts[RunItemStatus::SKIPPED];
  Json failures = Json::array();
  {
    // The LEFT JOIN keeps entries whose document row is gone, with a null title. Items skipped by
    // a cancel carry no error and are not listed. The limit shortens this list, not the counts.
    auto q = s.statement(
        "SELECT i.document_id, d.title, i.error FROM reanalysis_run_items i LEFT JOIN documents d ON d.id = i.document_id "
        "WHERE i.run_id = ? AND i.status IN ('FAILED', 'SKIPPED') AND i.error IS NOT NULL ORDER BY i.position LIMIT ?");
    q.bind(1, run.id);
    q.bind(2, RUN_FAILURES_LIMIT);
    while (q.executeStep()) {
      failures.push_back(Json{{"document_id", q.getColumn(0).getString()},
                              {"title", q.getColumn(1).isNull() ? Json(nullptr) : Json(q.getColumn(1).getString())},
                              {"error", q.getColumn(2).getString()}});
    }
  }
  Json j = Json::object();
  j["id"] = run.id;
  j["status"] = std::string(db::to_db(run.status));
  j["model"] = run.model;
  j["with_ocr"] = run.with_ocr;
  j["total"] = run.total;
  // Counts items in a final state. With 4 proposed, 2 unchanged, 1 failed and 3 still open, done
  // is 7 of 10.
  j["done"] = proposed + unchanged + failed + skipped;
  j["proposed"] = proposed;
  j["unchanged"] = unchanged;
  j["failed"] = failed;
  j["skipped"] = skipped;
  j["last_error"] = run.last_error ? Json(*run.last_error) : Json(nullptr);
  j["created_at"] = run.created_at.to_iso();
  j["finished_at"] = run.finished_at ? Json(run.finished_at->to_iso()) : Json(nullptr);
  j["failures"] = std::move(failures);
  return j;
}

// Maps the action to a target status and the statuses it may start from, then lets a conditional
// UPDATE decide. The caller has to commit, otherwise the runner does not see the change.
Run set_run_status(db::Session& s, const std::string& run_id, const std::string& action, UtcTime now) {
  RunStatus target = RunStatus::RUNNING;
  std::vector<RunStatus> allowed;
  if (action == "pause") {
    target = RunStatus::PAUSED;
    allowed = {RunStatus::RUNNING, RunStatus::WAITING_AI};
  } else if (action == "resume") {
    target = RunStatus::RUNNING;
    allowed = {RunStatus::PAUSED};
  } else if (action == "cancel") {
    target = RunStatus::CANCELLED;
    allowed = {RunStatus::RUNNING, RunStatus::PAUSED, RunStatus::WAITING_AI};
  } else {
    throw ApiError(422, "Unbekannte Aktion: " + action);
  }
  auto run = find_run(s, run_id);
  if (!run) throw ApiError(404, RUN_NOT_FOUND_MESSAGE);
  // Repeating an action is harmless: pausing a paused run or cancelling a cancelled one returns it
  // unchanged instead of a 409.
  if (run->status == target) return *run;
  // Resuming a run that already runs (or waits for the model) changes nothing.
  if (action == "resume" && (run->status == RunStatus::RUNNING || run->status == RunStatus::WAITING_AI)) return *run;

  std::vector<std::string> from;
  for (auto st : allowed) from.push_back("'" + std::string(db::to_db(st)) + "'");
  // The status is tested again inside the UPDATE, so a run that finished after find_run read it is
  // not brought back to life; no row changes and the caller gets the 409.
  auto q = s.statement("UPDATE reanalysis_runs SET status = ?" +
                       std::string(target == RunStatus::CANCELLED ? ", finished_at = ?" : "") +
                       " WHERE id = ? AND status IN (" + str::join(from, ", ") + ")");
  // The placeholder for finished_at exists only for a cancel, so the run id is parameter 3 there
  // and parameter 2 otherwise.
  int i = 1;
  q.bind(i++, std::string(db::to_db(target)));
  if (target == RunStatus::CANCELLED) db::bind_time(q, i++, now);
  q.bind(i, run_id);
  if (q.exec() != 1) throw ApiError(409, RUN_FINISHED_MESSAGE);
  if (target == RunStatus::CANCELLED) {
    // An item in PROCESSING is left to the runner, which still records its result or skips it when
    // it would have to be requeued.
    auto items = s.statement("UPDATE reanalysis_run_items SET status = 'SKIPPED' WHERE run_id = ? AND status = 'PENDING'");
    items.bind(1, run_id);
    items.exec();
  }
  // Read again so that the caller gets the new status and finished_at.
  return *find_run(s, run_id);
}

// ---------------------------------------------------------------------------------------------
// The runner

struct RunRunner::Outcome {
  bool wait = false;  // a model wait: no final state
  RunItemStatus status = RunItemStatus::FAILED;
  // Must be set whenever wait is true, because process_next_item dereferences it to fill
  // last_error.
  std::optional<std::string> error;
  bool gave_up = false;  // a capped item that stopped waiting
};

// Also drops counts of items that were cancelled while waiting and so never reached a final
// outcome.
void RunRunner::reset_counters() {
  backoff_ = 0;
  wait_counts_.clear();
}

asio::awaitable<RunRunner::Outcome> RunRunner::analyse_item(const Run& run, std::int64_t item_id,
                                                            std::string document_id) {
  // This coroutine turns the result or exception of create_proposal into an Outcome and leaves the
  // item row to process_next_item. Cancellation and failures of its own database sessions are
  // passed on to that caller.
  auto& db = rt_.db();
  auto& pool = rt_.pool();
  // Deleted or released meanwhile: nothing to analyse.
  auto skip = co_await db.session(pool, [&](db::Session& s) -> std::optional<std::string> {
    auto q = s.statement("SELECT status, review_status FROM documents WHERE id = ?");
    q.bind(1, document_id);
    if (!q.executeStep() || q.getColumn(0).getString() == "DELETED") return std::string(DOCUMENT_GONE_MESSAGE);
    if (q.getColumn(1).getString() == "REVIEWED") return std::string(REVIEWED_MEANWHILE_MESSAGE);
    return std::nullopt;
  });
  Outcome out;
  if (skip) {
    out.status = RunItemStatus::SKIPPED;
    out.error = *skip;
    co_return out;
  }

  // The handlers only note what happened, because co_await is not allowed inside a catch block;
  // the follow-up comes after it.
  std::optional<ai::OllamaErrorKind> wait_kind;
  std::string wait_message;
  bool task_error = false;
  try {
    auto created = co_await service_.create_proposal(nullptr, document_id, run.with_ocr, run.id);
    out.status = created.status == STATUS_PROPOSED ? RunItemStatus::PROPOSED : RunItemStatus::UNCHANGED;
  } catch (const ReanalysisLLMError& e) {
    if (one_of(WAIT_KINDS, e.kind())) {
      wait_kind = e.kind();
      wait_message = e.what();
    } else {
      out.status = RunItemStatus::FAILED;
      out.error = e.what();
    }
  } catch (const tasks::TaskError& e) {
    task_error = true;
    out.error = e.what();
  } catch (const std::exception& e) {
    // A cancellation has to pass through, otherwise a shutdown would be recorded as a failed
    // document.
    if (is_cancellation(std::current_exception())) throw;
    log()->error("Neu-Analyse von Dokument {} im Lauf {} fehlgeschlagen: {}", document_id, run.id, e.what());
    out.status = RunItemStatus::FAILED;
    out.error = internal_error_message(e);
  }
  if (task_error) {
    // A task error may just mean that the document was deleted during the analysis. That is a
    // skip, not a failure, so the database is asked again.
    const bool gone = co_await db.session(pool, [&](db::Session& s) { return document_gone(s, document_id); });
    out.status = gone ? RunItemStatus::SKIPPED : RunItemStatus::FAILED;
    if (gone) out.error = std::string(DOCUMENT_GONE_MESSAGE);
  }
  if (wait_kind) {
    // The kind is tested first, so the counter rises only for capped kinds. With a cap of 3, the
    // first and second timeout of an item wait and the third fails it. An UNREACHABLE in between
    // neither counts nor resets.
    if (one_of(CAPPED_WAIT_KINDS, *wait_kind) && ++wait_counts_[item_id] >= MAX_WAIT_ATTEMPTS) {
      // The same document keeps timing out: the fault may lie in the document itself.
      out.status = RunItemStatus::FAILED;
      out.error = wait_message;
      out.gave_up = true;
    } else {
      out.wait = true;
      out.error = wait_message;
      co_return out;
    }
  }
  // Reached with a final state only; the wait branch returns earlier and keeps its count for the
  // next attempt.
  wait_counts_.erase(item_id);
  co_return out;
}

// Goes through release of leftovers, claim, analysis, recording and a possible wait. A false
// result makes the loop sleep, a true one leads straight to the next step.
asio::awaitable<bool> RunRunner::process_next_item() {
  if (control_.is_queue_paused()) co_return false;
  auto& db = rt_.db();
  auto& pool = rt_.pool();
  const UtcTime now = UtcTime::from(rt_.clock().now());

  // Only this runner claims items, one at a time: a PROCESSING item now is left over from a failure.
  co_await db.session(pool, [&](db::Session& s) {
    const int n = s.exec("UPDATE reanalysis_run_items SET status = CASE WHEN run_id IN (SELECT id FROM reanalysis_runs "
                         "WHERE status IN " + active_list() + ") THEN 'PENDING' ELSE 'SKIPPED' END "
                         "WHERE status = 'PROCESSING'");
    s.commit();
    if (n > 0) log()->warn("{} haengende Neu-Analyse-Eintraege freigegeben", n);
  });
  if (slot_.taken()) co_return false;

  struct Step {
    std::optional<Run> run;
    std::int64_t item_id = 0;
    std::string document_id;
    // Idle means nothing to do now. Finished and Taken had no document to analyse but still report
    // work, so the next step follows without a pause.
    enum { Idle, Finished, Taken, Claimed } what = Idle;
  };
  // The immediate transaction takes the write lock before the first read, so run status, job check
  // and claim belong to the same state.
  auto step = co_await db.session(pool, [&](db::Session& s) {
    Step st;
    st.run = active_run(s);
    if (!st.run || st.run->status == RunStatus::PAUSED) return st;
    // New intake goes first.
    auto jobs = s.statement("SELECT 1 FROM processing_jobs WHERE status IN ('PENDING', 'PROCESSING') LIMIT 1");
    // The jobs are checked again before each item, so a long run gives way to new intake after at
    // most the current document.
    if (jobs.executeStep()) return st;
    auto q = s.statement(
        "SELECT id, document_id FROM reanalysis_run_items WHERE run_id = ? AND status = 'PENDING' ORDER BY position LIMIT 1");
    q.bind(1, st.run->id);
    if (!q.executeStep()) {
      // Reached when no PENDING item is left. If the run cannot be closed, the step stays Idle.
      if (finish_if_complete(s, st.run->id, now)) st.what = Step::Finished;
      s.commit();
      return st;
    }
    st.item_id = q.getColumn(0).getInt64();
    st.document_id = q.getColumn(1).getString();
    auto claim = s.statement("UPDATE reanalysis_run_items SET status = 'PROCESSING' WHERE id = ? AND status = 'PENDING'");
    claim.bind(1, static_cast<std::int64_t>(st.item_id));
    // The claim counts only if the row was still PENDING.
    st.what = claim.exec() == 1 ? Step::Claimed : Step::Taken;
    s.commit();
    return st;
  }, db::TxMode::Immediate);
  if (step.what == Step::Idle) co_return false;
  if (step.what != Step::Claimed) co_return true;
  const Run& run = *step.run;
  std::optional<int> wait_seconds;
  std::string wait_error;
  bool failed = false;
  try {
    Outcome out = co_await analyse_item(run, step.item_id, step.document_id);
    const bool success = !out.wait && (out.status == RunItemStatus::PROPOSED || out.status == RunItemStatus::UNCHANGED);
    // A skipped document or an ordinary failure leaves the back-off as it is. An item that gave up
    // resets it, so the next document starts again with the shortest wait.
    if (success || out.gave_up) backoff_ = 0;
    const UtcTime done_at = UtcTime::from(rt_.clock().now());
    const bool should_wait = co_await db.session(pool, [&](db::Session& s) {
      bool wait = false;
      if (out.wait) {
        // Back to PENDING only while the run is active (one statement, so a cancel cannot be undone).
        auto q = s.statement("UPDATE reanalysis_run_items SET status = 'PENDING' WHERE id = ? AND status = 'PROCESSING' "
                             "AND EXISTS (SELECT 1 FROM reanalysis_runs WHERE id = ? AND status IN " + active_list() + ")");
        q.bind(1, static_cast<std::int64_t>(step.item_id));
        q.bind(2, run.id);
        // One changed row means that the item was requeued; none means that the run is no longer
        // active.
        if (q.exec() == 1) {
          auto e = s.statement("UPDATE reanalysis_runs SET last_error = ? WHERE id = ? AND status IN " + active_list());
          e.bind(1, *out.error);
          e.bind(2, run.id);
          e.exec();
          // Limited to RUNNING so that a pause made during the analysis is not replaced by
          // WAITING_AI.
          auto w = s.statement("UPDATE reanalysis_runs SET status = 'WAITING_AI' WHERE id = ? AND status = 'RUNNING'");
          w.bind(1, run.id);
          w.exec();
          // A run paused meanwhile gives false here: no sleep, and the back-off does not grow.
          const auto st = run_status(s, run.id);
          wait = st == RunStatus::RUNNING || st == RunStatus::WAITING_AI;
        } else {
          // The cancel skipped PENDING items only, and this one was PROCESSING at that time, so it
          // is closed here.
          auto k = s.statement("UPDATE reanalysis_run_items SET status = 'SKIPPED' WHERE id = ? AND status = 'PROCESSING'");
          k.bind(1, static_cast<std::int64_t>(step.item_id));
          k.exec();
        }
      } else {
        if (success || out.gave_up) {
          // Ends the waiting state and clears its message. A paused run does not match and stays
          // paused.
          auto r = s.statement("UPDATE reanalysis_runs SET status = 'RUNNING', last_error = NULL "
                               "WHERE id = ? AND status = 'WAITING_AI'");
          r.bind(1, run.id);
          r.exec();
        }
        // Recorded even when the run was cancelled meanwhile: the proposal stays.
        auto q = s.statement("UPDATE reanalysis_run_items SET status = ?, error = ? WHERE id = ? AND status = 'PROCESSING'");
        q.bind(1, std::string(db::to_db(out.status)));
        db::bind_opt(q, 2, out.error);
        q.bind(3, static_cast<std::int64_t>(step.item_id));
        q.exec();
      }
      (void)finish_if_complete(s, run.id, done_at);
      // Item result, run status and a possible finish take effect in one commit. A requeued item
      // is PENDING again and so keeps the run open.
      s.commit();
      return wait;
    }, db::TxMode::Immediate);
    if (should_wait) {
      // Consecutive waits take 30, 60, 120, 300 and 900 seconds; the index stops at 4, so later
      // ones stay at 900.
      wait_seconds = WAIT_BACKOFF_S[static_cast<std::size_t>(std::min(backoff_, 4))];
      ++backoff_;
      wait_error = out.error.value_or("");
    }
  } catch (const std::exception&) {
    if (is_cancellation(std::current_exception())) throw;
    // Only noted here, since releasing the item needs co_await, which a catch block does not
    // allow.
    failed = true;
  }
  if (failed) {
    log()->warn("Neu-Analyse-Lauf {}: Dokument {} wird erneut eingereiht", run.id, step.document_id);
    try {
      co_await db.session(pool, [&](db::Session& s) {
        (void)release_item(s, step.item_id);
        s.commit();
      }, db::TxMode::Immediate);
    } catch (const std::exception&) {
      if (is_cancellation(std::current_exception())) throw;
      // The item then stays in PROCESSING until the sweep at the start of a later step frees it.
      log()->error("Neu-Analyse-Lauf {}: Freigeben von Eintrag {} fehlgeschlagen", run.id, step.item_id);
    }
    // Reporting no work makes the loop sleep, so a lasting fault does not retry the same document
    // without a break.
    co_return false;
  }
  if (wait_seconds) {
    log()->warn("Neu-Analyse-Lauf {} wartet {} s auf die KI: {}", run.id, *wait_seconds, wait_error);
    // The item kept its position, so the next step normally takes the same document again. The run
    // may still be WAITING_AI then, which does not stop a claim.
    co_await wait_for_ai(run.id, *wait_seconds);
  }
  co_return true;
}

// The id is taken by value, so the coroutine holds its own copy across its suspensions.
asio::awaitable<void> RunRunner::wait_for_ai(std::string run_id, int seconds) {
  // In short steps, so that pausing or cancelling ends the wait within seconds.
  int waited = 0;
  while (waited < seconds) {
    // A wait of 30 seconds becomes six steps of 5; the minimum keeps a last step from
    // overshooting.
    const int step = std::min(IDLE_POLL_S, seconds - waited);
    co_await rt_.clock().sleep_for(std::chrono::seconds(step));
    waited += step;
    auto st = co_await rt_.db().session(rt_.pool(), [&](db::Session& s) { return run_status(s, run_id); });
    // Any other status ends the wait, including RUNNING: pausing and then resuming leads to an
    // immediate new attempt.
    if (st != RunStatus::WAITING_AI) co_return;
  }
}

// Zero asks for the next step at once, an empty value for the normal period.
asio::awaitable<std::optional<Clock::Duration>> RunRunner::round() {
  const bool worked = co_await process_next_item();
  if (worked) co_return Clock::Duration::zero();
  co_return std::nullopt;
}

asio::awaitable<void> RunRunner::run() {
  log()->info("Neu-Analyse-Runner gestartet");
  PeriodicLoop loop;
  loop.name = "Neu-Analyse-Runner";
  loop.period = std::chrono::seconds(IDLE_POLL_S);
  loop.error_wait = std::chrono::seconds(IDLE_POLL_S);
  // The loop holds this pointer, so the runner must outlive it.
  loop.round = [this]() { return round(); };
  // Receives what process_next_item does not catch itself, such as a database error during the
  // sweep or the claim. The loop goes on after error_wait.
  loop.on_error = [](const std::exception& e) { log()->error("Fehler im Neu-Analyse-Runner: {}", e.what()); };
  co_await run_periodic(rt_.clock(), std::move(loop));
}

}  // namespace ordvena::reanalysis
