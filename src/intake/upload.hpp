#pragma once
// Intake of one file: validation, the working copy in UPLOAD_DIR under a generated name, and the
// PENDING processing job. The job is added to the caller's session, never committed here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db/models.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::intake {

inline constexpr std::size_t UPLOAD_BLOCK_BYTES = 1048576;
inline constexpr const char* UPLOAD_ACCEPTED_MESSAGE = "Dokument wurde zum Verarbeiten eingereicht.";

// A stream of bytes (a multipart part). read() returns 0 at the end.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<std::size_t> read(char* dst, std::size_t capacity) = 0;
};

// Creates the PENDING job for a validated file already in place (blocking; uses the session).
db::ProcessingJob create_job(db::Session& session, std::chrono::system_clock::time_point now, const std::filesystem::path& dest_path,
                             const std::string& stored_name, const std::string& original_name,
                             std::uint64_t file_size, db::JobSource source,
                             std::optional<std::int64_t> email_account_id = std::nullopt,
                             db::SplitMode split_mode = db::SplitMode::AUTO);

// A streamed file written and checked in UPLOAD_DIR that has no job yet.
struct ReceivedUpload {
  std::filesystem::path path;
  std::string stored_name;
  std::string original_name;
  std::uint64_t size = 0;
};

// Streams the source to UPLOAD_DIR in 1 MiB blocks (writes on the worker pool), counts the bytes
// against the limit and checks the content. On any failure the file is deleted and the failure passes
// on; on success the caller owns the file (it creates the job or removes the file).
boost::asio::awaitable<ReceivedUpload> receive_upload_stream(boost::asio::thread_pool& pool, ByteSource& source,
                                                             const std::string& original_name,
                                                             std::optional<std::uint64_t> declared_size,
                                                             const config::Settings& settings);

// HTTP uploads: streams the source to UPLOAD_DIR in 1 MiB blocks (writes on the worker pool), counts
// the bytes against the limit, checks the content and creates the job in `session` (on the pool).
// On any failure after the file was created, the file is deleted and the failure passes on.
boost::asio::awaitable<db::ProcessingJob> process_upload_stream(boost::asio::thread_pool& pool, ByteSource& source,
                                                                const std::string& original_name,
                                                                std::optional<std::uint64_t> declared_size,
                                                                db::JobSource job_source,
                                                                const config::Settings& settings,
                                                                db::Session& session, std::chrono::system_clock::time_point now,
                                                                db::SplitMode split_mode = db::SplitMode::AUTO);

// Runs blocking file work; the watch folder passes one that holds a network connection meanwhile.
using IoRunner = std::function<boost::asio::awaitable<std::uint64_t>(std::function<std::uint64_t()>)>;

// An existing file (watch folder): copied once with its timestamps, validated on the copy, job created
// and committed.
boost::asio::awaitable<db::ProcessingJob> process_upload(boost::asio::thread_pool& pool,
                                                         const std::filesystem::path& file_path,
                                                         const std::string& original_name, std::uint64_t file_size,
                                                         db::JobSource job_source, const config::Settings& settings,
                                                         db::Session& session, std::chrono::system_clock::time_point now, IoRunner io = nullptr);

// --- Job file housekeeping (blocking) ---------------------------------------------------------

// Inside the resolved UPLOAD_DIR or the resolved split folder.
[[nodiscard]] bool is_job_file_location(const std::filesystem::path& path, const config::Settings& settings);
// Deletes a job's working file (never outside the job file area); prunes an emptied batch folder.
bool remove_job_file(const std::filesystem::path& path, const config::Settings& settings);
void prune_empty_split_dir(const std::filesystem::path& path, const config::Settings& settings);
// At start, before any intake runs: deletes the files directly in UPLOAD_DIR that no job refers to
// (an upload or watch-folder copy whose process died before its job was committed) and the working
// copies of archived jobs (the process died between the commit and the clean-up). Returns the number
// of files removed.
int remove_orphaned_uploads(db::Session& session, const config::Settings& settings);
// Deletes the working file of a job whose commit failed.
void discard_upload(const db::ProcessingJob& job);

}  // namespace ordvena::intake
