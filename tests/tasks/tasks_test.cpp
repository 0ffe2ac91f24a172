/*
 * Exercises background tasks against a running test server: conflicts and caps at the start,
 * stored outcomes, progress, shutdown, start-up recovery, pruning and the HTTP routes. The test
 * thread is not the event loop: it spawns coroutines onto the application's io_context and blocks
 * on their futures, and hands plain callables to on_loop. Results are read back either from the
 * database row or from the JSON of /api/tasks. Where a task has to stay active, its work waits at
 * a gate that the test opens on the loop once the checks are done.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "startup/application.hpp"
#include "http/router.hpp"
#include "support/app/test_server.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::tasks {
namespace {

namespace asio = boost::asio;
using test::TestServer;
using Result = asio::awaitable<std::optional<Json>>;

// Holds a task's work until the test opens it. Used on the event loop only.
class Gate {
public:
  // With the latest possible expiry the timer does not run out by itself; a wait ends through
  // cancel().
  explicit Gate(asio::io_context& ioc) : timer_(ioc) { timer_.expires_at(asio::steady_timer::time_point::max()); }
  asio::awaitable<void> wait() {
    // The flag is tested first, so a wait that begins after open() returns at once. The cancelled
    // wait reports its error into ec instead of throwing.
    while (!open_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void open() {
    open_ = true;
    // Cancelling completes all pending waits on the timer, so one open() releases several tasks
    // that share the gate.
    timer_.cancel();
  }

private:
  asio::steady_timer timer_;
  bool open_ = false;
};

class TaskTest : public ::testing::Test {
protected:
  // The clock is a parameter so that a derived fixture can run the same server on a clock of its
  // own.
  explicit TaskTest(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>())
      : server_(std::make_unique<TestServer>(nullptr, std::move(clock))) {}

  TestServer& server() { return *server_; }
  startup::Application& app() { return server_->app(); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // get() blocks the test thread until the coroutine ends and rethrows its exception, which is
    // how EXPECT_THROW gets to see a conflict. Calling this on the event loop would block the loop
    // that has to run the coroutine.
    return asio::co_spawn(app().ioc(), std::move(aw), asio::use_future).get();
  }
  void run_void(asio::awaitable<void> aw) { asio::co_spawn(app().ioc(), std::move(aw), asio::use_future).get(); }

  // Returns once the task is registered, not when its work has ended; follow with wait_done()
  // before checking an outcome.
  db::BackgroundTask start(const std::string& kind, TaskWork work, TaskOptions options = {}) {
    return run(start_task(app().tasks(), kind, std::move(work), std::move(options)));
  }
  void wait_done(const std::string& id) { run_void(wait_task_done(app().tasks(), id)); }

  db::BackgroundTask row(const std::string& id) {
    // The lookup result is dereferenced unchecked, so the id must belong to an existing row. This
    // does not go through the event loop, so it also works after the server has stopped.
    return app().db().run([&](db::Session& s) { return *find_task(s, id); });
  }

  // A task whose work waits at the gate and then returns {"ok": true}.
  TaskWork gated(Gate& gate) {
    // The gate is held by reference: a test has to let its gated tasks finish, or stop the server,
    // before its local gate goes out of scope.
    return [&gate](TaskContext&) -> Result {
      co_await gate.wait();
      co_return Json{{"ok", true}};
    };
  }

  std::unique_ptr<TestServer> server_;
};

// ---- start, conflict, cap ----

TEST_F(TaskTest, SecondStartOfOneKindAndKeyAnswers409WithTheFirstTask) {
  Gate gate(app().ioc());
  server().on_loop([&] {
    app().router().post("/api/test/backup", [this, &gate](http::Request&) -> asio::awaitable<http::Response> {
      // A conflict leaves start_task as an exception, so the handler builds just the 202 answer.
      // The 409 body with the running task is made from the error.
      auto task = co_await start_task(app().tasks(), kinds::BACKUP, gated(gate),
                                      TaskOptions::keyed(kinds::GLOBAL_KEY, kinds::BACKUP_CONFLICT));
      co_return http::Response::json(task_response(task), 202);
    });
  });

  auto first = server().request("POST", "/api/test/backup");
  ASSERT_EQ(first.status, 202);
  auto task = first.json();
  // The answer shows the row as start_task returned it, so it reads PENDING even if the runner has
  // moved on since.
  EXPECT_EQ(task["status"], "PENDING");
  EXPECT_EQ(task["done"], false);
  EXPECT_EQ(task["key"], "global");

  auto second = server().request("POST", "/api/test/backup");
  ASSERT_EQ(second.status, 409);
  auto body = second.json();
  EXPECT_EQ(body["detail"], "Es läuft bereits ein Backup.");
  EXPECT_EQ(body["task"]["id"], task["id"]);
  EXPECT_EQ(body["task"]["kind"], "backup");

  auto active = server().get("/api/tasks?kind=backup&active=true").json();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], task["id"]);

  server().on_loop([&] { gate.open(); });
  wait_done(task["id"]);
  auto done = server().get("/api/tasks/" + task["id"].get<std::string>()).json();
  EXPECT_EQ(done["status"], "SUCCEEDED");
  EXPECT_EQ(done["result"], (Json{{"ok", true}}));
  // The work reported no progress at all; success alone sets 100.
  EXPECT_EQ(done["progress_percent"], 100);
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_NE(done["started_at"], nullptr);
  EXPECT_TRUE(done["finished_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(server().get("/api/tasks?kind=backup&active=true").json().empty());

  // Once the first has finished, the kind is free again.
  auto third = server().request("POST", "/api/test/backup");
  ASSERT_EQ(third.status, 202);
  wait_done(third.json()["id"]);
}

TEST_F(TaskTest, StartsIssuedTogetherAreSerialisedByTheStartLock) {
  Gate gate(app().ioc());
  auto options = TaskOptions::keyed("42", kinds::EMAIL_FETCH_CONFLICT);
  // Both starts are queued before either is awaited, so they can interleave on the loop. The one
  // queued first is expected to win: a.get() must return a task and b.get() must throw.
  auto a = asio::co_spawn(app().ioc(), start_task(app().tasks(), kinds::EMAIL_FETCH, gated(gate), options), asio::use_future);
  auto b = asio::co_spawn(app().ioc(), start_task(app().tasks(), kinds::EMAIL_FETCH, gated(gate), options), asio::use_future);
  auto first = a.get();
  try {
    (void)b.get();
    FAIL() << "second start must conflict";
  } catch (const TaskConflictError& e) {
    EXPECT_EQ(e.task().id, first.id);
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.detail(), "Für dieses Konto läuft bereits ein Abruf.");
  }
  server().on_loop([&] { gate.open(); });
  wait_done(first.id);
}

TEST_F(TaskTest, CapOnActiveTasksOfAKindAnswers429AndKeysStillConflictBelowIt) {
  Gate gate(app().ioc());
  auto with_key = [](std::string key) {
    // Both rules apply to one start: the key allows one active task per document, the cap limits
    // the active tasks of the whole kind.
    return TaskOptions::keyed(std::move(key), kinds::REANALYZE_CONFLICT)
        .capped(kinds::REANALYZE_MAX_ACTIVE, kinds::REANALYZE_LIMIT);
  };
  auto first = start(kinds::REANALYZE, gated(gate), with_key("doc-1"));
  // Same document while only one is active: conflict, not limit.
  EXPECT_THROW(start(kinds::REANALYZE, gated(gate), with_key("doc-1")), TaskConflictError);
  // The refused second start of doc-1 took no slot, so doc-2 and doc-3 still fit.
  start(kinds::REANALYZE, gated(gate), with_key("doc-2"));
  start(kinds::REANALYZE, gated(gate), with_key("doc-3"));
  try {
    // The key doc-4 is free, but doc-1, doc-2 and doc-3 already fill the cap, so the limit error
    // is raised and not the conflict.
    start(kinds::REANALYZE, gated(gate), with_key("doc-4"));
    FAIL() << "the fourth must hit the cap";
  } catch (const TaskLimitError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.detail(), "Es laufen bereits mehrere Re-Analysen. Bitte warten, bis sie fertig sind.");
  }
  // Other kinds and tasks without key are unaffected; two keyless tasks of one kind coexist.
  start("export", gated(gate));
  start("export", gated(gate));
  std::size_t running = 0;
  server().on_loop([&] { running = running_task_count(app().tasks()); });
  // Three re-analyses and two exports; the two refused starts do not count.
  EXPECT_EQ(running, 5u);
  auto listed = server().get("/api/tasks?kind=reanalyze&key=doc-1").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], first.id);

  server().on_loop([&] { gate.open(); });
  // Polls on the loop, where the count is also read above, until all five runners are gone. The
  // lambda is a temporary, but run_void blocks within the same expression, so its captured this
  // stays valid for the coroutine.
  run_void([this]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (running_task_count(app().tasks()) > 0) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  auto fourth = start(kinds::REANALYZE, gated(gate), with_key("doc-4"));  // a slot is free again
  wait_done(fourth.id);
}

TEST_F(TaskTest, ActiveRowInsertedBehindTheLockIsReportedAsConflictByTheIndex) {
  // insert_task is called directly, without start_task and its lock, so the database index is the
  // one thing left to stop the second row.
  auto other = app().db().run([](db::Session& s) {
    return insert_task(s, "backup", std::string("global"), UtcTime::now(), DEFAULT_CONFLICT_MESSAGE);
  });
  try {
    (void)app().db().run([](db::Session& s) {
      return insert_task(s, "backup", std::string("global"), UtcTime::now(), "läuft schon");
    });
    FAIL() << "the unique index must reject the second active row";
  } catch (const TaskConflictError& e) {
    EXPECT_EQ(e.task().id, other.id);
    // The message is the one passed by the caller that was refused, not the one given with the
    // first row.
    EXPECT_EQ(e.detail(), "läuft schon");
    // The error carries the active task under "task", the same field that the 409 answer shows.
    EXPECT_EQ(e.extra()["task"]["id"], other.id);
  }
  // Without key nothing conflicts.
  EXPECT_NO_THROW(app().db().run([](db::Session& s) {
    (void)insert_task(s, "backup", std::nullopt, UtcTime::now(), DEFAULT_CONFLICT_MESSAGE);
    (void)insert_task(s, "backup", std::nullopt, UtcTime::now(), DEFAULT_CONFLICT_MESSAGE);
  }));
}

// ---- outcomes ----

struct FailureCase {
  // Appears in the failure output through SCOPED_TRACE, as all cases share one loop.
  const char* name;
  // Throws the exception under test from inside the task's work.
  std::function<void()> raise;
  // The text expected in the row's error column.
  std::string stored;
};

// Task errors and HTTP errors keep their own text. Any other exception is reduced to its type
// name, so that the path and the SQL in its message do not reach the row. A text of 3000
// characters is cut to 2000.
TEST_F(TaskTest, FailuresStoreOnlyTheUserText) {
  const std::string long_text(3000, 'x');
  std::vector<FailureCase> cases{
      {"task error", [] { throw TaskError("Das Konto ist nicht erreichbar."); }, "Das Konto ist nicht erreichbar."},
      {"http error", [] { throw not_found("Dokument nicht gefunden"); }, "Dokument nicht gefunden"},
      {"unexpected",
       [] { throw std::runtime_error("/home/anna/ordvena.db: UPDATE documents SET title='geheim'"); },
       "Interner Fehler (runtime_error) — Details im Server-Log."},
      {"long task error", [&] { throw TaskError(long_text); }, std::string(2000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raise = c.raise;
    auto task = start("probe", [raise](TaskContext&) -> Result {
      // The co_return below makes this lambda a coroutine, so the exception surfaces when the work
      // is awaited, not when it is called.
      raise();
      co_return std::nullopt;
    });
    wait_done(task.id);
    auto t = row(task.id);
    EXPECT_EQ(t.status, db::TaskStatus::FAILED);
    EXPECT_EQ(t.error, c.stored);
    EXPECT_EQ(t.result, std::nullopt);
    EXPECT_TRUE(t.finished_at.has_value());
  }
}

TEST_F(TaskTest, ResultThatCannotBeStoredFailsTheTaskNeutrally) {
  // The two bytes are not valid UTF-8, so turning the result into JSON text throws after the work
  // itself has succeeded. The task must still reach a final state.
  auto task = start("probe", [](TaskContext&) -> Result { co_return Json{{"name", std::string("\xff\xfe")}}; });
  wait_done(task.id);
  auto t = row(task.id);
  EXPECT_EQ(t.status, db::TaskStatus::FAILED);
  EXPECT_EQ(t.error, "Interner Fehler (type_error) — Details im Server-Log.");
}

TEST_F(TaskTest, ResultIsStoredInJsonFormAndNothingStaysNull) {
  auto with_result = start("probe", [](TaskContext&) -> Result {
    co_return Json{{"count", 3}, {"amount", 12.5}, {"day", "2026-12-15"}, {"items", Json::array({1, 2})}};
  });
  // Work without a result counts as a success too; its result is then null in the JSON.
  auto without = start("probe", [](TaskContext&) -> Result { co_return std::nullopt; });
  wait_done(with_result.id);
  wait_done(without.id);
  auto a = server().get("/api/tasks/" + with_result.id).json();
  EXPECT_EQ(a["result"], (Json{{"count", 3}, {"amount", 12.5}, {"day", "2026-12-15"}, {"items", {1, 2}}}));
  auto b = server().get("/api/tasks/" + without.id).json();
  EXPECT_EQ(b["status"], "SUCCEEDED");
  EXPECT_EQ(b["result"], nullptr);
}

// ---- progress ----

TEST_F(TaskTest, ProgressIsClampedCutAndNeverFailsTheWork) {
  struct Seen {
    std::optional<int> percent;
    std::optional<std::string> text;
  };
  // Filled on the loop by the work and read by the test thread after wait_done(), so it needs no
  // lock.
  std::vector<Seen> seen;
  std::string long_text;
  // 600 characters of two bytes each make 1200 bytes, enough to exceed the limit on the text.
  for (int i = 0; i < 600; ++i) long_text += "ä";
  auto task = start("probe", [&](TaskContext& ctx) -> Result {
    auto look = [&]() -> asio::awaitable<void> {
      // Reads the row back from the database, so the snapshot shows what was stored and not what
      // was passed in.
      auto t = co_await ctx.db().session(ctx.pool(), [&](db::Session& s) { return *find_task(s, ctx.task_id); });
      seen.push_back({t.progress_percent, t.progress_text});
    };
    // Percentages are clamped and truncated: 150 becomes 100, -5 becomes 0 and 42.9 becomes 42.
    co_await ctx.report_progress(150);
    co_await look();
    co_await ctx.report_progress(-5, std::string("Seite 1"));
    co_await look();
    co_await ctx.report_progress(42.9);
    co_await look();
    // A missing argument leaves the stored value alone: here the percentage stays 42 while the
    // text changes, and the next call changes neither.
    co_await ctx.report_progress(std::nullopt, long_text);
    co_await look();
    co_await ctx.report_progress(std::nullopt, std::nullopt);
    co_await look();
    // The work holds a write transaction of its own: the progress write cannot get the lock and is
    // dropped, and the work goes on.
    {
      auto held = ctx.db().open_session();
      // SQLite admits one writer at a time, so this uncommitted insert keeps the progress write
      // out.
      held.exec("INSERT INTO system_settings (key, value) VALUES ('probe', 'x')");
      co_await ctx.report_progress(77, std::string("verloren"));
      // Ends the write transaction, so that the runner can store the outcome later, and discards
      // the probe row.
      held.rollback();
    }
    co_await look();
    co_return Json("fertig");
  });
  wait_done(task.id);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].percent, 100);
  EXPECT_EQ(seen[1].percent, 0);
  EXPECT_EQ(seen[1].text, "Seite 1");
  EXPECT_EQ(seen[2].percent, 42);
  EXPECT_EQ(seen[2].text, "Seite 1");
  ASSERT_TRUE(seen[3].text.has_value());
  EXPECT_EQ(*seen[3].text, long_text.substr(0, 1000));  // 500 two-byte characters
  EXPECT_EQ(seen[4].percent, 42);
  EXPECT_EQ(seen[5].percent, 42);
  // The last snapshot equals the one before it: neither 77 nor its text was stored.
  EXPECT_EQ(seen[5].text, seen[3].text);
  auto t = row(task.id);
  EXPECT_EQ(t.status, db::TaskStatus::SUCCEEDED);
  EXPECT_EQ(t.progress_percent, 100);
  // The column holds JSON text, so a plain string is stored with its quotes.
  EXPECT_EQ(t.result, "\"fertig\"");
}

// ---- shutdown ----

TEST_F(TaskTest, ShutdownMarksARunningTaskWithTheShutdownText) {
  Gate gate(app().ioc());
  bool reached = false;
  bool after_gate = false;
  auto task = start("backup", [&](TaskContext& ctx) -> Result {
    co_await ctx.report_progress(10, std::string("Sichere …"));
    // Set and polled on the event loop, so a plain bool is enough.
    reached = true;
    co_await gate.wait();
    after_gate = true;
    co_return Json{{"ok", true}};
  });
  // Let the runner reach the gate.
  run_void([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!reached) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  // The gate is still closed, so stop() itself has to end the waiting work and mark its row before
  // it returns.
  server().stop();
  EXPECT_FALSE(after_gate);
  EXPECT_EQ(running_task_count(app().tasks()), 0u);
  auto t = row(task.id);
  EXPECT_EQ(t.status, db::TaskStatus::FAILED);
  EXPECT_EQ(t.error, "Server wurde während der Ausführung beendet — Vorgang abgebrochen.");
  // The last progress text survives the failure and still tells how far the task had come.
  EXPECT_EQ(t.progress_text, "Sichere …");
  EXPECT_TRUE(t.finished_at.has_value());
}

TEST_F(TaskTest, ShutdownRightAfterTheStartStillMarksTheTask) {
  Gate gate(app().ioc());
  auto task = start("backup", gated(gate));  // the runner may still be setting RUNNING
  // Whether the row is still PENDING or already RUNNING at this point, it must end as FAILED with
  // the same text.
  server().stop();
  auto t = row(task.id);
  EXPECT_EQ(t.status, db::TaskStatus::FAILED);
  EXPECT_EQ(t.error, SHUTDOWN_MESSAGE);
}

// ---- start-up housekeeping ----

class TaskHousekeepingTest : public TaskTest {
protected:
  TaskHousekeepingTest() : TaskTest(std::make_shared<ManualClock>()) {}

  // Writes the row directly, so that a test can have a RUNNING task with no runner behind it, as
  // an interrupted process would leave it.
  std::string insert(const std::string& status, std::optional<UtcTime> finished, std::optional<std::string> key = {}) {
    return app().db().run([&](db::Session& s) {
      auto id = db::new_uuid();
      auto q = s.statement(
          "INSERT INTO background_tasks (id, kind, key, status, created_at, finished_at) VALUES (?, 'backup', ?, ?, ?, ?)");
      q.bind(1, id);
      db::bind_opt(q, 2, key);
      q.bind(3, status);
      // All rows are created 60 days back, so pruning by creation time instead of finishing time
      // would also delete the ones that must stay.
      db::bind_time(q, 4, days_before(now(), 60));
      db::bind_time(q, 5, finished);
      q.exec();
      s.commit();
      return id;
    });
  }
  // Ages are measured on the application's own clock, not on system time.
  UtcTime now() { return UtcTime::from(app().clock().now()); }
  static UtcTime days_before(UtcTime t, int days) { return UtcTime(t.time_point() - std::chrono::days(days)); }
};

TEST_F(TaskHousekeepingTest, RestartFailsEveryActiveTaskWithTheRestartText) {
  auto pending = insert("PENDING", std::nullopt, "global");
  auto running = insert("RUNNING", std::nullopt);
  auto finished = insert("SUCCEEDED", days_before(now(), 1));
  auto before = now();  // other loops may move the manual clock on
  // The pending and the running row are counted, the finished one is not; the second call below
  // finds nothing left to do.
  EXPECT_EQ(run(recover_interrupted_tasks(app().runtime())), 2);
  for (const auto& id : {pending, running}) {
    auto t = server().get("/api/tasks/" + id).json();
    EXPECT_EQ(t["status"], "FAILED");
    EXPECT_EQ(t["error"], "Neustart während Ausführung — Vorgang wurde abgebrochen.");
    EXPECT_EQ(t["done"], true);
    EXPECT_GE(UtcTime::parse_or_throw(t["finished_at"].get<std::string>()), before);
  }
  EXPECT_EQ(server().get("/api/tasks/" + finished).json()["status"], "SUCCEEDED");
  EXPECT_EQ(run(recover_interrupted_tasks(app().runtime())), 0);
  // The interrupted keyed task no longer blocks a new one.
  EXPECT_NO_THROW(start("backup", [](TaskContext&) -> Result { co_return std::nullopt; }, TaskOptions::keyed("global")));
}

TEST_F(TaskHousekeepingTest, PruningDeletesOnlyFinishedTasksOlderThanThirtyDays) {
  auto old_ok = insert("SUCCEEDED", days_before(now(), 31));
  // One second beyond thirty days, close to the limit from the deletable side.
  auto old_failed = insert("FAILED", UtcTime(days_before(now(), 30).time_point() - std::chrono::seconds(1)));
  auto recent = insert("FAILED", days_before(now(), 29));
  // Without a finishing time a row has no age for pruning, however long ago it was created.
  auto old_running = insert("RUNNING", std::nullopt);
  EXPECT_EQ(run(prune_finished_tasks(app().runtime())), 2);
  EXPECT_EQ(server().get("/api/tasks/" + old_ok).status, 404);
  EXPECT_EQ(server().get("/api/tasks/" + old_failed).status, 404);
  EXPECT_EQ(server().get("/api/tasks/" + recent).status, 200);
  EXPECT_EQ(server().get("/api/tasks/" + old_running).status, 200);
}

// ---- routes ----

TEST_F(TaskTest, TaskRoutesValidateFilterAndOrder) {
  // The limits 0 and 101 probe both ends of the range; the third address has a value that is not a
  // boolean.
  for (const char* bad : {"/api/tasks?limit=0", "/api/tasks?limit=101", "/api/tasks?active=vielleicht"}) {
    SCOPED_TRACE(bad);
    auto r = server().get(bad);
    EXPECT_EQ(r.status, 422);
  }
  auto missing = server().get("/api/tasks/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"detail", "Vorgang nicht gefunden"}}));

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto t = start("probe", [](TaskContext&) -> Result { co_return std::nullopt; }, TaskOptions::keyed(std::to_string(i)));
    // Waiting here finishes one task before the next is created, which gives the list a definite
    // order.
    wait_done(t.id);
    ids.push_back(t.id);
  }
  auto all = server().get("/api/tasks?kind=probe").json();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], ids[2]);  // newest first
  EXPECT_EQ(all[2]["id"], ids[0]);
  EXPECT_EQ(server().get("/api/tasks?kind=probe&limit=2").json().size(), 2u);
  EXPECT_EQ(server().get("/api/tasks?kind=probe&key=1").json()[0]["id"], ids[1]);
  EXPECT_TRUE(server().get("/api/tasks?kind=probe&active=true").json().empty());
  EXPECT_TRUE(server().get("/api/tasks?kind=other").json().empty());

  std::vector<std::string> keys;
  for (auto& [k, v] : all[0].items()) keys.push_back(k);
  // The names are not in alphabetical order, so this also requires that Json keeps the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "key", "status", "progress_percent", "progress_text",
                                            "result", "error", "created_at", "started_at", "finished_at", "done"}));
}

}  // namespace
}  // namespace ordvena::tasks
