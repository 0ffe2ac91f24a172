#pragma once
// Split batches as the queue worker and the jobs API see them: the batch-duplicate check, the
// protection of batch source files from clean-ups, discarding a waiting batch, and the bookkeeping
// entry points for jobs that finish or fail. All functions are blocking and run on the session's
// thread; none commits unless it says so.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/utc_time.hpp"
#include "db/models.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::split {

inline constexpr const char* SPLIT_CONFLICT_MESSAGE = "Der Stapel wurde inzwischen geändert. Bitte neu laden.";

// A batch changed since the caller read its version (409).
class SplitConflictError : public std::runtime_error {
 public:
  SplitConflictError() : std::runtime_error(SPLIT_CONFLICT_MESSAGE) {}
};

struct BatchSummary {
  std::string id;
  db::SplitBatchStatus status = db::SplitBatchStatus::DETECTING;
  int version = 0;
  std::string original_filename;
  std::string file_path;
};

// Another batch with that SHA-256 that is proposed, being split or split (the caller's own batch
// excluded), or none.
[[nodiscard]] std::optional<BatchSummary> find_split_duplicate(db::Session& s, const std::string& file_hash,
                                                               const std::optional<std::string>& exclude_batch_id);
// "Dieser Stapel („…“) wartet bereits auf die Aufteilung." for a proposed batch, else "… wurde
// bereits aufgeteilt."
[[nodiscard]] std::string split_duplicate_message(const BatchSummary& batch);

[[nodiscard]] std::optional<BatchSummary> load_batch(db::Session& s, const std::string& batch_id);

// The resolved file paths of all active batches (detecting, proposed, being split): clean-ups never
// delete them.
[[nodiscard]] std::set<std::string> protected_source_paths(db::Session& s);
[[nodiscard]] bool is_protected(const std::filesystem::path& path, const std::set<std::string>& protected_paths);

// Discards a proposed batch at the given version: DISCARDED with its finishing time, the batch job
// deleted, committed, then the batch folders removed. Throws SplitConflictError when the batch is not
// proposed or its version moved on.
void discard(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
             const UtcTime& now);

// Removes the batch's folders (split folder/<id>, page-image folder/<id>); only for lower-case UUID
// ids whose folder lies directly in its parent. Errors are logged.
void remove_batch_dirs(const std::string& batch_id, const config::Settings& settings);

// A part job finished (archived or failed for good): closes the batch when its last part is done.
// Returns the id of an original document that was retired by the split, or none.
std::optional<std::string> on_part_finished(db::Session& s, const std::string& batch_id);

// A job failed for good: part jobs count towards their batch; the job of a batch still being
// examined ends that batch as FAILED with the job's error text. Returns like on_part_finished.
std::optional<std::string> on_job_failed(db::Session& s, const db::ProcessingJob& job, const UtcTime& now);

// The provenance of a part job and the scope forced by a manually split original; none for jobs that
// are not parts of a batch.
struct PartContext {
  std::string batch_id;
  int part_index = 1;
  int part_count = 1;
  std::string source_pages;
  std::string source_filename;
  std::vector<std::string> inherited_tags;
  std::optional<std::string> forced_scope_id;
};
[[nodiscard]] std::optional<PartContext> part_context(db::Session& s, const db::ProcessingJob& job);

}  // namespace ordvena::split
