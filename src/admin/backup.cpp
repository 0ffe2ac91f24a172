#include "admin/backup.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <date/iso_week.h>
#include <date/tz.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "core/zip_writer.hpp"

namespace ordvena::admin {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

namespace {

constexpr double kMiB = 1048576.0;
constexpr const char* kDbEntry = "database/ordvena.db";
constexpr const char* kDocumentsPrefix = "documents/";
constexpr int kSnapshotBusyRetries = 200;  // 200 x 100 ms: the same patience as the busy time-out
constexpr int kSnapshotBusyTimeoutMs = 20000;

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.backup"); }

// One creation at a time across every thread of the process (API task, daily loop, command line).
std::mutex& backup_mutex() {
  static std::mutex m;
  return m;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct FileInfo {
  fs::path path;
  std::string name;
  SysTime mtime;
  std::uintmax_t size = 0;
};

// The regular files of `folder` whose names pass `keep`, newest modification time first (equal times:
// the later name first, so that "_2" counts as newer than its twin). Files that vanish while the
// folder is read are skipped.
std::vector<FileInfo> scan_folder(const fs::path& folder, const std::function<bool(const std::string&)>& keep) {
  std::vector<FileInfo> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw fs::filesystem_error("Backup-Ordner nicht lesbar", folder, ec);
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!keep(name)) continue;
    std::error_code fec;
    if (!entry.is_regular_file(fec) || fec) continue;
    FileInfo f;
    f.path = entry.path();
    f.name = std::move(name);
    auto ft = fs::last_write_time(entry.path(), fec);
    if (fec) continue;
    f.mtime = std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(ft));
    f.size = fs::file_size(entry.path(), fec);
    if (fec) continue;
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.name > b.name;
  });
  return out;
}

bool is_backup_zip(const std::string& name) { return starts_with(name, "backup_") && ends_with(name, ".zip"); }
bool is_db_backup(const std::string& name) { return starts_with(name, "backup_db_") && ends_with(name, ".zip"); }
bool is_full_backup(const std::string& name) { return starts_with(name, "backup_full_") && ends_with(name, ".zip"); }

// ---- database snapshot ----

// A file in the system temporary folder, removed when this goes out of scope (in every case).
class TempSnapshot {
 public:
  TempSnapshot() {
    std::string pattern = (fs::temp_directory_path() / "ovd_backup_XXXXXX.db").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), 3);  // created with mode 0600
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Temporaere Snapshot-Datei");
    ::close(fd);
    path_ = buf.data();
  }
  ~TempSnapshot() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempSnapshot(const TempSnapshot&) = delete;
  TempSnapshot& operator=(const TempSnapshot&) = delete;
  [[nodiscard]] const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

// Copies the live database page by page with SQLite's online backup interface. One step copies all
// pages inside a single read transaction, so the copy is consistent even while the server writes;
// a source that is locked at that moment is retried.
void snapshot_database(const std::string& source, const fs::path& dest) {
  SQLite::Database src(source, SQLite::OPEN_READONLY, kSnapshotBusyTimeoutMs);
  SQLite::Database dst(dest.string(), SQLite::OPEN_READWRITE);
  SQLite::Backup backup(dst, src);
  for (int attempt = 0;; ++attempt) {
    int rc = backup.executeStep(-1);
    if (rc == SQLITE_DONE) return;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < kSnapshotBusyRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    throw std::runtime_error(std::string("Datenbank-Snapshot fehlgeschlagen: ") + sqlite3_errstr(rc));
  }
}

// ---- ZIP writing ----

// A required entry (the database snapshot): a file that cannot be opened fails the backup.
void add_or_throw(ZipWriter& zip, const std::string& entry, const fs::path& file) {
  if (!zip.add_file(entry, file)) throw std::runtime_error("ZIP-Eintrag " + entry + ": Datei nicht lesbar");
}

struct ArchiveFile {
  fs::path path;
  std::string entry;  // "documents/<relative path with '/'>"
  std::uintmax_t size = 0;
};

// Every regular file below the archive root. Links are not followed: the backup holds what the
// archive itself stores, never files elsewhere that a link points to.
std::vector<ArchiveFile> collect_archive_files(const fs::path& root) {
  std::vector<ArchiveFile> files;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    ArchiveFile f;
    f.path = entry.path();
    f.entry = kDocumentsPrefix + entry.path().lexically_relative(root).generic_string();
    f.size = entry.file_size();
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) { return a.entry < b.entry; });
  return files;
}

bool is_cancelled(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

void write_backup_zip(const fs::path& zip_path, const std::string& db_path, const std::vector<ArchiveFile>& files,
                      const std::function<bool()>& cancelled) {
  TempSnapshot snapshot;
  snapshot_database(db_path, snapshot.path());
  if (is_cancelled(cancelled)) throw BackupCancelledError();
  ZipWriter zip(zip_path, &cancelled);
  add_or_throw(zip, kDbEntry, snapshot.path());
  for (const auto& f : files) {
    // An archive file moved or removed since the walk (the worker files documents meanwhile) is left
    // out; the backup as a whole stands.
    if (!zip.add_file(f.entry, f.path)) {
      log()->warn("Archivdatei nicht mehr lesbar, nicht im Backup: {}", f.path.string());
    }
  }
  try {
    zip.close();
  } catch (const std::exception&) {
    if (is_cancelled(cancelled)) throw BackupCancelledError();
    throw;
  }
}

long long round_mb(std::uintmax_t bytes) { return std::llround(static_cast<double>(bytes) / kMiB); }

std::string local_stamp(SysTime now, const config::Settings& settings) {
  const date::time_zone* tz = settings.local_tz();
  auto zt = date::make_zoned(tz, std::chrono::floor<std::chrono::seconds>(now));
  return date::format("%Y%m%d_%H%M%S", zt.get_local_time());
}

}  // namespace

BackupSpaceError::BackupSpaceError(std::uintmax_t needed_bytes, std::uintmax_t free_bytes)
    : std::runtime_error("Nicht genug freier Speicher für das Backup: benötigt ca. " +
                         std::to_string(round_mb(needed_bytes)) + " MB + " +
                         std::to_string(round_mb(BACKUP_FREE_SPACE_RESERVE_BYTES)) + " MB Reserve, frei " +
                         std::to_string(round_mb(free_bytes)) + " MB.") {}

void check_backup_space(std::uintmax_t needed_bytes, std::uintmax_t free_bytes) {
  if (free_bytes < needed_bytes + BACKUP_FREE_SPACE_RESERVE_BYTES) throw BackupSpaceError(needed_bytes, free_bytes);
}

fs::path backup_dir(const config::Settings& settings) {
  fs::path dir = fs::path(settings.data_dir()) / "backups";
  fs::create_directories(dir);
  return dir;
}

std::string backup_file_name(const fs::path& folder, bool full, SysTime now, const config::Settings& settings) {
  const std::string base = std::string("backup_") + (full ? "full" : "db") + "_" + local_stamp(now, settings);
  std::string name = base + ".zip";
  std::error_code ec;
  for (int n = 2; fs::exists(folder / name, ec); ++n) name = base + "_" + std::to_string(n) + ".zip";
  return name;
}

BackupResult create_backup(const config::Settings& settings, const BackupOptions& options) {
  // A missing database must fail, never give an empty backup.
  const std::string db_path = settings.sqlite_db_path();
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) throw BackupDatabaseMissingError(fs::absolute(db_path).string());

  // Target folder.
  fs::path target;
  if (options.target_dir && !options.target_dir->empty()) {
    target = *options.target_dir;
    fs::create_directories(target);
  } else {
    target = backup_dir(settings);
  }

  // One creation at a time.
  std::lock_guard lock(backup_mutex());

  // Space: the uncompressed sizes are the estimate (PDFs and images hardly compress).
  std::uintmax_t needed = fs::file_size(db_path);
  std::vector<ArchiveFile> files;
  if (options.include_documents) {
    files = collect_archive_files(settings.ARCHIVE_DIR);
    for (const auto& f : files) needed += f.size;
  }
  std::uintmax_t free_bytes = options.free_space ? options.free_space(target) : fs::space(target).available;
  check_backup_space(needed, free_bytes);

  // Name.
  const SysTime now = options.now.value_or(SystemClock().now());
  std::string name = backup_file_name(target, options.include_documents, now, settings);
  // The process id keeps two backups of the same second (command line and server) apart.
  const fs::path partial = target / (std::string(PARTIAL_PREFIX) + std::to_string(::getpid()) + "_" + name);

  // + 7. Write under the partial name, then rename into place; any failure removes the partial file.
  fs::path final_path;
  try {
    write_backup_zip(partial, db_path, files, options.cancelled);
    if (is_cancelled(options.cancelled)) throw BackupCancelledError();
    // Another process (the command line next to the service) may have taken the name meanwhile.
    if (fs::exists(target / name)) name = backup_file_name(target, options.include_documents, now, settings);
    final_path = target / name;
    fs::rename(partial, final_path);
  } catch (...) {
    std::error_code rec;
    fs::remove(partial, rec);
    throw;
  }

  // 8.
  BackupResult result;
  result.path = final_path.string();
  result.filename = name;
  result.size_bytes = fs::file_size(final_path);
  result.is_full = options.include_documents;
  log()->info("Backup erstellt: {} ({:.1f} MB)", result.path, static_cast<double>(result.size_bytes) / kMiB);
  return result;
}

std::string create_backup(const config::Settings& settings, bool include_documents,
                          const std::optional<std::string>& target_dir) {
  BackupOptions options;
  options.include_documents = include_documents;
  options.target_dir = target_dir;
  return create_backup(settings, options).path;
}

Json BackupEntry::to_json() const {
  Json j = Json::object();
  j["filename"] = filename;
  j["size_bytes"] = size_bytes;
  j["created_at"] = UtcTime::from(modified).to_iso();
  j["is_full"] = is_full;
  return j;
}

std::vector<BackupEntry> list_backups(const config::Settings& settings) {
  std::vector<BackupEntry> out;
  for (auto& f : scan_folder(backup_dir(settings), is_backup_zip)) {
    BackupEntry e;
    e.is_full = starts_with(f.name, "backup_full_");
    e.filename = std::move(f.name);
    e.size_bytes = f.size;
    e.modified = f.mtime;
    out.push_back(std::move(e));
  }
  return out;
}

int cleanup_old_backups(const config::Settings& settings, int daily, int weekly, int full,
                        std::optional<SysTime> now_opt) {
  const fs::path dir = backup_dir(settings);
  const SysTime now = now_opt.value_or(SystemClock().now());
  const date::time_zone* tz = settings.local_tz();
  std::vector<fs::path> doomed;

  // Database backups: the newest of each of the last 7 local days and of each of the last 4 ISO weeks.
  std::set<long long> days_kept;
  std::set<long long> weeks_kept;
  for (const auto& f : scan_folder(dir, is_db_backup)) {
    auto local = date::make_zoned(tz, std::chrono::floor<std::chrono::seconds>(f.mtime)).get_local_time();
    auto local_day = std::chrono::floor<date::days>(local);
    const long long day_key = local_day.time_since_epoch().count();
    iso_week::year_weeknum_weekday iso{date::sys_days{local_day.time_since_epoch()}};
    const long long week_key = static_cast<long long>(static_cast<int>(iso.year())) * 100 +
                               static_cast<long long>(static_cast<unsigned>(iso.weeknum()));
    bool keep = false;
    if (!days_kept.count(day_key) && static_cast<int>(days_kept.size()) < daily) {
      days_kept.insert(day_key);
      keep = true;
    }
    if (!weeks_kept.count(week_key) && static_cast<int>(weeks_kept.size()) < weekly) {
      weeks_kept.insert(week_key);
      keep = true;
    }
    if (!keep) doomed.push_back(f.path);
  }

  // Full backups: the newest 3.
  auto fulls = scan_folder(dir, is_full_backup);
  for (std::size_t i = static_cast<std::size_t>(std::max(full, 0)); i < fulls.size(); ++i)
    doomed.push_back(fulls[i].path);

  // Partial files of interrupted runs; younger ones may belong to a backup being written right now.
  for (const auto& f : scan_folder(dir, [](const std::string& n) { return starts_with(n, PARTIAL_PREFIX); })) {
    if (now - f.mtime > std::chrono::seconds(STALE_PARTIAL_SECONDS)) doomed.push_back(f.path);
  }

  int deleted = 0;
  for (const auto& p : doomed) {
    std::error_code ec;
    if (fs::remove(p, ec)) {
      ++deleted;
    } else if (ec) {
      log()->warn("Altes Backup konnte nicht geloescht werden: {} ({})", p.filename().string(), ec.message());
    }
  }
  if (deleted > 0) log()->info("{} alte Backups geloescht", deleted);
  return deleted;
}

double seconds_until_next_auto_backup(const config::Settings& settings, std::optional<SysTime> now_opt) {
  auto backups = scan_folder(backup_dir(settings), is_db_backup);
  if (backups.empty()) return 0.0;
  const SysTime now = now_opt.value_or(SystemClock().now());
  // A modification time in the future (clock changes) counts as "just made", never as more than a day.
  double age = std::max(0.0, std::chrono::duration<double>(now - backups.front().mtime).count());
  return std::max(0.0, static_cast<double>(AUTO_BACKUP_INTERVAL_SECONDS) - age);
}

fs::path resolve_backup_download(const config::Settings& settings, const std::string& filename) {
  static const char* kInvalid = "Ungültiger Dateiname";
  static const char* kMissing = "Backup nicht gefunden";
  // A plain file name only: separators (either kind) or NUL can never name a file in the folder.
  if (filename.empty() || filename.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    throw ordvena::bad_request(kInvalid);
  }
  const fs::path root = fs::weakly_canonical(backup_dir(settings));
  const fs::path resolved = fs::weakly_canonical(root / filename);
  if (resolved.parent_path() != root) throw ordvena::bad_request(kInvalid);
  std::error_code ec;
  if (!is_backup_zip(filename) || !fs::is_regular_file(resolved, ec)) throw ordvena::not_found(kMissing);
  return resolved;
}

int run_backup_action(const std::function<const config::Settings&()>& load_settings, bool full,
                      const std::string& out_dir, std::ostream& out, std::ostream& err) {
  try {
    const config::Settings& settings = load_settings();
    BackupOptions options;
    options.include_documents = full;
    if (!out_dir.empty()) options.target_dir = out_dir;
    auto result = create_backup(settings, options);
    out << result.path << std::endl;
    return 0;
  } catch (const std::exception& e) {
    log()->error("Backup fehlgeschlagen: {}", e.what());
    err << "FEHLER: Backup fehlgeschlagen: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ordvena::admin
