// The folder settings routes in the running application: validation of local and network paths,
// saving, the folder test with its outcomes, the rate limit, restarting the watch task, and the
// rule that a share password never leaves the server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/backup.hpp"
#include "admin/backup_test_support.hpp"
#include "core/errors.hpp"
#include "core/fernet.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"
#include "netshare/folder_settings.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "watch/watch_folder.hpp"

namespace ordvena::netshare {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ordvena::test::eventually;

// A tiny file with a PDF header and end marker, enough for the watch loop to turn it into a job.
const std::string PDF = "%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n";

// Native mode on this platform: a web-interface folder that exists makes the deployment "native".
void native(config::Settings& s, const fs::path& web) {
  fs::create_directories(web);
  s.FRONTEND_DIST_DIR = web.string();
}

// Nothing runs until a test calls start, so each test can set its own settings and clock first.
// Members are destroyed in reverse order: the server goes first, while the log capture and the web
// folder it uses still exist.
class FolderSettingsApi : public ::testing::Test {
protected:
  // The native setup is applied before customize, so a test can override it. Without a clock the
  // server runs on the system time.
  void start(std::function<void(config::Settings&)> customize = {}, std::shared_ptr<Clock> clock = nullptr) {
    const fs::path web = web_.path() / "web";
    server_ = std::make_unique<ordvena::test::TestServer>(
        [&](config::Settings& s) {
          native(s, web);
          if (customize) customize(s);
        },
        clock ? clock : std::make_shared<SystemClock>());
  }
  // Valid only after start, because the pointer is null before that.
  ordvena::test::TestServer& server() { return *server_; }
  const config::Settings& settings() { return server_->settings(); }
  fs::path data() { return fs::path(settings().data_dir()); }

  ordvena::test::TestResponse put(const Json& body) {
    return server_->request("PUT", "/api/system/settings", body.dump(), {{"content-type", "application/json"}});
  }
  ordvena::test::TestResponse test_folder(const Json& body) {
    return server_->post_json("/api/system/settings/test-folder", body);
  }
  // The default "<unset>" separates a key that was never written from one stored as an empty
  // string, which also occurs after a save.
  std::string stored(std::string_view key) {
    return server_->app().db().run([&](db::Session& s) { return db::get_db_setting(s, key, "<unset>"); });
  }
  // Writes straight to the database, past the validation of the route. Tests use it for network
  // paths that a save on this platform would refuse. The change needs its own commit.
  void store(std::string_view key, const std::string& value) {
    server_->app().db().run([&](db::Session& s) {
      db::set_db_setting(s, key, value);
      s.commit();
    });
  }
  // Returns the file names of all jobs, oldest first, so a comparison with a full list also shows
  // jobs that should not exist.
  std::vector<std::string> job_names() {
    return server_->app().db().run([](db::Session& s) {
      std::vector<std::string> rows;
      auto q = s.statement("SELECT original_filename FROM processing_jobs ORDER BY created_at");
      while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
      return rows;
    });
  }

  ordvena::test::LogCapture logs_;
  ordvena::test::TempDir web_;
  std::unique_ptr<ordvena::test::TestServer> server_;
};

TEST_F(FolderSettingsApi, LocalPathsThatTheServiceMustNotUseAreRefused) {
  start();
  const fs::path link = server().dir() / "zum-nas";
  // The link target is just text here and need not exist. The check has to read the link itself,
  // since following it would only lead to a missing path.
  fs::create_symlink("\\\\nas\\scans", link);
  struct Case {
    std::string watch_dir;
    std::string detail;
  };
  // These paths come from the running server's settings because its directories differ per run.
  // They cover a subfolder of the archive, the upload folder itself, a folder below the backups,
  // and the parent of the data folder.
  const std::string archive_sub = (fs::path(settings().ARCHIVE_DIR) / "eingang").string();
  const std::string uploads = settings().UPLOAD_DIR;
  const std::string backups = (data() / "backups" / "x").string();
  const std::string parent = data().parent_path().string();
  // The rows also fix the order of the checks. "C:\Windows\Temp" is reported as a system
  // directory, while "D:\Scans" is merely not absolute on this platform. Surrounding quotes are
  // removed before checking, so the message shows the path without them. A ".." segment is refused
  // outright and not resolved to "/etc/x".
  const std::vector<Case> cases = {
      {"C:\\Windows\\Temp", "Watch-Ordner darf nicht auf Systemverzeichnisse zeigen: C:\\Windows\\Temp"},
      {"\"c:/program files/Scanner\"", "Watch-Ordner darf nicht auf Systemverzeichnisse zeigen: c:/program files/Scanner"},
      {"/etc", "Watch-Ordner darf nicht auf Systemverzeichnisse zeigen: /etc"},
      {"/var/lib/docker/volumes/x", "Watch-Ordner darf nicht auf Systemverzeichnisse zeigen: /var/lib/docker/volumes/x"},
      {"scans", "Watch-Ordner muss ein absoluter Pfad sein: scans"},
      {"D:\\Scans", "Watch-Ordner muss ein absoluter Pfad sein: D:\\Scans"},
      {"/", "Watch-Ordner darf kein Laufwerks- oder Wurzelverzeichnis sein: /"},
      {"/srv/../etc/x", "Watch-Ordner enthält unerlaubte Pfad-Segmente: /srv/../etc/x"},
      {"\\\\?\\C:\\Scans", "Watch-Ordner: Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt — bitte normal angeben "
                           "(z.B. D:\\Scans): \\\\?\\C:\\Scans"},
      {archive_sub, "Watch-Ordner darf nicht in einem Programm- oder Ablageordner liegen: " + archive_sub},
      {uploads, "Watch-Ordner darf nicht in einem Programm- oder Ablageordner liegen: " + uploads},
      {backups, "Watch-Ordner darf nicht in einem Programm- oder Ablageordner liegen: " + backups},
      {data().string(), "Watch-Ordner darf nicht der Datenordner oder einer seiner Elternordner sein: " + data().string()},
      {parent, "Watch-Ordner darf nicht der Datenordner oder einer seiner Elternordner sein: " + parent},
      {(link / "eingang").string(), "Watch-Ordner: Der Ordner führt über eine Verknüpfung (" + link.string() +
                                        ") auf einen Netzwerkpfad – bitte den Netzwerkpfad direkt mit Benutzer und "
                                        "Passwort der Freigabe angeben."},
      {"\\\\nas\\scans", "Watch-Ordner: Netzwerkpfade (\\\\server\\freigabe) brauchen Benutzer und Passwort der "
                         "Freigabe – bitte beide angeben: \\\\nas\\scans"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watch_dir);
    // The export folder stays empty, which is valid, so the error can only come from the watch
    // folder.
    const auto res = put({{"watch_dir", c.watch_dir}, {"export_dir", ""}});
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json()["detail"], c.detail);
  }
  // The export folder is checked the same way, under its own label.
  const auto res = put({{"watch_dir", ""}, {"export_dir", archive_sub}});
  EXPECT_EQ(res.json()["detail"], "Export-Ordner darf nicht in einem Programm- oder Ablageordner liegen: " + archive_sub);
  // After all the refused saves the key was still never written: validation comes before any
  // storing.
  EXPECT_EQ(stored(db::KEY_WATCH_DIR), "<unset>") << "nothing stored";
}

TEST_F(FolderSettingsApi, NetworkFoldersNeedCredentialsAndAreRefusedOnThisPlatform) {
  // With a key present the requests get past the encryption check, which would otherwise answer
  // 503 before the cases below are reached.
  start([](config::Settings& s) { s.EMAIL_ENCRYPTION_KEY = fernet::generate_key(); });
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // Incomplete or overlong credentials are reported before the platform's refusal: 257 characters
  // exceed the limit of 256 by one. The last row shows that an administrative share with complete
  // credentials gets the platform's message here, not one about the share name.
  const std::vector<Case> cases = {
      {{{"watch_dir", "\\\\nas\\scans"}, {"export_dir", ""}, {"watch_dir_net_user", "scanner"},
        {"watch_dir_net_password", "Scanner-Passwort"}},
       400, std::string("Watch-Ordner: ") + UNSUPPORTED_MESSAGE},
      {{{"watch_dir", ""}, {"export_dir", "//nas/export"}, {"export_dir_net_user", "scanner"},
        {"export_dir_net_password", "Scanner-Passwort"}},
       400, std::string("Export-Ordner: ") + UNSUPPORTED_MESSAGE},
      {{{"watch_dir", "\\\\nas\\scans"}, {"export_dir", ""}, {"watch_dir_net_user", "scanner"}},
       400, "Watch-Ordner: Bitte Benutzer und Passwort der Freigabe angeben."},
      {{{"watch_dir", "\\\\nas\\scans"}, {"export_dir", ""}, {"watch_dir_net_password", "Scanner-Passwort"}},
       400, "Watch-Ordner: Bitte Benutzer und Passwort der Freigabe angeben."},
      {{{"watch_dir", "\\\\nas\\scans"}, {"export_dir", ""}, {"watch_dir_net_user", "scanner"},
        {"watch_dir_net_password", std::string(257, 'p')}},
       400, "Watch-Ordner: Das Passwort ist zu lang (höchstens 256 Zeichen)."},
      {{{"watch_dir", "\\\\nas\\C$"}, {"export_dir", ""}, {"watch_dir_net_user", "scanner"},
        {"watch_dir_net_password", "Scanner-Passwort"}},
       400, std::string("Watch-Ordner: ") + UNSUPPORTED_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto res = put(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.json()["detail"], c.detail);
    // An error answer must not echo the submitted password, whichever check failed.
    EXPECT_EQ(res.body.find("Scanner-Passwort"), std::string::npos);
  }
  // The settings page learns from these two fields that network folders are unavailable and that
  // there is no scanner share to suggest.
  const Json got = server().get("/api/system/settings").json();
  EXPECT_FALSE(got["network_folders_supported"].get<bool>());
  EXPECT_TRUE(got["scanner_share"].is_null());
}

TEST_F(FolderSettingsApi, MissingKeyAnswers503WhenAPasswordMustBeEncrypted) {
  start();  // EMAIL_ENCRYPTION_KEY empty
  const auto res = put({{"watch_dir", "\\\\nas\\scans"}, {"export_dir", ""}, {"watch_dir_net_user", "scanner"},
                        {"watch_dir_net_password", "Scanner-Passwort"}});
  // The key is checked before the platform's refusal. The same body with a key set is answered
  // with 400 in the test above.
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.json()["detail"], ENCRYPTION_KEY_MISSING_MESSAGE);
  const auto tested = test_folder({{"target", "watch"}, {"path", "\\\\nas\\scans"}, {"net_user", "scanner"},
                                   {"net_password", "Scanner-Passwort"}});
  // Other negative outcomes of the folder test arrive as status 200 with ok set to false. A
  // missing key is a real HTTP error here as well.
  EXPECT_EQ(tested.status, 503);
  EXPECT_EQ(tested.json()["detail"], ENCRYPTION_KEY_MISSING_MESSAGE);
}

TEST_F(FolderSettingsApi, SavesLocalFoldersAndAnswersWithTheCurrentSettings) {
  start();
  const fs::path watch = server().dir() / "scanner" / "eingang";
  const fs::path exp = server().dir() / "export";
  // Blanks and single quotes around the watch path are removed before it is checked and stored.
  // The user belongs to a local path, so it is dropped: the answer and the database both hold an
  // empty string further down.
  auto res = put({{"watch_dir", " '" + watch.string() + "' "}, {"export_dir", exp.string()}, {"watch_poll_interval", 45},
                  {"watch_dir_net_user", "ignoriert"}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json body = res.json();
  EXPECT_EQ(body["watch_dir"], watch.string());
  EXPECT_EQ(body["export_dir"], exp.string());
  EXPECT_EQ(body["watch_poll_interval"], 45);
  EXPECT_EQ(body["watch_dir_net_user"], "");
  EXPECT_EQ(body["watch_dir_net_password_set"], false);
  EXPECT_EQ(body["restart_required"], false);
  EXPECT_EQ(body["deployment_mode"], "native");
  EXPECT_EQ(body["network_folders_supported"], false);
  // Saving creates the folders, including the missing parent "scanner" of the watch folder.
  EXPECT_TRUE(fs::is_directory(watch));
  EXPECT_TRUE(fs::is_directory(exp));
  EXPECT_EQ(stored(db::KEY_WATCH_DIR), watch.string());
  EXPECT_EQ(stored(POLL_INTERVAL_KEY), "45");
  EXPECT_EQ(stored(db::KEY_WATCH_DIR_NET_USER), "");
  // Reading the settings must give exactly what the save answered, so a client can use either one.
  EXPECT_EQ(server().get("/api/system/settings").json(), body);

  // Null keeps the interval; an empty export folder disables the export.
  res = put({{"watch_dir", watch.string()}, {"export_dir", ""}, {"watch_poll_interval", nullptr}});
  EXPECT_EQ(res.json()["watch_poll_interval"], 45);
  EXPECT_EQ(res.json()["export_dir"], "");
  // An empty watch folder means the default one.
  res = put({{"watch_dir", ""}, {"export_dir", ""}});
  EXPECT_EQ(res.json()["watch_dir"], settings().WATCH_DIR);

  // A folder that cannot be created.
  const fs::path blocked = server().dir() / "datei";
  // A regular file in the place of a parent directory makes creating "sub" fail.
  std::ofstream(blocked) << "x";
  res = put({{"watch_dir", (blocked / "sub").string()}, {"export_dir", ""}});
  EXPECT_EQ(res.status, 400);
  // rfind with position 0 only matches at the start, so this compares the beginning of the
  // message. What follows the opening bracket is left open because it depends on the error.
  EXPECT_EQ(res.json()["detail"].get<std::string>().rfind(
                "Watch-Ordner kann nicht angelegt werden: " + (blocked / "sub").string() + " (", 0),
            0u)
      << res.body;

  // Request validation.
  for (const Json& bad : {Json{{"export_dir", ""}}, Json{{"watch_dir", ""}, {"export_dir", ""}, {"watch_poll_interval", 5}},
                          Json{{"watch_dir", ""}, {"export_dir", ""}, {"watch_dir_net_user", std::string(257, 'u')}}}) {
    // These bodies fail before any folder is looked at: one lacks watch_dir, one has an interval
    // of 5, which is out of range, and one has a user of 257 characters. The status is 422, in
    // contrast to the 400 for unusable folders.
    EXPECT_EQ(put(bad).status, 422) << bad.dump();
  }
}

TEST_F(FolderSettingsApi, FolderTestOutcomes) {
  start([](config::Settings& s) { s.EMAIL_ENCRYPTION_KEY = fernet::generate_key(); });
  const fs::path existing = server().dir() / "vorhanden";
  fs::create_directories(existing);
  struct Case {
    Json body;
    bool ok;
    std::string kind;
    std::string message;
  };
  // The messages lack the "Watch-Ordner" or "Export-Ordner" label that a save puts in front. The
  // kind depends on the form of the path alone, so "\\nas\scans" is "unc" even when it fails for
  // lack of credentials.
  const std::vector<Case> cases = {
      {{{"target", "watch"}, {"path", "  "}}, false, "local", "Bitte einen Ordner angeben."},
      {{{"target", "watch"}, {"path", existing.string()}}, true, "local", "Ordner ist gültig."},
      {{{"target", "export"}, {"path", (existing / "neu").string()}}, true, "local",
       "Ordner ist gültig und wird beim Speichern angelegt."},
      {{{"target", "watch"}, {"path", "C:\\Windows\\Temp"}}, false, "local",
       "darf nicht auf Systemverzeichnisse zeigen: C:\\Windows\\Temp"},
      {{{"target", "export"}, {"path", settings().ARCHIVE_DIR}}, false, "local",
       "darf nicht in einem Programm- oder Ablageordner liegen: " + settings().ARCHIVE_DIR},
      {{{"target", "watch"}, {"path", "\\\\nas\\scans"}}, false, "unc",
       "Netzwerkpfade (\\\\server\\freigabe) brauchen Benutzer und Passwort der Freigabe – bitte beide angeben: "
       "\\\\nas\\scans"},
      {{{"target", "watch"}, {"path", "\\\\nas\\scans"}, {"net_user", "scanner"}, {"net_password", "geheim"}}, false,
       "unc", UNSUPPORTED_MESSAGE},
      {{{"target", "watch"}, {"path", "\\\\nas\\scans"}, {"net_user", "scanner"}}, false, "unc",
       "Bitte Benutzer und Passwort der Freigabe angeben."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto res = test_folder(c.body);
    // A folder that fails the test is still a successful request. The verdict is in the body, so
    // the status is checked first and parsing stops if it is wrong.
    ASSERT_EQ(res.status, 200) << res.body;
    const Json r = res.json();
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["kind"], c.kind);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["suggested_paths"], Json::array());
  }
  // A target other than the two known ones is a malformed request, not a failed folder test.
  EXPECT_EQ(test_folder({{"target", "archiv"}, {"path", "/x"}}).status, 422);
  EXPECT_FALSE(fs::exists(existing / "neu")) << "a test stores and creates nothing";
}

TEST_F(FolderSettingsApi, ExpertSwitchTakesSharesWithoutCredentialsButNeverThisMachine) {
  // No encryption key is set: these requests carry no password, so nothing has to be encrypted.
  start([](config::Settings& s) { s.ALLOW_NETWORK_FOLDERS = true; });
  // An address from a range reserved for documentation. The share is accepted without being
  // contacted, as the message says.
  auto res = test_folder({{"target", "watch"}, {"path", "\\\\192.0.2.10\\scans"}});
  EXPECT_EQ(res.json()["ok"], true);
  EXPECT_EQ(res.json()["message"],
            "Netzwerkpfad ohne Zugangsdaten (Experten-Einstellung ALLOW_NETWORK_FOLDERS) – nicht getestet.");
  // The switch lifts the need for credentials only. A share on this machine stays refused, whether
  // given by loopback address here or by name in the save below.
  res = test_folder({{"target", "watch"}, {"path", "\\\\127.0.0.1\\scans"}});
  EXPECT_EQ(res.json()["ok"], false);
  EXPECT_EQ(res.json()["message"], "Freigaben auf diesem Rechner und administrative Freigaben (C$, ADMIN$) sind nicht "
                                   "erlaubt — bitte den lokalen Pfad angeben: \\\\127.0.0.1\\scans");
  res = put({{"watch_dir", ""}, {"export_dir", "\\\\localhost\\export"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["detail"], "Export-Ordner: Freigaben auf diesem Rechner und administrative Freigaben (C$, "
                                  "ADMIN$) sind nicht erlaubt — bitte den lokalen Pfad angeben: \\\\localhost\\export");
}

TEST_F(FolderSettingsApi, EleventhNetworkFolderRequestWithinAMinuteIsLimited) {
  start();
  // Ten requests are allowed per minute and each folder test counts, even for a local path. The
  // path does not have to be usable, as only the status matters.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(test_folder({{"target", "watch"}, {"path", "/srv/scans"}}).status, 200) << i;
  }
  // The eleventh request is turned away and has to tell the client when to try again.
  const auto res = test_folder({{"target", "watch"}, {"path", "/srv/scans"}});
  EXPECT_EQ(res.status, 429);
  EXPECT_FALSE(res.header("retry-after").empty());
  // Saving a network path counts against the same limit; a local save does not.
  EXPECT_EQ(put({{"watch_dir", "\\\\nas\\scans"}, {"export_dir", ""}}).status, 429);
  EXPECT_EQ(put({{"watch_dir", ""}, {"export_dir", ""}}).status, 200);
}

TEST_F(FolderSettingsApi, ChangingTheWatchFolderRestartsTheWatchTask) {
  auto clock = std::make_shared<ManualClock>();
  start({}, clock);
  const fs::path old_dir = settings().WATCH_DIR;
  // The first loop has to be running before the change, or the test would not show that a live
  // loop is replaced.
  ASSERT_TRUE(eventually([&] { return logs_.contains("Watch-Ordner wird überwacht: " + old_dir.string()); }))
      << logs_.dump();
  LoopSet::Handle* first = nullptr;
  // The handle is fetched on the server's loop thread, where the watch task is managed. Keeping it
  // allows checking that this very loop has ended and not just that a new one exists.
  server().on_loop([&] { first = server().app().watch().task(); });

  const fs::path fresh = server().dir() / "neuer-eingang";
  const auto res = put({{"watch_dir", fresh.string()}, {"export_dir", ""}});
  ASSERT_EQ(res.status, 200) << res.body;
  // There is no waiting here: the save answers only after the old loop has finished, so two loops
  // never watch side by side.
  EXPECT_TRUE(first->done) << "the old loop has ended";
  EXPECT_TRUE(logs_.contains("Watch-Ordner geaendert: " + old_dir.string() + " -> " + fresh.string()));
  EXPECT_TRUE(logs_.contains("Watch-Ordner-Task neu gestartet"));
  ASSERT_TRUE(eventually([&] { return logs_.contains("Watch-Ordner wird überwacht: " + fresh.string()); }))
      << logs_.dump();

  std::ofstream(fresh / "neu.pdf") << PDF;
  // Both files appear after the change. Only the one in the new folder may become a job.
  std::ofstream(old_dir / "alt.pdf") << PDF;
  // Compares the whole list, so a job for "alt.pdf" would fail the test just like a missing
  // "neu.pdf".
  ASSERT_TRUE(eventually([&] { return job_names() == std::vector<std::string>{"neu.pdf"}; })) << logs_.dump();
  EXPECT_TRUE(fs::exists(old_dir / "alt.pdf")) << "the old folder is no longer watched";

  // Saving the same settings again does not restart anything.
  const auto restarts = logs_.count("Watch-Ordner-Task neu gestartet");
  EXPECT_EQ(put({{"watch_dir", fresh.string()}, {"export_dir", ""}}).status, 200);
  EXPECT_EQ(logs_.count("Watch-Ordner-Task neu gestartet"), restarts);
}

TEST_F(FolderSettingsApi, ShutdownRightAfterAChangeStopsTheNewLoop) {
  auto clock = std::make_shared<ManualClock>();
  start({}, clock);
  const fs::path fresh = server().dir() / "neuer-eingang";
  ASSERT_EQ(put({{"watch_dir", fresh.string()}, {"export_dir", ""}}).status, 200);
  LoopSet::Handle* current = nullptr;
  // Fetched after the save, so this is the loop started by the restart and not the one from
  // application start.
  server().on_loop([&] { current = server().app().watch().task(); });
  ASSERT_NE(current, nullptr);
  server().stop();
  // Stopping has to reach the replacement loop too. If the application only ended the task it
  // began with, this one would go on running.
  EXPECT_TRUE(current->done);
  EXPECT_EQ(server().app().loops().running(), 0u);
  // Written after the stop, so a loop still alive would pick it up. No job and a file left in
  // place show that nothing does.
  std::ofstream(fresh / "spaet.pdf") << PDF;
  EXPECT_TRUE(job_names().empty());
  EXPECT_TRUE(fs::exists(fresh / "spaet.pdf"));
}

TEST_F(FolderSettingsApi, NetworkWatchFolderWithoutCredentialsIsDisconnected) {
  auto clock = std::make_shared<ManualClock>();
  start([](config::Settings& s) { s.ALLOW_NETWORK_FOLDERS = false; }, clock);
  // Stored directly, because the route refuses a network path without a password. This is the
  // state a running service can find in its database.
  store(db::KEY_WATCH_DIR, "\\\\192.0.2.10\\scans\\eingang");
  store(db::KEY_WATCH_DIR_NET_USER, "scanner");  // no password stored
  // Runs the coroutine on the application's own context and blocks the test thread until it is
  // done. get also rethrows an exception from the restart.
  asio::co_spawn(server().app().ioc(), server().app().watch().restart(), asio::use_future).get();
  std::optional<Json> health;
  // The restart returns before the folder's state is necessarily set, so the health is polled
  // until it shows "getrennt". It is read on the loop thread each time.
  ASSERT_TRUE(eventually([&] {
    server().on_loop([&] { health = server().app().network_folders().health_component(WATCH); });
    return health && (*health)["state"] == "getrennt";
  })) << logs_.dump();
  EXPECT_EQ((*health)["status"], "warning");
  EXPECT_EQ((*health)["reason"], MISSING_CREDENTIALS_MESSAGE);
  EXPECT_EQ((*health)["message"], std::string("nicht erreichbar: ") + MISSING_CREDENTIALS_MESSAGE);
  // The mode and the user are still reported while disconnected, so the display shows which access
  // is incomplete.
  EXPECT_EQ((*health)["mode"], "netzwerk");
  EXPECT_EQ((*health)["user"], "scanner");
}

TEST_F(FolderSettingsApi, AStoredPasswordIsInNoLogLineAnswerOrBackup) {
  const std::string key = fernet::generate_key();
  const std::string password = "Pw-7f3c-Scanner-Geheim";
  start([&key](config::Settings& s) {
    s.EMAIL_ENCRYPTION_KEY = key;
    // At debug level the most detailed log lines are produced, and these are searched for the
    // password as well.
    s.LOG_LEVEL = "DEBUG";
  });
  // The password as a stored share password (the only form this platform keeps it in).
  const std::string token = encrypt_secret(password, settings(), server().app().clock().now());
  store(db::KEY_EXPORT_DIR, "\\\\192.0.2.10\\export");
  store(db::KEY_EXPORT_DIR_NET_USER, "scanner");
  store(db::KEY_EXPORT_DIR_NET_PASSWORD, token);

  // Collects the raw bodies without checking their status: whether a request succeeds does not
  // matter here, only what its answer contains.
  std::vector<std::string> answers;
  answers.push_back(server().get("/api/system/settings").body);
  // Reusing the stored password, entering it again, a validation failure carrying it.
  answers.push_back(put({{"watch_dir", ""}, {"export_dir", "\\\\192.0.2.10\\export"}, {"export_dir_net_user", "scanner"}}).body);
  answers.push_back(put({{"watch_dir", ""}, {"export_dir", "\\\\192.0.2.10\\export"}, {"export_dir_net_user", "scanner"},
                         {"export_dir_net_password", password}})
                        .body);
  // The interval is not a number, so the request fails validation. Such an error can easily quote
  // the input, which here includes the password.
  answers.push_back(put({{"watch_dir", ""}, {"export_dir", ""}, {"export_dir_net_password", password},
                         {"watch_poll_interval", "keine Zahl"}})
                        .body);
  answers.push_back(test_folder({{"target", "export"}, {"path", "\\\\192.0.2.10\\export"}, {"net_user", "scanner"},
                                 {"net_password", password}})
                        .body);
  answers.push_back(test_folder({{"target", "export"}, {"path", "\\\\192.0.2.10\\export"}, {"net_user", "scanner"}}).body);
  const Json view = Json::parse(answers[0]);
  // The client learns that a password is stored, and for which user, but gets neither the password
  // nor its token.
  EXPECT_EQ(view["export_dir_net_password_set"], true);
  EXPECT_EQ(view["export_dir_net_user"], "scanner");
  for (const auto& a : answers) {
    EXPECT_EQ(a.find(password), std::string::npos) << a;
    EXPECT_EQ(a.find(token), std::string::npos) << a;
  }

  // A backup holds the token only.
  const auto backup = admin::create_backup(settings(), admin::BackupOptions{});
  // Every entry of the archive is read, since a password could also end up in a file other than
  // the database.
  const auto entries = admin::bt::read_zip(backup.path);
  ASSERT_TRUE(entries.count("database/ordvena.db"));
  const std::string& db_bytes = entries.at("database/ordvena.db").data;
  EXPECT_EQ(db_bytes.find(password), std::string::npos);
  // Finding the token also proves that the database bytes are searchable as they are, so the
  // failed search for the password above means something.
  EXPECT_NE(db_bytes.find(token), std::string::npos) << "the backup holds the stored token";
  for (const auto& [name, entry] : entries) EXPECT_EQ(entry.data.find(password), std::string::npos) << name;

  // Stopped before the logs are examined, so the lines written during shutdown are included.
  server().stop();
  // An empty capture would let the next two checks pass without showing anything.
  EXPECT_FALSE(logs_.dump().empty());
  EXPECT_FALSE(logs_.contains(password));
  EXPECT_FALSE(logs_.contains(token));
}

// Container mode, through the service itself (the deployment of the test machine must not decide).
TEST(ContainerMode, HostPathsAreStoredTheMountsFileWrittenAndARestartRequired) {
  // The server only lends its settings, database, pool, clock and context. The service under test
  // is built separately with the mode "docker", so the detected deployment of the server plays no
  // part.
  ordvena::test::TestServer server;
  ConnectionRegistry registry(linux_platform());
  FolderStatusRegistry status;
  NetworkFolders folders(registry, status, server.app().clock());
  FolderSettingsService service(server.settings(), folders, server.app().clock(), {"docker", std::nullopt});
  // Stands in for the watch task: it does nothing but count restarts, so the test can see whether
  // the service asked for one.
  struct NoWatch final : WatchControl {
    int restarts = 0;
    asio::awaitable<void> stop() override { co_return; }
    asio::awaitable<void> restart() override {
      ++restarts;
      co_return;
    }
  } watch;
  // Blocks until the save is complete, which keeps the request and the other referenced objects
  // alive for the whole coroutine. An ApiError comes out of get in the calling thread.
  auto save = [&](FolderSettingsRequest r) {
    return asio::co_spawn(server.app().ioc(), service.save(r, server.app().db(), server.app().pool(), watch),
                          asio::use_future)
        .get();
  };
  const fs::path mounts = fs::path(server.settings().data_dir()) / HOST_MOUNTS_FILENAME;

  FolderSettingsRequest r;
  r.watch_dir_host = "D:\\Scans";
  // The container's own export path without a host path does not switch the export on: the answer
  // below has an empty export_dir.
  r.export_dir = CONTAINER_EXPORT_DIR;
  Json answer = save(r);
  EXPECT_EQ(answer["watch_dir"], CONTAINER_WATCH_DIR);
  EXPECT_EQ(answer["watch_dir_host"], "D:\\Scans");
  EXPECT_EQ(answer["export_dir"], "");
  EXPECT_EQ(answer["restart_required"], true);
  EXPECT_EQ(answer["deployment_mode"], "docker");
  EXPECT_EQ(answer["network_folders_supported"], false);
  // Only the folder with a host path gets an entry. The comparison is byte for byte, including the
  // indentation, the final line break and the doubled backslash that JSON requires.
  EXPECT_EQ(ordvena::test::read_file(mounts), "{\n  \"watch\": \"D:\\\\Scans\"\n}\n");
  // The watch task is restarted even though the new mount only takes effect after the container
  // itself restarts.
  EXPECT_EQ(watch.restarts, 1);

  // The same host path again: no restart required.
  answer = save(r);
  // The flag reflects a change of the host paths, so repeating the same request clears it.
  EXPECT_EQ(answer["restart_required"], false);

  r.watch_dir_host = "/srv/scans";
  r.export_dir_host = "/srv/export";
  answer = save(r);
  EXPECT_EQ(answer["export_dir"], CONTAINER_EXPORT_DIR);
  // Compared as parsed JSON, so the order of the two entries does not matter.
  EXPECT_EQ(Json::parse(ordvena::test::read_file(mounts)), (Json{{"watch", "/srv/scans"}, {"export", "/srv/export"}}));

  // Without host paths the mounts file goes; the container's own watch folder means WATCH_DIR.
  r = {};
  r.watch_dir = CONTAINER_WATCH_DIR;
  answer = save(r);
  EXPECT_EQ(answer["watch_dir"], server.settings().WATCH_DIR);
  EXPECT_FALSE(fs::exists(mounts));

  // Host paths go through similar checks as native ones: a drive root, the file system root, a
  // relative path, a system directory, a device prefix and a network path are all refused.
  // "D:\Scans" was accepted above because the host may run another system than the container.
  for (const char* bad : {"C:\\", "/", "relativ/pfad", "/etc/scans", "\\\\?\\D:\\x", "\\\\nas\\scans"}) {
    // A fresh request per case, so no valid field from an earlier save is involved.
    FolderSettingsRequest b;
    b.watch_dir_host = bad;
    EXPECT_THROW((void)save(b), ApiError) << bad;
  }
  // Network paths in the container are mounted, never entered.
  FolderSettingsRequest net;
  net.watch_dir = "\\\\nas\\scans";
  try {
    (void)save(net);
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), "Watch-Ordner: Netzwerkpfade (\\\\server\\freigabe) im Docker-Betrieb bitte als "
                                     "CIFS-Volume einbinden (siehe Hilfe): \\\\nas\\scans");
  }
  const TestFolderResult tested =
      asio::co_spawn(server.app().ioc(), service.test({"watch", "/srv", "", std::nullopt}, server.app().db(), server.app().pool()),
                     asio::use_future)
          .get();
  // The folder test is not offered in this mode. Even a plain path gives a regular result of the
  // kind "unsupported" and no exception.
  EXPECT_EQ(tested.kind, "unsupported");
  EXPECT_FALSE(tested.ok);
}

}  // namespace
}  // namespace ordvena::netshare
