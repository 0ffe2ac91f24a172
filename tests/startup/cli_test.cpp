/*
 * Checks the program's start-up behaviour in two ways. run_backend starts the real executable
 * through a shell and captures its exit code and both output streams, while the tests for start-up
 * folders and tool discovery call the functions within the test process. Each test has its own
 * temporary folder; for the executable it is also the working directory, so relative defaults such
 * as data/watch resolve below it. sql() changes the database between two runs, and each new
 * process reads what the last statement left.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "startup/paths.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::startup {
namespace {

namespace fs = std::filesystem;

// The result of one finished run. The texts are copies, since the next run in the same folder
// overwrites the capture files.
struct Run {
  int code;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the real executable in `cwd` with extra environment settings.
Run run_backend(const fs::path& cwd, const std::string& args, const std::string& env = "") {
  auto exe = test::binary_dir() / "ordvena-backend";
  auto out = cwd / ".stdout", err = cwd / ".stderr";
  // ORDVENA_CONFIG is removed so that a value from the tester's own environment cannot select
  // another configuration. `env` comes next, as NAME=value pairs must precede the program. `args`
  // is unquoted on purpose: the shell splits "--version --backup" into two arguments. The paths
  // are in single quotes and so may contain spaces, but no single quote.
  std::string cmd = "cd '" + cwd.string() + "' && env -u ORDVENA_CONFIG " + env + " '" + exe.string() + "' " + args +
                    " >'" + out.string() + "' 2>'" + err.string() + "'";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code: on Linux exit code 2 arrives as 512, and
  // WEXITSTATUS turns it back into 2.
  return {WEXITSTATUS(status), test::read_file(out), test::read_file(err)};
}

// Opening creates a missing database file. A failed ASSERT leaves only this helper, so the calling
// test goes on, marked as failed.
void sql(const fs::path& db_file, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(CommandLine, VersionConfigAndErrors) {
  test::TempDir dir;
  dir.write("VERSION", "  \n");  // blank: skipped in favour of the next source
  dir.write("data/.version", "9.8.7\n");
  // --version wins over the second switch: the output is the version line and nothing else.
  auto version = run_backend(dir.path(), "--version --backup");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "9.8.7\n");

  // A missing configuration file is an error even when only the version is asked for. The message
  // shows the relative argument resolved against the working directory.
  auto missing = run_backend(dir.path(), "--config missing.toml --version");
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "FEHLER: Konfigurationsdatei nicht gefunden: " + (dir.path() / "missing.toml").string() + "\n");

  EXPECT_EQ(run_backend(dir.path(), "--gibt-es-nicht").code, 2);

  // The code "12" has two characters where four are required. Invalid settings end with 1, while
  // the command line errors above end with 2.
  auto invalid = run_backend(dir.path(), "--migrate-only", "PIN_ENABLED=true PIN_CODE=12");
  EXPECT_EQ(invalid.code, 1);
  EXPECT_NE(invalid.err.find("PIN_ENABLED=true erfordert einen PIN_CODE mit mindestens 4 Zeichen"), std::string::npos);

  auto watch_invalid = run_backend(dir.path(), "--print-watch-dir", "SERVER_PORT=abc");
  EXPECT_EQ(watch_invalid.code, 1);
  // rfind with position 0 tests for a prefix, so the reason that follows it may change freely.
  EXPECT_EQ(watch_invalid.err.rfind("FEHLER: Watch-Ordner nicht ermittelbar: ", 0), 0u);

  // The PDF self test needs no configuration: even the broken setting above does not matter.
  auto pdf = run_backend(dir.path(), "--self-test-pdfium", "SERVER_PORT=abc");
  EXPECT_EQ(pdf.code, 0) << pdf.err;
  EXPECT_EQ(pdf.out.rfind("pdfium OK (qpdf ", 0), 0u) << pdf.out;
  // Only the start and the end of the line are fixed; the text between them is not compared.
  EXPECT_EQ(pdf.out.substr(pdf.out.size() - 2), ")\n");
}

TEST(CommandLine, ConfigFileAndMigrateOnly) {
  test::TempDir dir;
  // Only three keys are set. The split folder checked below has no key here, yet must appear
  // beside the configured uploads in d.
  dir.write("conf/config.toml", "ARCHIVE_DIR = \"" + (dir.path() / "d/archive").string() + "\"\nDATABASE_URL = \"sqlite:///" +
                                    (dir.path() / "d/ordvena.db").string() + "\"\nUPLOAD_DIR = \"" +
                                    (dir.path() / "d/uploads").string() + "\"\n");
  auto run = run_backend(dir.path(), "--config conf/config.toml --migrate-only");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "d/ordvena.db"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "d/uploads"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "d/split"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data/watch"));  // not in the file: the default
}

// The steps build on one another in the same folder: no database, then one without the table, then
// a network path, a relative path and NULL as the stored value.
TEST(CommandLine, PrintWatchDir) {
  test::TempDir dir;
  // No database: the absolute WATCH_DIR.
  auto plain = run_backend(dir.path(), "--print-watch-dir");
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, (dir.path() / "data/watch").string() + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "data"));  // reading only

  // A database without the settings table counts as no value.
  fs::create_directories(dir.path() / "data");
  sql(dir.path() / "data/ordvena.db", "CREATE TABLE other (x)");
  EXPECT_EQ(run_backend(dir.path(), "--print-watch-dir").out, (dir.path() / "data/watch").string() + "\n");

  sql(dir.path() / "data/ordvena.db", "CREATE TABLE system_settings (key TEXT PRIMARY KEY, value TEXT)");
  sql(dir.path() / "data/ordvena.db", "INSERT INTO system_settings VALUES ('watch_dir', '//server/scan')");
  // A path starting with two slashes is printed as stored, not joined to the working directory.
  EXPECT_EQ(run_backend(dir.path(), "--print-watch-dir").out, "//server/scan\n");
  sql(dir.path() / "data/ordvena.db", "UPDATE system_settings SET value = 'scans/eingang'");
  // A relative value is resolved against the working directory, and the folder need not exist.
  EXPECT_EQ(run_backend(dir.path(), "--print-watch-dir").out, (dir.path() / "scans/eingang").string() + "\n");
  sql(dir.path() / "data/ordvena.db", "UPDATE system_settings SET value = NULL");
  // NULL counts as no value, so the default returns just as it does without the table.
  EXPECT_EQ(run_backend(dir.path(), "--print-watch-dir").out, (dir.path() / "data/watch").string() + "\n");
}

TEST(StartupDirs, NetworkWatchFolderIsNeverTouched) {
  test::TempDir dir;
  config::Settings s;
  s.UPLOAD_DIR = "//nas/scan";
  s.WATCH_DIR = "//nas/scan";
  s.ARCHIVE_DIR = (dir.path() / "data/archive").string();
  s.THUMBNAIL_DIR = (dir.path() / "data/thumbs").string();
  s.EXPORT_DIR = "\\\\nas\\export";
  auto done = ensure_startup_dirs(s);
  // The result lists only the local folders, in this order; the upload, watch and export folders
  // on the network are left out.
  EXPECT_EQ(done, (std::vector<std::string>{s.ARCHIVE_DIR, s.THUMBNAIL_DIR, s.split_dir()}));
  // Linux treats //nas/scan like /nas/scan, so a folder created by mistake would show up here.
  EXPECT_FALSE(fs::exists("/nas"));
  EXPECT_TRUE(is_network_path("//server/x"));
  EXPECT_TRUE(is_network_path("\\\\server\\x"));
  EXPECT_FALSE(is_network_path("/srv/x"));
}

TEST(ToolDiscovery, BundledFolderOnlyWithTesseract) {
  test::TempDir dir;
  auto install = dir.path() / "install";
  fs::create_directories(install / "bin");
  // A bin folder without the Tesseract program never counts.
  EXPECT_FALSE(find_bundled_tools(install, dir.path() / "src").tool_dir);
  EXPECT_FALSE(find_bundled_tools(std::nullopt, dir.path() / "src").tool_dir);

  // An empty file is enough, since the search goes by name and does not run the program.
  dir.write(std::string("install/bin/") + TESSERACT_EXE_NAME, "");
  fs::create_directories(install / "bin/tessdata");
  fs::create_directories(install / "bin/poppler/Library/bin");
  auto loc = find_bundled_tools(install, dir.path() / "src");
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(loc.tool_dir);
  EXPECT_EQ(*loc.tool_dir, install / "bin");
  EXPECT_EQ(loc.tesseract_cmd, install / "bin" / TESSERACT_EXE_NAME);
  EXPECT_EQ(loc.tessdata, install / "bin/tessdata");
  EXPECT_EQ(loc.poppler, install / "bin/poppler/Library/bin");

  // Outside the installed build the source tree's bin folder is used.
  dir.write(std::string("src/bin/") + TESSERACT_EXE_NAME, "");
  // The install folder still holds its tools, but without an install path it is not considered.
  EXPECT_EQ(*find_bundled_tools(std::nullopt, dir.path() / "src").tool_dir, dir.path() / "src/bin");

  // Copied into a string, because the pointer from getenv may become invalid once the variable is
  // changed.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  apply_tool_location(loc);
  std::string path = std::getenv("PATH");
  // The bundled folders come before the old PATH, so their programs are found first. The closing
  // colon makes sure the whole folder name matched.
  EXPECT_EQ(path.rfind((install / "bin").string() + ":" + (install / "bin/poppler/Library/bin").string() + ":", 0), 0u);
  EXPECT_EQ(std::string(std::getenv("TESSDATA_PREFIX")), (install / "bin/tessdata").string());
  EXPECT_EQ(std::string(std::getenv("POPPLER_PATH")), (install / "bin/poppler/Library/bin").string());
  // The environment belongs to the whole test process and is inherited by the executables that
  // other tests start, so the changes must not outlive this test.
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("TESSDATA_PREFIX");
  unsetenv("POPPLER_PATH");
}

}  // namespace
}  // namespace ordvena::startup
