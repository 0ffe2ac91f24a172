/*
 * Calls the backup functions directly and looks at what they leave on disk. The creation tests
 * back up a migrated database in a temporary folder and open the resulting ZIP again. The hooks in
 * BackupOptions fix the time, report free space or request a stop; the free-space hook runs after
 * the archive was listed and before anything is written, so several tests use it to change the
 * files in between. Clean-up, due check and list work on small placeholder files whose names and
 * modification times are set by the test.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <sstream>

#include "admin/backup.hpp"
#include "admin/backup_test_support.hpp"
#include "config/settings.hpp"
#include "startup/actions.hpp"
#include "support/app/test_server.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bt::put_file;
using bt::read_zip;
using bt::SysTime;
using bt::utc;

// The sizes in the refusal messages are in this unit too, although they are printed as MB.
constexpr std::uintmax_t MiB = 1048576;

// Gives each test its own folder with a real database that holds one committed marker row. A
// snapshot is judged by the markers found in it.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : settings(ordvena::test::test_settings(dir.path())) {
    // Fixed, because file names and the borders of days and weeks follow this zone and would
    // otherwise depend on the configuration.
    settings.TIMEZONE = "Europe/Berlin";
    // Has to come before exec(), which opens the database without the create flag and needs the
    // table to exist.
    startup::migrate_database(settings);
    exec("INSERT INTO system_settings (key, value) VALUES ('marker', 'vor dem Backup')");
  }

  void exec(const std::string& sql) {
    // A connection of its own per call, closed on return, so no lock is left when the backup
    // starts.
    SQLite::Database c(settings.sqlite_db_path(), SQLite::OPEN_READWRITE);
    c.exec(sql);
  }
  [[nodiscard]] fs::path backups() const { return fs::path(settings.data_dir()) / "backups"; }

  // Sorted, because a directory is listed in no particular order. A missing folder gives an empty
  // list, so an empty result does not prove that the folder exists.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The marker values stored in the snapshot inside a backup ZIP.
  std::vector<std::string> markers_in(const fs::path& zip) {
    auto entries = read_zip(zip);
    // SQLite opens files, not memory blocks, so the entry is first written out, into a folder of
    // its own where it does not show up in the listings of the backup folder.
    auto db_file = dir.write("snapshot-check/ordvena.db", entries.at("database/ordvena.db").data);
    SQLite::Database c(db_file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(c, "SELECT value FROM system_settings WHERE key LIKE 'marker%' ORDER BY key");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  // The system's temporary folder is shared with other processes, so the test compares the count
  // before and after instead of expecting zero.
  static int temp_snapshot_count() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      n += e.path().filename().string().rfind("ovd_backup_", 0) == 0 ? 1 : 0;
    return n;
  }

  ordvena::test::TempDir dir;
  config::Settings settings;
};

// ---- creation ----

TEST_F(BackupTest, DatabaseBackupIsNamedInLocalTimeAndHoldsAConsistentSnapshot) {
  const int temp_before = temp_snapshot_count();
  BackupOptions options;
  options.now = utc(2026, 4, 17, 1, 15, 0);  // 03:15:00 in Berlin (summer time)
  auto result = create_backup(settings, options);

  // 01:15 UTC plus two hours of summer time gives 03:15:00 in the name.
  EXPECT_EQ(result.filename, "backup_db_20260417_031500.zip");
  EXPECT_EQ(result.path, (backups() / "backup_db_20260417_031500.zip").string());
  EXPECT_FALSE(result.is_full);
  EXPECT_EQ(result.size_bytes, fs::file_size(result.path));
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"backup_db_20260417_031500.zip"});  // no partial left

  auto entries = read_zip(result.path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "database/ordvena.db");
  EXPECT_EQ(entries.begin()->second.compression, ZIP_CM_DEFLATE);
  EXPECT_EQ(markers_in(result.path), std::vector<std::string>{"vor dem Backup"});
  EXPECT_EQ(temp_snapshot_count(), temp_before);  // the temporary copy is gone
}

TEST_F(BackupTest, WinterTimeAndOtherZonesNameTheFileInThatZone) {
  BackupOptions options;
  options.now = utc(2026, 1, 5, 23, 30, 5);
  EXPECT_EQ(create_backup(settings, options).filename, "backup_db_20260106_003005.zip");  // CET = UTC+1
  // The same instant in another zone: 23:30:05 UTC on 5 January is 18:30:05 in New York, so the
  // date stays on the 5th, while Berlin was already on the 6th.
  settings.TIMEZONE = "America/New_York";
  EXPECT_EQ(create_backup(settings, options).filename, "backup_db_20260105_183005.zip");
}

TEST_F(BackupTest, BackupsWithinOneSecondGetNumberedNames) {
  BackupOptions options;
  // The fixed time makes all three names collide. The first keeps the plain name, later ones get
  // _2 and _3 before the extension, and no existing backup is overwritten.
  options.now = utc(2026, 4, 17, 1, 15, 0);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(create_backup(settings, options).filename);
  EXPECT_EQ(names, (std::vector<std::string>{"backup_db_20260417_031500.zip", "backup_db_20260417_031500_2.zip",
                                             "backup_db_20260417_031500_3.zip"}));
}

TEST_F(BackupTest, SnapshotOfALiveDatabaseLeavesOutAnOpenTransaction) {
  SQLite::Database writer(settings.sqlite_db_path(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once, so the backup has to get along with a writer that is
  // in the middle of its transaction.
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO system_settings (key, value) VALUES ('marker2', 'nicht festgeschrieben')");
  auto path = create_backup(settings);
  // Rolled back only after the backup, so the transaction was open during the whole snapshot. The
  // second marker must be missing from it.
  writer.exec("ROLLBACK");
  EXPECT_EQ(markers_in(path), std::vector<std::string>{"vor dem Backup"});
}

TEST_F(BackupTest, FullBackupHoldsEveryArchiveFileAndNothingElse) {
  const fs::path archive = settings.ARCHIVE_DIR;
  put_file(archive / "privat/2026/04/rechnung/a.pdf", utc(2026, 4, 1), "PDF-A");
  put_file(archive / "Grüße ü.txt", utc(2026, 4, 1), "Umlaute");
  // From here on come files that must stay out: an upload, a thumbnail, the configuration, and a
  // link inside the archive that points to the configuration.
  put_file(fs::path(settings.UPLOAD_DIR) / "wartend.pdf", utc(2026, 4, 1), "upload");
  put_file(fs::path(settings.THUMBNAIL_DIR) / "t.png", utc(2026, 4, 1), "thumb");
  put_file(dir / "data/config.toml", utc(2026, 4, 1), "EMAIL_ENCRYPTION_KEY = \"geheim\"");
  fs::create_symlink(dir / "data/config.toml", archive / "verweis.toml");

  BackupOptions options;
  options.include_documents = true;
  options.now = utc(2026, 4, 17, 1, 15, 0);
  auto result = create_backup(settings, options);
  EXPECT_EQ(result.filename, "backup_full_20260417_031500.zip");
  EXPECT_TRUE(result.is_full);

  auto entries = read_zip(result.path);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  // Compared as a complete list, so an additional entry fails as well as a missing one. The name
  // with umlauts and a space has to come back unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{"database/ordvena.db", "documents/Grüße ü.txt",
                                             "documents/privat/2026/04/rechnung/a.pdf"}));
  EXPECT_EQ(entries["documents/privat/2026/04/rechnung/a.pdf"].data, "PDF-A");
  EXPECT_EQ(entries["documents/Grüße ü.txt"].data, "Umlaute");
  for (const auto& [name, entry] : entries) EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << name;
}

TEST_F(BackupTest, MissingDatabaseFailsWithItsAbsolutePathAndWritesNothing) {
  // A relative path, resolved against the working directory. The message has to show the absolute
  // form, so that it tells where the file was looked for.
  settings.DATABASE_URL = "sqlite:///./gibts-nicht/ordvena.db";
  try {
    (void)create_backup(settings);
    FAIL() << "expected BackupDatabaseMissingError";
  } catch (const BackupDatabaseMissingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Datenbankdatei nicht gefunden: " + fs::absolute("./gibts-nicht/ordvena.db").string());
  }
  EXPECT_FALSE(fs::exists("./gibts-nicht"));  // the database is never created by the backup
  EXPECT_TRUE(names_in(backups()).empty());
}

TEST(BackupSpace, RefusalMessageAndBoundary) {
  struct Case {
    std::uintmax_t needed, free;
    const char* message;  // nullptr: accepted
  };
  // Accepted when free space is at least the need plus 512 MB: 100 + 512 = 612 passes, one byte
  // less does not. The numbers are rounded to the nearest MB, so 3.25 prints as 3, and the refusal
  // by one byte still prints 612 as free.
  const Case cases[] = {
      {100 * MiB, 400 * MiB,
       "Nicht genug freier Speicher für das Backup: benötigt ca. 100 MB + 512 MB Reserve, frei 400 MB."},
      {100 * MiB, 612 * MiB, nullptr},
      {100 * MiB, 612 * MiB - 1,
       "Nicht genug freier Speicher für das Backup: benötigt ca. 100 MB + 512 MB Reserve, frei 612 MB."},
      {3 * MiB + MiB / 4, 0,
       "Nicht genug freier Speicher für das Backup: benötigt ca. 3 MB + 512 MB Reserve, frei 0 MB."},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(check_backup_space(c.needed, c.free));
      continue;
    }
    try {
      check_backup_space(c.needed, c.free);
      ADD_FAILURE() << "accepted " << c.needed << " / " << c.free;
    } catch (const BackupSpaceError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(BackupTest, SpaceCheckCountsArchiveFilesForFullBackupsOnly) {
  put_file(fs::path(settings.ARCHIVE_DIR) / "gross.pdf", utc(2026, 4, 1), std::string(3 * MiB, 'p'));
  const std::uintmax_t db_size = fs::file_size(settings.sqlite_db_path());
  fs::path asked;
  BackupOptions options;
  // Just enough for the database alone, not for the database plus the archive.
  options.free_space = [&](const fs::path& p) {
    asked = p;
    // Exactly the limit for the database alone. The full backup needs another 3 MiB for the
    // archive file and is refused with the same answer.
    return db_size + BACKUP_FREE_SPACE_RESERVE_BYTES;
  };
  EXPECT_NO_THROW((void)create_backup(settings, options));
  // The hook is asked about the target folder, since that is the disk that fills up. Both sides
  // are made canonical because the same folder can be spelled in different ways.
  EXPECT_EQ(fs::weakly_canonical(asked), fs::weakly_canonical(backups()));

  options.include_documents = true;
  EXPECT_THROW((void)create_backup(settings, options), BackupSpaceError);
  // The refused full backup may leave neither a finished nor a partial file, so only names of
  // database backups remain.
  for (const auto& n : names_in(backups())) EXPECT_EQ(n.rfind("backup_db_", 0), 0u) << n;
}

TEST_F(BackupTest, FailureWhileWritingLeavesNoFileBehind) {
  put_file(fs::path(settings.ARCHIVE_DIR) / "a/brief.pdf", utc(2026, 4, 1), "brief");
  BackupOptions options;
  options.include_documents = true;
  options.target_dir = (dir / "ziel").string();
  // The target folder is taken away before the archive is written: writing the ZIP fails.
  options.free_space = [&](const fs::path& target) {
    fs::remove_all(target);
    return std::uintmax_t{1} << 50;
  };
  // The kind of error is left open here; what counts is that the failure is passed on to the
  // caller.
  EXPECT_ANY_THROW((void)create_backup(settings, options));
  // Also holds when the folder stays deleted, since names_in() treats a missing folder as empty.
  EXPECT_TRUE(names_in(dir / "ziel").empty());
}

// Files that vanish or turn into links after the archive was listed are left out with a warning that
// names them; the backup itself stands, and a file removed after it was added is still written whole.
TEST_F(BackupTest, ArchiveFilesChangingDuringTheBackupAreSkippedWithAWarning) {
  bt::LogCapture logs;
  const fs::path archive = settings.ARCHIVE_DIR;
  const fs::path gone = put_file(archive / "a/verschwindet.pdf", utc(2026, 4, 1), "weg");
  const fs::path linked = put_file(archive / "a/wird-link.pdf", utc(2026, 4, 1), "echt");
  put_file(archive / "a/bleibt.pdf", utc(2026, 4, 1), "bleibt");
  put_file(dir / "data/config.toml", utc(2026, 4, 1), "EMAIL_ENCRYPTION_KEY = \"geheim\"");
  BackupOptions options;
  options.include_documents = true;
  options.target_dir = (dir / "ziel").string();
  // Both files are already on the list when this runs. One is then gone, the other is replaced by
  // a link to the configuration, which must be skipped and not followed.
  options.free_space = [&](const fs::path&) {
    fs::remove(gone);
    fs::remove(linked);
    fs::create_symlink(dir / "data/config.toml", linked);
    return std::uintmax_t{1} << 50;
  };
  // While it is written the partial file carries the process id: a backup of the command line and one
  // of the server in the same second never share it.
  std::set<std::string> while_writing;
  // Used as a probe: it is polled during the writing, so it can record the names in the target
  // folder at that time. Returning false lets the backup go on.
  options.cancelled = [&] {
    for (const auto& n : names_in(dir / "ziel")) while_writing.insert(n);
    return false;
  };
  auto result = create_backup(settings, options);
  const std::string own_partial = ".partial_" + std::to_string(::getpid()) + "_" + result.filename;
  // Only the beginning is compared, because a further suffix may follow the final name while the
  // file is written, as in the .zip.Ab12Cd name of the clean-up test.
  EXPECT_TRUE(std::any_of(while_writing.begin(), while_writing.end(),
                          [&](const std::string& n) { return n.rfind(own_partial, 0) == 0; }))
      << ::testing::PrintToString(while_writing);
  auto entries = read_zip(result.path);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"database/ordvena.db", "documents/a/bleibt.pdf"}));
  for (const auto& p : {gone, linked}) {
    EXPECT_TRUE(logs.contains("Archivdatei nicht mehr lesbar, nicht im Backup: " + p.string())) << logs.dump();
  }
  // Under its final name the backup stands alone; the partial name has disappeared.
  EXPECT_EQ(names_in(dir / "ziel"), (std::vector<std::string>{result.filename}));
}

TEST_F(BackupTest, CancellationWhileWritingLeavesNoFileBehind) {
  for (int i = 0; i < 5; ++i)
    put_file(fs::path(settings.ARCHIVE_DIR) / ("d" + std::to_string(i) + ".pdf"), utc(2026, 4, 1),
             std::string(MiB, 'x'));
  // Starts as false so that the backup gets through its checks first. The stop is then requested
  // in the hook, which puts it into the writing phase with five files of 1 MiB still to go.
  bool stop = false;
  BackupOptions options;
  options.include_documents = true;
  options.target_dir = (dir / "ziel").string();
  options.free_space = [&](const fs::path&) {
    stop = true;  // from here on the writing is asked to stop
    return std::uintmax_t{1} << 50;
  };
  options.cancelled = [&] { return stop; };
  // A type of its own lets callers tell a requested stop from a failed backup.
  EXPECT_THROW((void)create_backup(settings, options), BackupCancelledError);
  EXPECT_TRUE(names_in(dir / "ziel").empty());
}

TEST_F(BackupTest, TargetFolderIsCreatedWithParentsAndTheStandardFolderStaysEmpty) {
  const auto target = dir / "aussen/tief/ziel";
  auto path = create_backup(settings, false, target.string());
  EXPECT_EQ(fs::path(path).parent_path(), target);
  EXPECT_TRUE(fs::is_regular_file(path));
  // A target given by the caller replaces the standard folder; no second copy is put there.
  EXPECT_TRUE(names_in(backups()).empty());
}

// ---- command-line action ----

TEST_F(BackupTest, CommandLineActionPrintsThePathOrTheFailure) {
  bt::LogCapture logs;
  // The action gets a function instead of finished settings, so an error while loading them is
  // reported in the same way as a failed backup. It returns a reference to the fixture's settings,
  // so the change of DATABASE_URL below takes effect.
  const auto loader = [this]() -> const config::Settings& { return settings; };
  {
    std::ostringstream out, err;
    EXPECT_EQ(run_backup_action(loader, true, (dir / "uninstall").string(), out, err), 0);
    const std::string printed = out.str();
    // Must hold before back() is called, which is undefined on an empty string.
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), '\n');
    // Standard output holds the path and one newline and nothing else, so a calling script can use
    // it directly.
    const fs::path zip = printed.substr(0, printed.size() - 1);
    EXPECT_EQ(zip.parent_path(), dir / "uninstall");
    EXPECT_EQ(zip.filename().string().rfind("backup_full_", 0), 0u);
    EXPECT_TRUE(fs::is_regular_file(zip));
    EXPECT_EQ(err.str(), "");
  }
  {
    settings.DATABASE_URL = "sqlite:///" + (dir / "fehlt.db").string();
    std::ostringstream out, err;
    EXPECT_EQ(run_backup_action(loader, false, "", out, err), 1);
    // On failure standard output stays empty and the text goes to the error stream with exit code
    // 1. Unlike the error of a task, this text names the path.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "FEHLER: Backup fehlgeschlagen: Datenbankdatei nicht gefunden: " + (dir / "fehlt.db").string() + "\n");
  }
  {
    std::ostringstream out, err;
    // The return type has to be written out, because a lambda that only throws would be deduced as
    // void.
    const auto broken = []() -> const config::Settings& { throw config::SettingsError("SERVER_PORT ungueltig"); };
    EXPECT_EQ(run_backup_action(broken, false, "", out, err), 1);
    EXPECT_EQ(err.str(), "FEHLER: Backup fehlgeschlagen: SERVER_PORT ungueltig\n");
  }
  EXPECT_TRUE(logs.contains("Backup fehlgeschlagen")) << logs.dump();
}

// ---- clean-up ----

class BackupCleanupTest : public BackupTest {
 protected:
  // The stamp only makes the name unique and may be any text, such as "a" or "x". Clean-up takes
  // day, week and order from the modification time.
  fs::path db_backup(const std::string& stamp, SysTime mtime) {
    return put_file(backups() / ("backup_db_" + stamp + ".zip"), mtime);
  }
  fs::path full_backup(const std::string& stamp, SysTime mtime) {
    return put_file(backups() / ("backup_full_" + stamp + ".zip"), mtime);
  }
};

TEST_F(BackupCleanupTest, NineDailyBackupsKeepSevenDaysAndTheNewestOfAnOlderWeek) {
  // 11 to 19 April 2026 at noon in Berlin; 13 to 19 are ISO week 16, 11 and 12 week 15.
  for (unsigned d = 11; d <= 19; ++d) db_backup("202604" + std::to_string(d) + "_120000", utc(2026, 4, d, 10));
  full_backup("20260401_120000", utc(2026, 4, 1, 10));
  bt::LogCapture logs;
  // The limits are 7 days, 4 weeks and 3 full backups. The 13th to the 19th are kept as the seven
  // newest days, the 12th as the newest of week 15, and only the 11th goes. Eight database backups
  // and the full one make the nine files left.
  EXPECT_EQ(cleanup_old_backups(settings, 7, 4, 3, utc(2026, 4, 19, 12)), 1);
  auto left = names_in(backups());
  EXPECT_EQ(left.size(), 9u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "backup_db_20260411_120000.zip"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "backup_db_20260412_120000.zip"), 1);
  EXPECT_TRUE(logs.contains("1 alte Backups geloescht")) << logs.dump();
}

TEST_F(BackupCleanupTest, SeveralBackupsOfOneDayKeepOnlyTheNewestByModificationTime) {
  // The names sort the other way round than the times: the order must come from the times.
  db_backup("20260415_080000", utc(2026, 4, 15, 16));
  db_backup("20260415_120000", utc(2026, 4, 15, 10));
  db_backup("20260415_180000", utc(2026, 4, 15, 6));
  // The file named 080000 was modified last, at 16:00 UTC, and stays. Sorting by name would have
  // kept 180000, the oldest of the three.
  EXPECT_EQ(cleanup_old_backups(settings, 7, 4, 3, utc(2026, 4, 16)), 2);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"backup_db_20260415_080000.zip"});
}

TEST_F(BackupCleanupTest, DaysAndWeeksAreThoseOfTheLocalZone) {
  // 00:30 on Monday 13 April in Berlin is still Sunday (ISO week 15) in UTC.
  db_backup("a", utc(2026, 4, 12, 22, 30));  // local Mon 13th, week 16
  db_backup("b", utc(2026, 4, 12, 21, 30));  // local Sun 12th 23:30, week 15
  db_backup("c", utc(2026, 4, 12, 8));       // local Sun 12th, week 15
  // One day and two weeks: "a" is kept for the 13th and week 16, "b" as the newest of week 15, and
  // "c" goes. Counted in UTC, all three would fall on Sunday the 12th, and "b" would be deleted
  // too.
  EXPECT_EQ(cleanup_old_backups(settings, 1, 2, 3, utc(2026, 4, 13)), 1);
  EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"backup_db_a.zip", "backup_db_b.zip"}));
}

TEST_F(BackupCleanupTest, AFourthFullBackupRemovesTheOldestFullOnly) {
  full_backup("1", utc(2026, 4, 1));
  full_backup("4", utc(2026, 4, 2));  // oldest by time although not by name
  full_backup("3", utc(2026, 4, 5));
  full_backup("2", utc(2026, 4, 9));
  // Both are more than five weeks old at the time of the clean-up and still stay: the limits count
  // days and weeks that hold a backup, not the age. They also show that full backups are counted
  // separately.
  db_backup("x", utc(2026, 3, 1));
  db_backup("y", utc(2026, 3, 2));
  EXPECT_EQ(cleanup_old_backups(settings, 7, 4, 3, utc(2026, 4, 10)), 1);
  EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"backup_db_x.zip", "backup_db_y.zip", "backup_full_2.zip",
                                                           "backup_full_3.zip", "backup_full_4.zip"}));
}

TEST_F(BackupCleanupTest, PartialFilesOlderThanAnHourAreRemoved) {
  const SysTime now = utc(2026, 4, 10, 12);
  // Half an hour old, so a running backup may still be writing it. The limit of one hour spares
  // it, while the two files of two hours ago count as left over.
  put_file(backups() / ".partial_backup_db_jung.zip", now - 30min);
  put_file(backups() / ".partial_backup_db_alt.zip", now - 2h);
  put_file(backups() / ".partial_backup_full_alt.zip.Ab12Cd", now - 2h);
  // Ten days old but without a backup name, so clean-up must leave it alone whatever its age.
  put_file(backups() / "notizen.txt", now - 240h);
  // The returned number includes removed partial files, not only finished backups.
  EXPECT_EQ(cleanup_old_backups(settings, 7, 4, 3, now), 2);
  EXPECT_EQ(names_in(backups()), (std::vector<std::string>{".partial_backup_db_jung.zip", "notizen.txt"}));
}

TEST_F(BackupCleanupTest, NothingToDeleteLogsNothing) {
  db_backup("x", utc(2026, 4, 1));
  bt::LogCapture logs;
  EXPECT_EQ(cleanup_old_backups(settings, 7, 4, 3, utc(2026, 4, 2)), 0);
  // Clean-up that finds nothing stays silent, so the log does not fill with lines about zero
  // deletions.
  EXPECT_FALSE(logs.contains("alte Backups geloescht"));
}

// ---- due check and list ----

TEST_F(BackupCleanupTest, DueCheckLooksAtTheNewestDatabaseBackupOnly) {
  const SysTime now = utc(2026, 4, 10, 12);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, SysTime>> files;
    double expected;
  };
  // The expected value is 24 hours minus the age of the newest database backup, held between 0 and
  // 86400 seconds. An age of 2 hours gives 22 * 3600 = 79200; 25 hours would be negative and gives
  // 0; a time 2 hours ahead would give 26 hours and is cut to one day.
  const std::vector<Case> cases{
      {"none", {}, 0},
      {"23 hours old", {{"backup_db_a.zip", now - 23h}}, 3600},
      {"25 hours old", {{"backup_db_a.zip", now - 25h}}, 0},
      {"full backups do not count", {{"backup_full_a.zip", now - 1h}}, 0},
      {"the newest decides", {{"backup_db_a.zip", now - 30h}, {"backup_db_b.zip", now - 2h}}, 79200},
      {"a time in the future waits one day at most", {{"backup_db_a.zip", now + 2h}}, 86400},
      {"partials do not count", {{".partial_backup_db_a.zip", now - 1min}}, 0},
  };
  for (const auto& c : cases) {
    // Removes the files of the case before. The first case therefore also covers a backup folder
    // that does not exist.
    fs::remove_all(backups());
    for (const auto& [name, t] : c.files) put_file(backups() / name, t);
    EXPECT_NEAR(seconds_until_next_auto_backup(settings, now), c.expected, 0.001) << c.what;
  }
}

TEST_F(BackupCleanupTest, ListShowsFinishedBackupsNewestFirstWithoutPaths) {
  // Names and times run in different directions, so the expected order can only come from the
  // modification times.
  put_file(backups() / "backup_db_1.zip", utc(2026, 4, 17, 10), "abc");
  put_file(backups() / "backup_full_0.zip", utc(2026, 4, 18, 10), "abcdef");
  put_file(backups() / "backup_db_2.zip", utc(2026, 4, 17, 11), "ab");
  put_file(backups() / ".partial_backup_db_3.zip", utc(2026, 4, 19, 10));
  put_file(backups() / "notizen.txt", utc(2026, 4, 19, 10));
  auto list = list_backups(settings);
  ASSERT_EQ(list.size(), 3u);
  Json first = list[0].to_json();
  // Comparing the whole text pins the fields and their order, so an added field such as a path
  // would fail. The creation time is the modification time, written in UTC and not in the
  // configured zone.
  EXPECT_EQ(
      first.dump(),
      R"({"filename":"backup_full_0.zip","size_bytes":6,"created_at":"2026-04-18T10:00:00+00:00","is_full":true})");
  EXPECT_EQ(list[1].filename, "backup_db_2.zip");
  EXPECT_FALSE(list[1].is_full);
  EXPECT_EQ(list[2].filename, "backup_db_1.zip");
  EXPECT_EQ(list[2].size_bytes, 3u);
}

}  // namespace
}  // namespace ordvena::admin
