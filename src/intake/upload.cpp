/*
 * Brings a document into the upload folder under a generated name, validates it there and records
 * a PENDING job for it. Streamed uploads and existing files take separate routes to disk but meet
 * in the same validation and the same job insert. Blocking file and database work is handed to a
 * pool or a supplied runner, while the coroutine keeps a guard that deletes the file until
 * ownership passes on. The remaining functions delete working files once they are no longer
 * needed, including leftovers found at start. They compare resolved paths, so different spellings
 * of one location match.
 */
#include "intake/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <utility>
#include <vector>
#include <fstream>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "intake/file_types.hpp"
#include "intake/validation.hpp"
#include "core/path_inside.hpp"

namespace ordvena::intake {
namespace fs = std::filesystem;

namespace {

// Uses the overload that reports through an error code, because it runs in a destructor during
// unwinding, where a second exception would end the process.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Removes the destination unless released: every failure path after the file exists cleans up.
struct FileGuard {
  fs::path path;
  bool armed = true;
  ~FileGuard() {
    if (armed) remove_quietly(path);
  }
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor out and leaves -1 behind, so the destructor does not close it again.
  int release() { return std::exchange(fd, -1); }
};

// Copies an existing source file to `dest` (created, never overwritten) with its modification time.
// The source is opened once without following a link and checked on that descriptor, so a file that
// is swapped for a link or something else after the caller looked at it is never read. Non-blocking
// open: a file another program holds a lease on (a file server's lock) fails at once instead of
// blocking the copy.
std::uint64_t copy_source_file(const fs::path& source, const fs::path& dest, const std::string& original_name) {
  // Reads errno, so it has to be called directly after the failed system call.
  auto fail = [&](const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
  };
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) fail("open", source);
  FdCloser in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) fail("fstat", source);
  // O_NOFOLLOW refuses only links; directories, pipes and devices are turned away here.
  if (!S_ISREG(st.st_mode)) throw SourceUnavailableError("Keine regul\u00e4re Datei: " + original_name);
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) fail("open", dest);
  FdCloser out_closer{out};
  std::vector<char> block(UPLOAD_BLOCK_BYTES);
  std::uint64_t copied = 0;
  for (;;) {
    const auto n = ::read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", source);
    }
    if (n == 0) break;
    std::size_t done = 0;
    // write() may take fewer bytes than offered. If it takes 1000000 of 1048576, the next round
    // offers the remaining 48576 from that offset.
    while (done < static_cast<std::size_t>(n)) {
      const auto w = ::write(out, block.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write", dest);
      }
      done += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // Set after the last write, since each write would move the modification time again. A failure
  // is ignored: the copy is complete without the old times.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);
  // Closed by hand because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  if (::close(out_closer.release()) != 0) fail("close", dest);
  return copied;
}

}  // namespace

db::ProcessingJob create_job(db::Session& session, std::chrono::system_clock::time_point now, const fs::path& dest_path, const std::string& stored_name,
                             const std::string& original_name, std::uint64_t file_size, db::JobSource source,
                             std::optional<std::int64_t> email_account_id, db::SplitMode split_mode) {
  // Fills the returned object and the row from the same values, so the caller can use the job
  // without reading it back. The type comes from the original name's extension. Nothing is
  // committed here: if the caller rolls back, the row is gone but the file stays.
  db::ProcessingJob job;
  job.id = db::new_uuid();
  job.original_filename = original_name;
  job.stored_filename = stored_name;
  job.file_path = dest_path.string();
  job.file_type = normalize_file_type(get_file_extension(original_name));
  job.file_size_bytes = static_cast<std::int64_t>(file_size);
  job.source = source;
  job.status = db::JobStatus::PENDING;
  job.email_account_id = email_account_id;
  job.split_mode = split_mode;
  job.created_at = UtcTime::from(now);
  job.updated_at = job.created_at;
  auto q = session.statement(
      "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
      "source, status, retry_count, email_account_id, split_mode, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)");
  // The numbers follow the question marks, not the column list: retry_count is a literal 0 and
  // takes none, so email_account_id is 9 although it is the tenth column.
  q.bind(1, job.id);
  q.bind(2, job.original_filename);
  q.bind(3, job.stored_filename);
  q.bind(4, job.file_path);
  q.bind(5, job.file_type);
  q.bind(6, static_cast<std::int64_t>(job.file_size_bytes));
  q.bind(7, std::string(db::to_db(job.source)));
  q.bind(8, std::string(db::to_db(job.status)));
  db::bind_opt(q, 9, email_account_id);
  q.bind(10, std::string(db::to_db(split_mode)));
  q.bind(11, job.created_at->to_db());
  q.bind(12, job.updated_at->to_db());
  q.exec();
  logging::get("ordvena")->info("Dokument eingereicht: {} -> {} (Job {}, Quelle: {})", str::quoted(original_name),
                                stored_name, job.id, db::to_db(source));
  return job;
}

boost::asio::awaitable<ReceivedUpload> receive_upload_stream(boost::asio::thread_pool& pool, ByteSource& source,
                                                             const std::string& original_name,
                                                             std::optional<std::uint64_t> declared_size,
                                                             const config::Settings& settings) {
  // Runs before anything is created, so a refusal here leaves no file behind. The declared size
  // may be absent; the limit that counts is the one checked against the received bytes below.
  validate_file_metadata(original_name, declared_size, settings);
  auto stored = generate_stored_filename(original_name);
  fs::path upload_dir = settings.UPLOAD_DIR;
  fs::path dest = upload_dir / stored;
  auto limit = max_upload_bytes(settings);

  auto* out = co_await offload(pool, [&]() -> std::FILE* {
    fs::create_directories(upload_dir);
    std::FILE* f = std::fopen(dest.c_str(), "wbx");  // created once: names never collide
    if (!f) throw std::system_error(errno, std::generic_category(), "Upload-Datei nicht anlegbar");
    return f;
  });
  // Armed only after the exclusive create succeeded, so a name that already exists fails without
  // the other file being deleted.
  FileGuard guard{dest};
  // Declared after the guard and therefore destroyed before it: on an error the file is closed
  // first and then removed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(out, &std::fclose);

  std::uint64_t written = 0;
  std::vector<char> block(UPLOAD_BLOCK_BYTES);
  for (;;) {
    // Fill one block from the stream, then write it on the pool.
    std::size_t filled = 0;
    // A read may return less than asked for. Filling the block first keeps the number of pool
    // tasks down and makes a partly filled block a sure sign of the end.
    while (filled < block.size()) {
      auto n = co_await source.read(block.data() + filled, block.size() - filled);
      if (n == 0) break;
      filled += n;
    }
    if (filled == 0) break;
    // Checked before the write, so the file on disk never grows past the limit. A total exactly
    // equal to the limit is accepted.
    if (written + filled > limit) {
      throw FileValidationError("Datei zu gro\u00df. Maximum: " + std::to_string(settings.MAX_UPLOAD_SIZE_MB) + " MB",
                                original_name);
    }
    co_await offload(pool, [&] {
      if (std::fwrite(block.data(), 1, filled, file.get()) != filled)
        throw std::system_error(errno, std::generic_category(), "Upload-Datei nicht schreibbar");
    });
    written += filled;
    // A file of 1.5 MiB ends here after its half-full second block; one of exactly 2 MiB needs a
    // third round, which reads nothing and leaves through the check above.
    if (filled < block.size()) break;
  }
  // Buffered bytes may fail to reach the disk only now. The close that follows discards its
  // result, so this is where such an error is noticed.
  co_await offload(pool, [&] {
    if (std::fflush(file.get()) != 0) throw std::system_error(errno, std::generic_category(), "Upload-Datei nicht schreibbar");
  });
  file.reset();

  // Needs the flushed and closed file, because the check goes by path and not through the stream.
  co_await offload(pool, [&] { validate_file(dest, original_name, written, settings); });
  guard.armed = false;
  co_return ReceivedUpload{dest, stored, original_name, written};
}

boost::asio::awaitable<db::ProcessingJob> process_upload_stream(boost::asio::thread_pool& pool, ByteSource& source,
                                                                const std::string& original_name,
                                                                std::optional<std::uint64_t> declared_size,
                                                                db::JobSource job_source,
                                                                const config::Settings& settings,
                                                                db::Session& session,
                                                                std::chrono::system_clock::time_point now,
                                                                db::SplitMode split_mode) {
  auto received = co_await receive_upload_stream(pool, source, original_name, declared_size, settings);
  // The receiving step has given up its own guard, so a new one covers the file until the job row
  // is inserted.
  FileGuard guard{received.path};
  auto job = co_await offload(pool, [&] {
    return create_job(session, now, received.path, received.stored_name, original_name, received.size, job_source,
                      std::nullopt, split_mode);
  });
  // The insert is not committed yet. From here on a caller whose commit fails has to delete the
  // file itself.
  guard.armed = false;
  co_return job;
}

boost::asio::awaitable<db::ProcessingJob> process_upload(boost::asio::thread_pool& pool, const fs::path& file_path,
                                                         const std::string& original_name, std::uint64_t file_size,
                                                         db::JobSource job_source, const config::Settings& settings,
                                                         db::Session& session, std::chrono::system_clock::time_point now, IoRunner io) {
  // The size passed in serves only this early check; the job records the number of bytes actually
  // copied.
  validate_file_metadata(original_name, file_size, settings);
  auto stored = generate_stored_filename(original_name);
  fs::path upload_dir = settings.UPLOAD_DIR;
  fs::path dest = upload_dir / stored;
  FileGuard guard{dest};

  auto copy = [&]() -> std::uint64_t {
    fs::create_directories(upload_dir);
    return copy_source_file(file_path, dest, original_name);
  };
  std::uint64_t copied = 0;
  try {
    // An empty runner means the copy goes to the pool like the other file work.
    if (io) {
      copied = co_await io(copy);
    } else {
      copied = co_await offload(pool, copy);
    }
  } catch (const fs::filesystem_error& e) {
    remove_quietly(dest);
    std::error_code ec;
    // The same code also arises when the destination folder is missing, so the source is looked up
    // again before it is reported as gone.
    if (e.code() == std::errc::no_such_file_or_directory && !fs::exists(file_path, ec)) {
      throw SourceUnavailableError("Datei nicht mehr vorhanden: " + original_name);
    }
    auto reason = e.code().message();
    throw SourceUnavailableError("Datei konnte nicht gelesen werden (" + (reason.empty() ? std::string("filesystem_error") : reason) +
                                 "): " + original_name);
  }
  // Job row and commit in one task on the pool: the write lock taken by the insert is released before
  // the thread is given back. Were the commit a second task, imports waiting for the lock could occupy
  // every pool thread and the commit would never get one until their busy time-out ran out.
  auto job = co_await offload(pool, [&] {
    validate_file(dest, original_name, copied, settings);
    auto made = create_job(session, now, dest, stored, original_name, copied, job_source, std::nullopt,
                           db::SplitMode::AUTO);
    // The guard is released only after this commit has returned, so a failed validation, insert or
    // commit still deletes the copy.
    session.commit();
    return made;
  });
  guard.armed = false;
  co_return job;
}

// --- housekeeping ---------------------------------------------------------------------------------

bool is_job_file_location(const fs::path& path, const config::Settings& settings) {
  return is_inside(path, settings.UPLOAD_DIR) || is_inside(path, settings.split_dir());
}

void prune_empty_split_dir(const fs::path& path, const config::Settings& settings) {
  auto folder = resolve_path(path).parent_path();
  // Only a direct child of the split folder qualifies. For split/b1/part.pdf the folder is
  // split/b1 and its parent matches; for split/part.pdf the folder is split itself, which is left
  // alone.
  if (folder.parent_path() != resolve_path(settings.split_dir())) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) {
    // Removing a directory that is not empty fails, so a file that appears after the check is not
    // lost.
    fs::remove(folder, ec);
    if (ec) logging::get("ordvena")->debug("Split-Ordner nicht entfernt: {}: {}", folder.string(), ec.message());
  }
}

bool remove_job_file(const fs::path& path, const config::Settings& settings) {
  // The path comes from outside this function, so it is checked first; a path elsewhere is logged
  // and left untouched.
  if (!is_job_file_location(path, settings)) {
    logging::get("ordvena")->warn("Job-Datei liegt ausserhalb der Job-Ablage, nicht geloescht: {}", path.string());
    return false;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logging::get("ordvena")->warn("Upload-Kopie konnte nicht entfernt werden: {}", ec.message());
    return false;
  }
  // A file that was already gone also gets here and counts as success, so a repeated call still
  // tidies up the folder.
  prune_empty_split_dir(path, settings);
  return true;
}

int remove_orphaned_uploads(db::Session& session, const config::Settings& settings) {
  const fs::path dir = settings.UPLOAD_DIR;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // A job that ended archived no longer needs its working copy: the worker deletes it right after the
  // commit, so one found now belongs to a process that died in between. Every other job keeps its file
  // (waiting, running, failed for a retry, parked for the split editor).
  std::set<std::string> referenced;
  {
    // The inner block ends the statement before the rollback below. Both sides of the later
    // comparison are resolved, since a stored path may be spelled differently from the one the
    // directory listing yields.
    auto q = session.statement("SELECT file_path FROM processing_jobs WHERE status NOT IN ('COMPLETED', 'NEEDS_REVIEW')");
    while (q.executeStep()) referenced.insert(resolve_path(q.getColumn(0).getString()).string());
  }
  // Ends the read transaction before the slower file work. It also drops uncommitted changes, so
  // the session must not carry any when it is passed in.
  session.rollback();
  int removed = 0;
  // Does not descend into subfolders. If the folder cannot be opened, the loop has no entries and
  // the result is 0.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code fe;
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!entry.is_regular_file(fe) || entry.is_symlink(fe)) continue;
    if (referenced.count(resolve_path(entry.path()).string())) continue;
    // Only real deletions are counted; an entry that cannot be removed is skipped and met again at
    // the next run.
    if (fs::remove(entry.path(), fe)) {
      ++removed;
      logging::get("ordvena")->warn("Verwaiste Upload-Datei entfernt: {}", entry.path().string());
    }
  }
  return removed;
}

// Reports a failed deletion only in the log, so the caller can go on handling the commit error
// that led here.
void discard_upload(const db::ProcessingJob& job) {
  std::error_code ec;
  fs::remove(job.file_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logging::get("ordvena")->warn("Upload-Kopie konnte nicht entfernt werden: {}", ec.message());
  }
}

}  // namespace ordvena::intake
