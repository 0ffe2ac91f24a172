#pragma once
// The split batch store: the batch row, its optimistic state changes, the stored JSON of pages,
// proposal and final split, the effective split settings, the batch's folders and the batch of an
// incoming job. All functions block and run on the session's thread; none commits unless it says so.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/forward.hpp"
#include "core/json.hpp"
#include "core/utc_time.hpp"
#include "db/models.hpp"

namespace SQLite {
class Statement;
}

namespace ordvena::split {

// ---- errors (each carries its German text and HTTP status; the error handler answers them) ----

inline constexpr const char* SPLIT_CONFLICT_MESSAGE = "Der Stapel wurde inzwischen geändert. Bitte neu laden.";
inline constexpr const char* SPLIT_NOT_FOUND_MESSAGE = "Stapel nicht gefunden";
inline constexpr const char* SPLIT_SOURCE_MISSING_MESSAGE =
    "Die Stapeldatei ist nicht mehr vorhanden – der Stapel kann nur noch verworfen werden.";
inline constexpr const char* SPLIT_SOURCE_MISSING_CODE = "SPLIT_SOURCE_MISSING";

class SplitError : public ApiError {
 public:
  explicit SplitError(std::string message, int status = 400, Json extra = Json::object())
      : ApiError(status, std::move(message), std::move(extra)) {}
  [[nodiscard]] std::string message() const { return what(); }
};

class SplitNotFoundError : public SplitError {
 public:
  explicit SplitNotFoundError(std::string message = SPLIT_NOT_FOUND_MESSAGE) : SplitError(std::move(message), 404) {}
};

// A batch changed since the caller read its status or version (409).
class SplitConflictError : public SplitError {
 public:
  explicit SplitConflictError(std::string message = SPLIT_CONFLICT_MESSAGE) : SplitError(std::move(message), 409) {}
};

class SplitValidationError : public SplitError {
 public:
  explicit SplitValidationError(std::string message) : SplitError(std::move(message), 422) {}
};

class SplitSourceMissingError : public SplitError {
 public:
  SplitSourceMissingError()
      : SplitError(SPLIT_SOURCE_MISSING_MESSAGE, 409, Json{{"code", SPLIT_SOURCE_MISSING_CODE}}) {}
};

// ---- status groups ----

[[nodiscard]] bool is_active(db::SplitBatchStatus s);
[[nodiscard]] bool is_terminal(db::SplitBatchStatus s);
[[nodiscard]] bool is_expiring(db::SplitBatchStatus s);
[[nodiscard]] bool is_undoable(db::SplitBatchStatus s);
// COMPLETED, NEEDS_REVIEW or FAILED.
[[nodiscard]] bool is_part_job_finished(db::JobStatus s);

// ---- the batch row ----

struct SplitBatch {
  std::string id;
  db::SplitOrigin origin = db::SplitOrigin::AUTO;
  db::SplitBatchStatus status = db::SplitBatchStatus::DETECTING;
  int version = 0;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_document_id;
  std::optional<std::int64_t> email_account_id;
  db::JobSource job_source = db::JobSource::UPLOAD;
  std::string original_filename;
  std::string file_path;
  std::string file_hash;
  int page_count = 0;
  int pages_done = 0;
  std::optional<std::string> pages;        // JSON text
  std::optional<std::string> proposal;     // JSON text
  std::optional<std::string> final_parts;  // JSON text
  std::optional<std::string> detector_version;
  bool llm_used = false;
  std::optional<std::int64_t> detection_ms;
  std::optional<std::string> error_message;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<UtcTime> confirmed_at;
  std::optional<UtcTime> finished_at;
};

[[nodiscard]] SplitBatch read_split_batch(SQLite::Statement& q);  // from SELECT * FROM split_batches
[[nodiscard]] std::optional<SplitBatch> get_batch(db::Session& s, const std::string& batch_id);
// Same, but throws SplitNotFoundError.
[[nodiscard]] SplitBatch require_batch(db::Session& s, const std::string& batch_id);

// The stored JSON: the page records (a list), the proposal and the final split record (objects);
// an empty list or object when the column is missing or unreadable.
[[nodiscard]] Json load_pages(const SplitBatch& batch);
[[nodiscard]] Json load_proposal(const SplitBatch& batch);
[[nodiscard]] Json load_final_parts(const SplitBatch& batch);

// ---- state changes ----

// A value written by transition: NULL, an integer (booleans as 0/1), a number, a text (JSON columns
// take their dumped text) or a UTC time (stored form).
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, UtcTime>;
using ColumnValues = std::vector<std::pair<std::string, ColumnValue>>;

// One optimistic UPDATE: WHERE id matches AND status is one of `expected` (AND version equals
// `version` when given); SET status = `to`, version = version + 1 and `values` (column names of
// split_batches only; any other name throws std::invalid_argument). No row changed:
// SplitConflictError. Entering a terminal status without `pages` in `values` rewrites the stored page
// records with every sig.header emptied (unreadable JSON is left alone). Does not commit.
void transition(db::Session& s, const std::string& batch_id, const std::vector<db::SplitBatchStatus>& expected,
                db::SplitBatchStatus to, std::optional<int> version, const ColumnValues& values = {});

// ---- effective split settings ----

struct SplitSettings {
  bool auto_enabled = true;
  int min_pages = 3;
  bool use_llm = true;
};

// Each value from system_settings when stored non-empty, else the static setting. A stored boolean
// is true only when exactly "true"; a stored page count is raised to at least 2, a non-integer one
// falls back to SPLIT_MIN_PAGES.
[[nodiscard]] SplitSettings load_split_settings(db::Session& s, const config::Settings& settings);
// Stores all three values ("true"/"false", the integer as text). Does not commit.
void save_split_settings(db::Session& s, const SplitSettings& value);

// ---- folders and files ----

// split folder/<id> and page-image folder/<id>.
[[nodiscard]] std::filesystem::path batch_dir(const config::Settings& settings, const std::string& batch_id);
[[nodiscard]] std::filesystem::path batch_thumbnail_dir(const config::Settings& settings, const std::string& batch_id);
// split folder/<id>/teil-<ii>.pdf (index with at least two digits).
[[nodiscard]] std::filesystem::path part_file_path(const config::Settings& settings, const std::string& batch_id,
                                                   int index);
// "teil-" + 2 or 3 digits + ".pdf", optionally + ".tmp".
[[nodiscard]] bool is_part_file_name(const std::string& name);

// Removes split folder/<id> and page-image folder/<id> with their content; only for a lower-case UUID
// whose resolved folder lies directly in its resolved parent (a symbolic link is never followed).
// Errors are logged.
void remove_batch_dirs(const std::string& batch_id, const config::Settings& settings);
// Only the page-image folder of the batch (same guards).
void remove_batch_thumbnails(const std::string& batch_id, const config::Settings& settings);
// Removes leftover part files (and their temporary files) from the batch folder; returns how many.
int remove_part_files(const std::string& batch_id, const config::Settings& settings);

// "p001.png" (thumbnail) or "v001.jpg" (preview) in the page-image folder of the batch; none when
// the id is not a lower-case UUID, the page is below 1, the path leaves the page-image folder or the
// file does not exist.
[[nodiscard]] std::optional<std::filesystem::path> page_image_path(const config::Settings& settings,
                                                                   const std::string& batch_id, int page,
                                                                   bool preview);

// ---- texts ----

// Sorted page numbers as ranges ("3-5,7"); longer than 40 characters: lowest-highest.
[[nodiscard]] std::string format_page_ranges(std::vector<int> pages);
// "{stem} (Teil {i} von {n}).pdf"; stem "Dokument" when the original name has none.
[[nodiscard]] std::string part_filename(const std::string& original_filename, int index, int count);

// ---- the batch of an incoming job ----

// Creates the AUTO batch of `job` (DETECTING, with `page_count` pages): copies the job file to
// split folder/<id>/source.pdf (times kept), inserts the batch, points the job to it (split_batch_id,
// split_role SOURCE, file_path) and commits. A failure before or during the commit removes the batch
// folders and passes on. After the commit the old copy is deleted (unless it is the target). `job` is
// updated to the stored state. Returns the batch id.
std::string create_batch(db::Session& s, db::ProcessingJob& job, int page_count, const config::Settings& settings);

}  // namespace ordvena::split
