// The watch task in the running application: imports, clearing away, rejection, failures with
// back-off, network folders on this platform, cancellation and restart. The application runs on a
// manual clock, so every settle delay, stability poll and back-off passes without waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/fernet.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "watch/watch_folder.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ordvena;
using namespace std::chrono_literals;

namespace {

using ordvena::test::eventually;

const std::string PDF = "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n";

struct JobRow {
  std::string original_filename;
  std::string source;
  std::string file_path;
};

class WatchLoop : public ::testing::Test {
protected:
  void start_server(std::function<void(config::Settings&)> customize = {}) {
    server_ = std::make_unique<test::TestServer>(std::move(customize), clock_);
    // The start-up has launched the watch loop already; each test starts its own when it is ready,
    // so the loop of the start-up is ended and forgotten first.
    if (app().watch().task() != nullptr) {
      asio::co_spawn(app().ioc(), app().loops().cancel(*app().watch().task()), asio::use_future).get();
      server_->on_loop([this] { app().watch().forget_task(); });
    }
    logs_.clear();
    sleeps_before_ = clock_->sleeps().size();
  }
  startup::Application& app() { return server_->app(); }
  fs::path watch_dir() const { return fs::path(server_->settings().WATCH_DIR); }

  void store(std::string_view key, const std::string& value) {
    app().db().run([&](db::Session& s) {
      db::set_db_setting(s, key, value);
      s.commit();
    });
  }
  void start_watch() {
    server_->on_loop([this] { app().watch().start(); });
  }
  // Starts the loop and waits until it reports watching the local folder `dir`.
  bool watching(const fs::path& dir) {
    start_watch();
    return logged("Watch-Ordner wird überwacht: " + dir.string());
  }
  // A folder of the user's choice below the test folder, stored as the watch folder; the loop takes
  // it when it starts.
  fs::path own_folder(const std::string& name = "scans") {
    const fs::path own = server_->dir() / name;
    fs::create_directories(own);
    store(db::KEY_WATCH_DIR, own.string());
    return own;
  }
  void restart_watch() { asio::co_spawn(app().ioc(), app().watch().restart(), asio::use_future).get(); }

  std::vector<JobRow> jobs() {
    return app().db().run([](db::Session& s) {
      std::vector<JobRow> rows;
      auto q = s.statement("SELECT original_filename, source, file_path FROM processing_jobs ORDER BY created_at");
      while (q.executeStep()) rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                                              q.getColumn(2).getString()});
      return rows;
    });
  }
  std::optional<netshare::FolderStatus> status() {
    std::optional<netshare::FolderStatus> out;
    server_->on_loop([&] { out = app().watch().status().get(netshare::WATCH); });
    return out;
  }
  std::optional<Json> health() {
    std::optional<Json> out;
    server_->on_loop([&] { out = app().watch().status().health_component(netshare::WATCH); });
    return out;
  }

  bool logged(const std::string& text) {
    return eventually([&] { return logs_.contains(text); });
  }

  test::LogCapture logs_;  // outlives the server
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<test::TestServer> server_;
  std::size_t sleeps_before_ = 0;
};

TEST_F(WatchLoop, DefaultFolderImportsAndDeletesOriginalsAndIgnoresOtherFiles) {
  start_server();
  fs::create_directories(watch_dir());
  // Present before the start: found by the first scan.
  const auto before = watch_dir() / "vorher.pdf";
  std::ofstream(before) << PDF;
  for (const char* ignored : {"scan.pdf.part", ".DS_Store", "~$brief.docx", "Thumbs.db"}) {
    std::ofstream(watch_dir() / ignored) << "x";
  }
  ASSERT_TRUE(watching(watch_dir())) << logs_.dump();
  // Arriving while watched: an event.
  const auto after = watch_dir() / "nachher.pdf";
  std::ofstream(after) << PDF;

  ASSERT_TRUE(eventually([&] { return jobs().size() == 2 && !fs::exists(before) && !fs::exists(after); }))
      << logs_.dump();
  for (const auto& job : jobs()) {
    EXPECT_EQ(job.source, "WATCH_FOLDER");
    EXPECT_TRUE(fs::exists(job.file_path)) << job.file_path;  // the working copy in UPLOAD_DIR
    EXPECT_EQ(fs::path(job.file_path).parent_path(), fs::path(server_->settings().UPLOAD_DIR));
  }
  EXPECT_TRUE(logs_.contains("Neue Datei erkannt: " + after.string()));
  // Logged after the original is removed, so it may come a moment after the checks above.
  EXPECT_TRUE(logged("Watch-Ordner-Datei eingereicht: " + before.string()));
  for (const char* ignored : {"scan.pdf.part", ".DS_Store", "~$brief.docx", "Thumbs.db"}) {
    EXPECT_TRUE(fs::exists(watch_dir() / ignored)) << ignored;
  }
  EXPECT_FALSE(fs::exists(watch_dir() / "verarbeitet"));
  EXPECT_EQ(status()->state, "ok");
  EXPECT_EQ(status()->mode, "lokal");
  EXPECT_FALSE(status()->poll_interval.has_value());
}

TEST_F(WatchLoop, UserFolderMovesOriginalsAsideAndRejectsFakePdfs) {
  start_server();
  const fs::path own = own_folder();
  ASSERT_TRUE(watching(own)) << logs_.dump();

  std::ofstream(own / "brief.pdf") << PDF;
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "verarbeitet" / "brief.pdf"); })) << logs_.dump();
  EXPECT_FALSE(fs::exists(own / "brief.pdf"));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].original_filename, "brief.pdf");
  EXPECT_TRUE(logged("Original verschoben nach verarbeitet: " + (own / "verarbeitet" / "brief.pdf").string()));

  // A text file that calls itself a PDF: rejected, twice under two names; no job.
  std::ofstream(own / "rechnung.pdf") << "nur Text";
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "rejected" / "rechnung.pdf"); })) << logs_.dump();
  EXPECT_TRUE(logged("Datei abgelehnt: rechnung.pdf - Dateiinhalt stimmt nicht mit Dateityp '.pdf' überein"));
  std::ofstream(own / "rechnung.pdf") << "noch einmal Text";
  ASSERT_TRUE(eventually([&] { return !fs::exists(own / "rechnung.pdf") && fs::exists(own / "rejected") &&
                                      std::distance(fs::directory_iterator(own / "rejected"),
                                                    fs::directory_iterator()) == 2; }))
      << logs_.dump();
  bool stamped = false;
  for (const auto& e : fs::directory_iterator(own / "rejected")) {
    const auto name = e.path().filename().string();
    // rechnung_YYYYMMDD-HHMMSS.pdf
    if (name != "rechnung.pdf") stamped = name.size() == std::string("rechnung_20231114-221320.pdf").size() &&
                                           name.rfind("rechnung_", 0) == 0 && name[17] == '-';
  }
  EXPECT_TRUE(stamped);
  EXPECT_EQ(jobs().size(), 1u);
  // The processed and rejected subfolders are never scanned themselves.
  EXPECT_EQ(logs_.count("Neue Datei erkannt: " + (own / "verarbeitet" / "brief.pdf").string()), 0u);
}

TEST_F(WatchLoop, JunctionInPlaceOfRejectedLeavesTheFileWhereItIs) {
  start_server();
  const fs::path own = own_folder();
  const fs::path elsewhere = server_->dir() / "woanders";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, own / "rejected");
  std::ofstream(own / "rechnung.pdf") << "nur Text";
  start_watch();
  ASSERT_TRUE(logged((own / "rejected").string() +
                     " ist kein echter Unterordner des Watch-Ordners (Link/Junction?) — Datei " +
                     (own / "rechnung.pdf").string() + " bleibt liegen"))
      << logs_.dump();
  EXPECT_TRUE(fs::exists(own / "rechnung.pdf"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(jobs().empty());
}

TEST_F(WatchLoop, VanishedFolderReportsFailureBacksOffAndRecovers) {
  // The watch folder lies below a link, so it can vanish (and stay unreachable) in one step.
  start_server([](config::Settings& s) {
    auto root = fs::path(s.UPLOAD_DIR).parent_path().parent_path();
    s.WATCH_DIR = (root / "laufwerk" / "watch").string();
  });
  const fs::path root = server_->dir().path();
  fs::remove_all(root / "laufwerk");  // made by the start-up as a plain folder
  fs::create_directories(root / "echt" / "watch");
  fs::create_directory_symlink(root / "echt", root / "laufwerk");
  std::ofstream(root / "keinordner") << "x";
  ASSERT_TRUE(watching(watch_dir())) << logs_.dump();

  fs::create_symlink(root / "keinordner", root / "umzug");
  fs::rename(root / "umzug", root / "laufwerk");  // atomic: the folder is gone and cannot be recreated
  const std::string first = "Watch-Ordner " + watch_dir().string() +
                            " nicht erreichbar: Ordner nicht verfügbar (Der Ordner ist nicht mehr vorhanden.). — "
                            "neuer Versuch in 30 s";
  ASSERT_TRUE(logged(first)) << logs_.dump();
  ASSERT_TRUE(logged("— neuer Versuch in 60 s")) << logs_.dump();
  auto st = status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "fehler");
  EXPECT_FALSE(st->reason.empty());
  EXPECT_FALSE(st->next_retry_at.empty());
  auto h = health();
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["status"], "warning");
  EXPECT_EQ((*h)["message"].get<std::string>().rfind("nicht erreichbar: Ordner nicht verfügbar (", 0), 0u);
  // Back-off: 30, 60, 120 ... at most 900 s.
  std::vector<long> backoffs;
  const auto sleeps = clock_->sleeps();
  for (std::size_t i = sleeps_before_; i < sleeps.size(); ++i) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(sleeps[i]).count();
    if (s >= 30) backoffs.push_back(s);
  }
  ASSERT_GE(backoffs.size(), 2u);
  EXPECT_EQ(backoffs[0], 30);
  EXPECT_EQ(backoffs[1], 60);
  for (auto b : backoffs) EXPECT_LE(b, 900);

  fs::create_symlink(root / "echt", root / "zurueck");
  fs::rename(root / "zurueck", root / "laufwerk");
  ASSERT_TRUE(logged("Watch-Ordner wieder erreichbar: " + watch_dir().string())) << logs_.dump();
  ASSERT_TRUE(eventually([&] { return status()->state == "ok"; }));
  EXPECT_TRUE(status()->reason.empty());
  EXPECT_FALSE(status()->last_ok_at.empty());
  // Watching works again.
  std::ofstream(watch_dir() / "danach.pdf") << PDF;
  ASSERT_TRUE(eventually([&] { return jobs().size() == 1; })) << logs_.dump();
}

TEST_F(WatchLoop, NetworkFolderWithoutCredentialsIsDisconnectedWithTheReason) {
  start_server();
  store(db::KEY_WATCH_DIR, "\\\\nas\\scans\\eingang");
  start_watch();
  ASSERT_TRUE(logged(std::string("nicht erreichbar: ") + netshare::MISSING_CREDENTIALS_MESSAGE)) << logs_.dump();
  auto st = status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, "netzwerk");
  EXPECT_TRUE(st->state == "getrennt" || st->state == "verbinde") << st->state;
  EXPECT_EQ(st->reason, netshare::MISSING_CREDENTIALS_MESSAGE);
  EXPECT_EQ(st->path, "\\\\nas\\scans\\eingang");
  EXPECT_EQ(st->poll_interval, 30);
  EXPECT_EQ((*health())["status"], "warning");
}

TEST_F(WatchLoop, NetworkFolderWithCredentialsIsRefusedOnThisPlatform) {
  const std::string key = fernet::generate_key();
  start_server([&key](config::Settings& s) { s.EMAIL_ENCRYPTION_KEY = key; });
  const std::string token = fernet::encrypt(key, "Scanner-Passwort", clock_->now());
  store(db::KEY_WATCH_DIR, "\\\\nas\\scans");
  store(db::KEY_WATCH_DIR_NET_USER, "scanner");
  store(db::KEY_WATCH_DIR_NET_PASSWORD, token);
  store(watch::POLL_INTERVAL_KEY, "5");
  start_watch();
  ASSERT_TRUE(logged(std::string("nicht erreichbar: ") + netshare::UNSUPPORTED_MESSAGE)) << logs_.dump();
  auto st = status();
  EXPECT_EQ(st->reason, netshare::UNSUPPORTED_MESSAGE);
  EXPECT_EQ(st->user, "scanner");
  EXPECT_EQ(st->poll_interval, 10);  // clamped
  EXPECT_FALSE(logs_.contains(token));
  EXPECT_FALSE(logs_.contains("Scanner-Passwort"));
}

// A connection layer that maps \\nas\scans to a local folder and can drop its connection.
class FakeShares final : public netshare::ShareConnections {
public:
  explicit FakeShares(fs::path root) : root_(std::move(root)) {}
  std::string acquire(const std::string&, const std::string& root, const netshare::NetworkCredential& cred) override {
    EXPECT_EQ(root, "\\\\nas\\scans");
    user = cred.user;
    password = cred.password;
    connected = true;
    ++acquires;
    return "\\\\10.0.0.5\\scans";
  }
  std::string check_connected(const std::string&) override {
    if (!connected || dropped) throw netshare::ShareError(netshare::ERROR_NOT_CONNECTED);
    return "\\\\10.0.0.5\\scans";
  }
  std::string access_path(const std::string&, const std::string& path) override {
    return (root_ / path.substr(std::string("\\\\nas\\scans\\").size())).string();
  }
  netshare::Lease open_lease(const std::string&) override {
    if (!connected || dropped) throw netshare::ShareError(netshare::ERROR_NOT_CONNECTED);
    ++open_leases;
    return netshare::Lease([this] { --open_leases; });
  }
  void release(const std::string&) override {
    connected = false;
    ++releases;
  }

  std::atomic<bool> connected{false}, dropped{false};
  std::atomic<int> acquires{0}, releases{0}, open_leases{0};
  std::string user, password;

private:
  fs::path root_;
};

TEST_F(WatchLoop, NetworkModeWorksThroughItsConnectionAndReportsADroppedOne) {
  const std::string key = fernet::generate_key();
  start_server([&key](config::Settings& s) { s.EMAIL_ENCRYPTION_KEY = key; });
  const fs::path share = server_->dir() / "nas";
  fs::create_directories(share / "eingang");
  auto fake = std::make_shared<FakeShares>(share);
  server_->on_loop([&] { app().watch().use_share_connections(fake); });
  store(db::KEY_WATCH_DIR, "\\\\nas\\scans\\eingang");
  store(db::KEY_WATCH_DIR_NET_USER, "scanner");
  store(db::KEY_WATCH_DIR_NET_PASSWORD, fernet::encrypt(key, "Scanner-Passwort", clock_->now()));
  start_watch();
  ASSERT_TRUE(logged("Watch-Ordner wird überwacht (alle 30 s): \\\\nas\\scans\\eingang")) << logs_.dump();
  EXPECT_EQ(fake->user, "scanner");
  EXPECT_EQ(fake->password, "Scanner-Passwort") << "the stored token is decrypted for the connection";
  auto st = status();
  EXPECT_EQ(st->state, "ok");
  EXPECT_EQ(st->mode, "netzwerk");
  EXPECT_EQ(st->user, "scanner");

  // Found by the polling rescan, imported under a lease, original moved aside.
  std::ofstream(share / "eingang" / "scan.pdf") << PDF;
  ASSERT_TRUE(eventually([&] { return fs::exists(share / "eingang" / "verarbeitet" / "scan.pdf"); }))
      << logs_.dump();
  ASSERT_EQ(jobs().size(), 1u);

  // The system drops the connection: the pass ends, the purpose is released, the status says why.
  fake->dropped = true;
  const std::string reason = "Netzwerkordner: Keine Verbindung zur Freigabe.";
  ASSERT_TRUE(logged("Watch-Ordner \\\\nas\\scans\\eingang nicht erreichbar: " + reason + " — neuer Versuch in 30 s"))
      << logs_.dump();
  EXPECT_GE(fake->releases.load(), 1);
  st = status();
  EXPECT_TRUE(st->state == "getrennt" || st->state == "verbinde") << st->state;
  EXPECT_EQ(st->reason, reason);

  // A file arriving while disconnected stays until the connection is back.
  std::ofstream(share / "eingang" / "spaeter.pdf") << PDF;
  fake->dropped = false;
  ASSERT_TRUE(logged("Watch-Ordner wieder erreichbar: \\\\nas\\scans\\eingang")) << logs_.dump();
  ASSERT_TRUE(eventually([&] { return fs::exists(share / "eingang" / "verarbeitet" / "spaeter.pdf"); }))
      << logs_.dump();
  server_->stop();
  EXPECT_EQ(fake->open_leases.load(), 0);
  EXPECT_FALSE(fake->connected.load());  // released at the end
}

TEST_F(WatchLoop, CancellationStopsThePassAndRestartWatchesTheNewFolder) {
  start_server([](config::Settings& s) { s.WATCH_FORCE_POLLING = true; });
  start_watch();
  ASSERT_TRUE(logged("Watch-Ordner wird überwacht (alle 30 s): " + watch_dir().string())) << logs_.dump();
  auto* first = app().watch().task();
  ASSERT_NE(first, nullptr);

  const fs::path own = own_folder("neu");
  restart_watch();
  EXPECT_TRUE(first->done);
  EXPECT_NE(app().watch().task(), first);
  EXPECT_TRUE(logs_.contains("Watch-Ordner-Überwachung wird beendet"));
  EXPECT_TRUE(logs_.contains("Watch-Ordner-Task neu gestartet"));
  ASSERT_TRUE(logged("Watch-Ordner wird überwacht (alle 30 s): " + own.string())) << logs_.dump();

  // Polling picks the file up (here through the periodic rescan of the manual clock).
  std::ofstream(own / "scan.pdf") << PDF;
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "verarbeitet" / "scan.pdf"); })) << logs_.dump();

  // While shutting down no new watch task is started.
  auto* second = app().watch().task();
  server_->on_loop([this] { app().watch().stop_restarts(); });
  restart_watch();
  EXPECT_TRUE(second->done);
  EXPECT_EQ(app().watch().task(), second);
  EXPECT_TRUE(logs_.contains("Dienst wird beendet – Watch-Task wird nicht neu gestartet"));
  EXPECT_EQ(logs_.count("Watch-Ordner-Überwachung wird beendet"), 2u);
  server_->stop();
  EXPECT_FALSE(logs_.contains("Hintergrund-Schleife watch-folder beendet mit Fehler")) << logs_.dump();
}

// A file another program holds a lease on (as a file server does for a file it serves) cannot be read
// right now: it stays where it is, nothing is rejected, and it is imported once it is free.
TEST_F(WatchLoop, FileThatCannotBeReadNowStaysAndIsImportedLater) {
  start_server();
  const fs::path own = own_folder();
  const fs::path file = own / "gesperrt.pdf";
  std::ofstream(file) << PDF;
  std::signal(SIGIO, SIG_IGN);  // the lease holder is told about the break by SIGIO
  const int held = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fcntl(held, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  start_watch();
  ASSERT_TRUE(logged("Watch-Ordner-Datei " + file.string() + " vorübergehend nicht lesbar, bleibt liegen"))
      << logs_.dump();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(own / "rejected"));
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(fs::is_empty(server_->settings().UPLOAD_DIR));

  ::fcntl(held, F_SETLEASE, F_UNLCK);
  ::close(held);
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "verarbeitet" / "gesperrt.pdf"); })) << logs_.dump();
  EXPECT_EQ(jobs().size(), 1u);
}

// The database refuses the commit (a deferred constraint fails only at COMMIT): the working copy is
// discarded and the original goes to "rejected", never lost and never left half-imported.
TEST_F(WatchLoop, FailedCommitDiscardsTheCopyAndRejectsTheFile) {
  start_server();
  const fs::path own = own_folder();
  app().db().run([](db::Session& s) {
    s.exec("CREATE TABLE blocker_parent (id TEXT PRIMARY KEY)");
    s.exec("CREATE TABLE commit_blocker (job_id TEXT REFERENCES blocker_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    s.exec("CREATE TRIGGER block_commit AFTER INSERT ON processing_jobs BEGIN "
           "INSERT INTO commit_blocker VALUES (NEW.id); END");
    s.commit();
  });
  start_watch();
  std::ofstream(own / "brief.pdf") << PDF;
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "rejected" / "brief.pdf"); })) << logs_.dump();
  EXPECT_FALSE(fs::exists(own / "brief.pdf"));
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(fs::is_empty(server_->settings().UPLOAD_DIR));
  EXPECT_TRUE(logs_.contains("Fehler bei Verarbeitung von Watch-Ordner-Datei: " + (own / "brief.pdf").string()))
      << logs_.dump();
}

// Imported, but the original could not be cleared away: later scans see the same file and leave it.
TEST_F(WatchLoop, ImportedFileThatStayedIsNotImportedAgain) {
  start_server();
  const fs::path own = own_folder();
  const fs::path elsewhere = server_->dir() / "woanders";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, own / "verarbeitet");  // moving aside is refused
  const fs::path file = own / "brief.pdf";
  std::ofstream(file) << PDF;
  start_watch();
  ASSERT_TRUE(logged("Watch-Ordner-Datei eingereicht: " + file.string())) << logs_.dump();
  // The manual clock runs the periodic rescans without waiting: wait for two more sightings.
  ASSERT_TRUE(eventually([&] { return logs_.count("Neue Datei erkannt: " + file.string()) >= 3; })) << logs_.dump();
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(logs_.count("Watch-Ordner-Datei eingereicht: " + file.string()), 1u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A changed file under the same name is a new file.
  std::ofstream(file, std::ios::app) << "% geaendert\n";
  ASSERT_TRUE(eventually([&] { return jobs().size() == 2; })) << logs_.dump();
}

// Stopping the task waits for an import that is under way instead of cutting it off.
TEST_F(WatchLoop, StoppingWaitsForARunningImport) {
  start_server();
  const fs::path own = own_folder();
  ASSERT_TRUE(watching(own)) << logs_.dump();

  // Another writer holds the database: the import copies its file, then waits for the write lock.
  SQLite::Database blocker(server_->settings().sqlite_db_path(), SQLite::OPEN_READWRITE);
  blocker.exec("BEGIN IMMEDIATE");
  std::ofstream(own / "brief.pdf") << PDF;
  ASSERT_TRUE(eventually([&] { return !fs::is_empty(server_->settings().UPLOAD_DIR); })) << logs_.dump();

  auto* task = app().watch().task();
  ASSERT_NE(task, nullptr);
  auto stopping = asio::co_spawn(app().ioc(), app().loops().cancel(*task), asio::use_future);
  EXPECT_NE(stopping.wait_for(0s), std::future_status::ready);  // the import still runs
  blocker.exec("COMMIT");
  stopping.get();
  EXPECT_TRUE(task->done);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(fs::exists(jobs()[0].file_path));
  EXPECT_TRUE(fs::exists(own / "verarbeitet" / "brief.pdf"));
  EXPECT_FALSE(fs::exists(own / "brief.pdf"));
  EXPECT_FALSE(logs_.contains("laufen beim Trennen noch weiter")) << logs_.dump();
}

TEST_F(WatchLoop, ShutdownEndsTheWatchTask) {
  start_server();
  start_watch();
  ASSERT_TRUE(logged("Watch-Ordner wird überwacht: ")) << logs_.dump();
  auto* task = app().watch().task();
  server_->stop();
  EXPECT_TRUE(task->done);
  EXPECT_EQ(logs_.count("Watch-Ordner-Überwachung wird beendet"), 1u);
  EXPECT_FALSE(logs_.contains("Hintergrund-Schleife watch-folder beendet mit Fehler")) << logs_.dump();
}

}  // namespace

TEST(WatchSettings, PollIntervalIsClamped) {
  const std::pair<const char*, int> cases[] = {{"30", 30}, {"5", 10},  {"600", 600}, {"601", 600}, {" 45 ", 45},
                                               {"", 30},   {"abc", 30}, {"12.5", 30}, {"-3", 10},   {"99999999999999999999", 600}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(netshare::clamp_poll_interval(std::string_view(text)), expected) << text;
  EXPECT_EQ(netshare::clamp_poll_interval(5LL), 10);
  EXPECT_EQ(netshare::clamp_poll_interval(1000LL), 600);
}
