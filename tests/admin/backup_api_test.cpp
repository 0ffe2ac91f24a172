/*
 * Checks backups at three levels: over HTTP against a running server, as a cancellable coroutine,
 * and as the daily loop. The HTTP tests start a task, wait for its end on the server's own
 * io_context and compare the answer with the files on disk. The other two parts run an io_context
 * by hand on the test thread while the blocking work sits in a thread pool, so a cancellation
 * lands at a chosen point. The daily loop sleeps on a manual clock, and the sleeps this clock
 * records tell the test how far the loop has come.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>

#include "admin/backup.hpp"
#include "admin/backup_routes.hpp"
#include "admin/backup_test_support.hpp"
#include "core/clock.hpp"
#include "db/database.hpp"
#include "admin/daily_backup.hpp"
#include "core/runtime.hpp"
#include "startup/application.hpp"
#include "startup/actions.hpp"
#include "support/app/test_server.hpp"
#include "tasks/task_runner.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::admin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- HTTP ----

class BackupApi : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path backups() const { return fs::path(server.settings().data_dir()) / "backups"; }

  // Starts a backup over HTTP and returns the finished task.
  Json run_backup(const std::string& target) {
    // The POST only starts the work: 202 comes with the task as it was at that moment, so its
    // result has to be read again after the end.
    auto started = server.request("POST", target);
    EXPECT_EQ(started.status, 202) << started.body;
    auto task = started.json();
    EXPECT_EQ(task["kind"], "backup");
    EXPECT_EQ(task["key"], "global");
    const std::string id = task["id"];
    // The wait runs on the server's io_context while this thread blocks in get(), so the helper
    // must not be called from a handler on that context, which would then wait for itself.
    asio::co_spawn(server.app().ioc(), tasks::wait_task_done(server.app().tasks(), id), asio::use_future).get();
    return server.get("/api/tasks/" + id).json();
  }

  // Replaces the settings the routes see (the database the server itself uses stays open).
  void use_settings(const config::Settings& s) {
    // The whole settings object is replaced, not merged, so callers start from a copy of the
    // current one and change single fields.
    server.change_settings([&s](config::Settings& current) { current = s; });
  }

  // GoogleTest builds a new fixture for each test, so every test has its own server, and the list
  // test can count on exactly one backup.
  ordvena::test::TestServer server;
};

TEST_F(BackupApi, DatabaseBackupTaskReportsItsFileAndTheListShowsIt) {
  auto task = run_backup("/api/system/backup");
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump();
  EXPECT_EQ(task["progress_text"], "Erstelle Datenbank-Backup …");
  const auto& result = task["result"];
  const std::string name = result["filename"];
  // rfind with start position 0 can only match at the beginning, which makes it a prefix test.
  EXPECT_EQ(name.rfind("backup_db_", 0), 0u);
  EXPECT_EQ(result["is_full"], false);
  EXPECT_EQ(result["message"], "Backup erstellt");
  EXPECT_EQ(result["size_bytes"].get<std::uintmax_t>(), fs::file_size(backups() / name));
  // Only the number of entries is compared here: a database backup holds one file.
  EXPECT_EQ(std::vector<std::string>{"database/ordvena.db"}.size(), bt::read_zip(backups() / name).size());

  auto list = server.get("/api/system/backups");
  ASSERT_EQ(list.status, 200);
  auto body = list.json();
  ASSERT_EQ(body["backups"].size(), 1u);
  EXPECT_EQ(body["backups"][0]["filename"], name);
  EXPECT_EQ(body["backups"][0]["is_full"], false);
  EXPECT_TRUE(body["backups"][0]["created_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(BackupApi, FullBackupTaskIncludesTheArchive) {
  // The path below ARCHIVE_DIR is kept under documents/ in the ZIP: privat/a.pdf becomes
  // documents/privat/a.pdf.
  bt::put_file(fs::path(server.settings().ARCHIVE_DIR) / "privat/a.pdf", std::chrono::system_clock::now(), "PDF");
  auto task = run_backup("/api/system/backup?full=true");
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump();
  EXPECT_EQ(task["progress_text"], "Erstelle Vollbackup (Datenbank + Dokumente) …");
  EXPECT_EQ(task["result"]["message"], "Vollbackup erstellt");
  EXPECT_EQ(task["result"]["is_full"], true);
  auto entries = bt::read_zip(backups() / task["result"]["filename"].get<std::string>());
  EXPECT_EQ(entries.count("documents/privat/a.pdf"), 1u);
}

TEST_F(BackupApi, MalformedFullParameterIsRejected) {
  // A value that is no boolean is refused with 422 and not read as false, which would quietly give
  // a backup without documents.
  EXPECT_EQ(server.request("POST", "/api/system/backup?full=vielleicht").status, 422);
}

TEST_F(BackupApi, AnActiveBackupTaskAnswers409WithThatTask) {
  const std::string id = "11111111-2222-3333-4444-555555555555";
  // The row stands in for a running backup without any worker behind it. Kind and key equal those
  // of a real backup task, and the commit makes the row visible to the session of the request.
  server.app().db().run([&](db::Session& s) {
    s.exec("INSERT INTO background_tasks (id, kind, key, status, created_at) VALUES ('" + id +
           "', 'backup', 'global', 'RUNNING', '2026-04-17 10:00:00.000000')");
    s.commit();
  });
  // The request asks for a full backup, yet it meets the same key "global": one active backup of
  // either kind blocks both.
  auto res = server.request("POST", "/api/system/backup?full=true");
  ASSERT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.json()["detail"], "Es läuft bereits ein Backup.");
  EXPECT_EQ(res.json()["task"]["id"], id);
}

TEST_F(BackupApi, FailedTasksShowOnlyTheirFixedTexts) {
  struct Case {
    std::string database_url;
    std::string error;
    std::string logged;
  };
  // The first case points at a missing SQLite file and has its own text; the second is a URL that
  // is not SQLite and gets the general one. The cause goes to the log only.
  const std::vector<Case> cases{
      {"sqlite:///" + (server.dir() / "weg/ordvena.db").string(),
       "Backup fehlgeschlagen: Die Datenbankdatei wurde nicht gefunden.",
       "Backup fehlgeschlagen: Datenbankdatei fehlt"},
      {"postgresql://host/ordvena", "Backup fehlgeschlagen. Details stehen im Server-Log.",
       "Backup fehlgeschlagen: DATABASE_URL"},
  };
  const config::Settings original = server.settings();
  for (const auto& c : cases) {
    // A new capture per case, so a line logged by the first case cannot satisfy the second.
    bt::LogCapture logs;
    config::Settings s = original;
    s.DATABASE_URL = c.database_url;
    use_settings(s);
    auto task = run_backup("/api/system/backup");
    EXPECT_EQ(task["status"], "FAILED");
    EXPECT_EQ(task["error"], c.error);
    EXPECT_TRUE(task["result"].is_null());
    EXPECT_TRUE(logs.contains(c.logged)) << logs.dump();
  }
  use_settings(original);
}

TEST_F(BackupApi, DownloadSendsTheZipUnderItsName) {
  const fs::path path = create_backup(server.settings());
  const std::string name = path.filename().string();
  auto res = server.get("/api/system/backups/" + name);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/zip");
  EXPECT_NE(res.header("content-disposition").find("attachment; filename=\"" + name + "\""), std::string::npos);
  // The body is compared byte for byte with the file, so a truncated or re-encoded transfer fails.
  EXPECT_EQ(res.body, ordvena::test::read_file(path));
}

TEST_F(BackupApi, DownloadNeverLeavesTheBackupFolderNorServesUnfinishedFiles) {
  const fs::path data = server.settings().data_dir();
  const auto t = std::chrono::system_clock::now();
  bt::put_file(data / "config.toml", t, "EMAIL_ENCRYPTION_KEY = \"geheim\"");
  bt::put_file(backups() / ".partial_backup_db_1.zip", t);
  bt::put_file(backups() / "notizen.txt", t);
  // The name of the link has the form of a real backup, so a check of the name alone would let it
  // through; the target has to be resolved as well.
  fs::create_symlink(data / "config.toml", backups() / "backup_db_verweis.zip");
  struct Case {
    std::string name;  // as sent, percent-encoded
    int status;
  };
  // 400 stands for names that lead out of the folder, also with an encoded slash (%2F) or
  // backslash (%5C). 404 stands for names inside it that are missing or are no finished backup.
  const Case cases[] = {
      {"..%2Fconfig.toml", 400},
      {"..%2F..%2F..%2F..%2Fetc%2Fpasswd", 400},
      {"..%5Cconfig.toml", 400},
      {"backup_db_verweis.zip", 400},  // a link in the folder that points outside it
      {"..", 400},
      {".partial_backup_db_1.zip", 404},
      {"notizen.txt", 404},
      {"backup_db_fehlt.zip", 404},
  };
  for (const auto& c : cases) {
    auto res = server.get("/api/system/backups/" + c.name);
    EXPECT_EQ(res.status, c.status) << c.name << " " << res.body;
    if (res.status == 400) {
      EXPECT_EQ(res.json()["detail"], "Ungültiger Dateiname") << c.name;
    } else if (res.status == 404) {
      EXPECT_EQ(res.json()["detail"], "Backup nicht gefunden") << c.name;
    }
    // The marker text is in config.toml, so its absence shows that no answer, whatever its status,
    // carried that content.
    EXPECT_EQ(res.body.find("geheim"), std::string::npos) << c.name;
  }
}

// ---- cancellation ----

TEST(BackupCancellation, CancellingTheAwaitingCoroutineStopsTheBackupAndRemovesThePartialFile) {
  ordvena::test::TempDir dir;
  config::Settings settings = ordvena::test::test_settings(dir.path());
  startup::migrate_database(settings);
  for (int i = 0; i < 3; ++i)
    bt::put_file(fs::path(settings.ARCHIVE_DIR) / ("d" + std::to_string(i) + ".pdf"), std::chrono::system_clock::now(),
                 std::string(1 << 20, 'x'));

  asio::io_context ioc;
  asio::thread_pool pool(1);
  // Two one-shot signals between the threads: the worker reports that it is in the hook, the test
  // lets it go on. A promise can be set once, so the hook may run only once per backup.
  std::promise<void> entered, release;
  auto released = release.get_future();
  BackupOptions options;
  options.include_documents = true;
  options.target_dir = (dir / "ziel").string();
  // Holds the worker after the space check until the test has cancelled the coroutine.
  options.free_space = [&](const fs::path&) {
    entered.set_value();
    released.wait();
    // 2^50 bytes, far more than the three 1 MiB files and the reserve need, so the space check
    // passes.
    return std::uintmax_t{1} << 50;
  };

  asio::cancellation_signal signal;
  // A plain bool is enough because the completion handler runs inside run_one() on this same
  // thread.
  bool done = false;
  std::exception_ptr ended;
  asio::co_spawn(ioc, create_backup_cancellable(pool, settings, options),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, BackupResult) {
                   done = true;
                   ended = e;
                 }));
  // A context without work stops, and run_one() then returns at once; the guard makes it block
  // until the worker posts back.
  auto guard = asio::make_work_guard(ioc);
  ioc.run_one();  // runs the coroutine up to the hand-off to the worker
  entered.get_future().wait();
  // Emitted while the worker is held in the hook and before it is released. The other order would
  // let the backup finish first and leave nothing to cancel.
  signal.emit(asio::cancellation_type::all);
  release.set_value();
  while (!done) ioc.run_one();
  // After the join no worker can touch the folder any more, so the listing below is final.
  pool.join();

  // Must be checked first, because rethrowing an empty exception_ptr is undefined.
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "ended by another error";
  }
  std::vector<std::string> left;
  // This iterator throws on a missing folder, so the backup must have created "ziel" and left it
  // empty.
  for (const auto& e : fs::directory_iterator(dir / "ziel")) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size();
}

// ---- daily loop ----

class DailyBackupLoop : public ::testing::Test {
 protected:
  DailyBackupLoop()
      : settings(ordvena::test::test_settings(dir.path())),
        clock(std::make_shared<ManualClock>(std::chrono::system_clock::now())),
        pool(2) {}

  [[nodiscard]] fs::path backups() const { return fs::path(settings.data_dir()) / "backups"; }

  // Runs the loop on this thread until it has slept `n` times, then cancels it and waits for its end.
  void run_until_sleeps(std::size_t n) {
    // The sleeps are counted over the life of the clock, so n is a total for the test and not a
    // number per call.
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr ended;
    asio::co_spawn(ioc, run_daily_backup(pool, *clock, settings), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     done = true;
                     ended = e;
                   }));
    auto guard = asio::make_work_guard(ioc);
    while (clock->sleeps().size() < n && !done) ioc.run_one();
    ASSERT_FALSE(done) << "the loop ended by itself";
    signal.emit(asio::cancellation_type::all);
    while (!done) ioc.run_one();
    try {
      std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "the loop ended by an error";
    }
  }

  [[nodiscard]] std::vector<std::string> db_backups() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code a missing folder reads as an empty list, which is what a loop that never
    // made a backup leaves.
    for (const auto& e : fs::directory_iterator(backups(), ec)) {
      auto n = e.path().filename().string();
      if (n.rfind("backup_db_", 0) == 0) out.push_back(n);
    }
    return out;
  }

  static double secs(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

  // Members are built in this order: settings needs the path of dir. The pool comes last and is
  // destroyed first, so its threads are joined while the other members still exist.
  ordvena::test::TempDir dir;
  config::Settings settings;
  asio::io_context ioc;
  std::shared_ptr<ManualClock> clock;
  asio::thread_pool pool;
};

TEST_F(DailyBackupLoop, ABackupOf23HoursAgoMakesTheLoopWaitOneHour) {
  startup::migrate_database(settings);
  // A backup is due 24 hours after the newest one: 24 - 23 leaves one hour for the first sleep.
  bt::put_file(backups() / "backup_db_gestern.zip", clock->now() - 23h);
  bt::LogCapture logs;
  run_until_sleeps(2);
  auto sleeps = clock->sleeps();
  EXPECT_NEAR(secs(sleeps[0]), 3600, 1);
  // After the hour the backup is made; the next one is due a day after it.
  EXPECT_NEAR(secs(sleeps[1]), 23 * 3600, 60);
  EXPECT_TRUE(logs.contains("Auto-Backup-Service gestartet")) << logs.dump();
  EXPECT_TRUE(logs.contains("Auto-Backup erstellt: ")) << logs.dump();
  bool made = false;
  for (const auto& n : db_backups()) made |= n != "backup_db_gestern.zip";
  EXPECT_TRUE(made);
}

TEST_F(DailyBackupLoop, WithoutAnyBackupTheFirstIsMadeAtOnce) {
  startup::migrate_database(settings);
  run_until_sleeps(1);
  ASSERT_EQ(db_backups().size(), 1u);
  // The new file carries the real time, not that of the manual clock, so the wait may differ from
  // a day by the run time of the backup.
  EXPECT_NEAR(secs(clock->sleeps()[0]), 86400, 60);
  EXPECT_EQ(bt::read_zip(backups() / db_backups()[0]).count("database/ordvena.db"), 1u);
}

TEST_F(DailyBackupLoop, AFailedBackupIsLoggedAndRetriedADayLater) {
  // No database: every attempt fails.
  bt::LogCapture logs;
  run_until_sleeps(2);
  auto sleeps = clock->sleeps();
  // Compared exactly, since the wait after a failure is a fixed day. The due check gives 0 when
  // there is no backup, so using it here would retry without a pause.
  EXPECT_EQ(sleeps[0], std::chrono::seconds(86400));
  EXPECT_EQ(sleeps[1], std::chrono::seconds(86400));
  EXPECT_TRUE(logs.contains("Fehler beim Auto-Backup")) << logs.dump();
  EXPECT_TRUE(db_backups().empty());
}

}  // namespace
}  // namespace ordvena::admin
