#pragma once
// The life of a split batch after its creation: the split of an archived document on request,
// confirming a split into part files and part jobs, keeping a batch whole, discarding it, retrying
// failed parts, undoing a finished split, closing a batch when its parts are done, recovery after a
// restart and the clean-up of expired and orphaned batch folders; plus what the queue worker asks of
// batches (duplicates, protected sources, part provenance).
//
// All functions block and run on the session's thread (call them on a worker thread). Each says
// whether it commits. The current time is passed in by the caller (from its clock).
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/forward.hpp"
#include "core/json.hpp"
#include "core/utc_time.hpp"
#include "db/models.hpp"
#include "split/batches.hpp"

namespace ordvena::split {

// ---- what the queue worker and the jobs API ask ----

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

// The original document of a MANUAL batch (in any status), or none: no batch id, no batch, AUTO, no
// original.
[[nodiscard]] std::optional<db::Document> manual_split_original(db::Session& s,
                                                                const std::optional<std::string>& batch_id);

// The provenance of a part job and the scope forced by a manually split original; none for jobs that
// are not parts of an existing batch. `manual_tags` names the tags the user gave a document by hand.
struct PartContext {
  std::string batch_id;
  int part_index = 1;
  int part_count = 1;
  std::string source_pages;
  std::string source_filename;
  std::vector<std::string> inherited_tags;
  std::optional<std::string> forced_scope_id;
};
using ManualTagNames = std::function<std::vector<std::string>(db::Session&, const std::string& document_id)>;
[[nodiscard]] std::optional<PartContext> part_context(db::Session& s, const db::ProcessingJob& job,
                                                      const ManualTagNames& manual_tags);

// A part job finished (archived, duplicate or failed for good): closes the batch when all its part
// jobs are finished (DONE, or DONE_WITH_ERRORS with failures or missing parts). A MANUAL batch that
// becomes DONE retires its original document (DELETED, audit entry SPLIT, removed from the full-text
// index): its id is returned so that the caller removes its vectors after the commit. Does not commit.
std::optional<std::string> on_part_finished(db::Session& s, const std::string& batch_id, const UtcTime& now);

// A job failed for good: part jobs count towards their batch; the job of a batch still being
// examined ends that batch as FAILED with the job's error text. Returns like on_part_finished. Does
// not commit.
std::optional<std::string> on_job_failed(db::Session& s, const db::ProcessingJob& job, const UtcTime& now);

// ---- the editor's operations ----

// The split of an archived document: checks it, copies its file into a new batch folder and creates
// the MANUAL batch (DETECTING) with its batch job (PENDING, split mode FORCE). Commits. Throws
// SplitNotFoundError ("Dokument nicht gefunden"), SplitValidationError or SplitConflictError.
struct SplitRequestResult {
  std::string batch_id;
  std::string job_id;
};
SplitRequestResult request_document_split(db::Session& s, const std::string& document_id,
                                          const config::Settings& settings);

// A part of a requested split: its batch page numbers in order.
struct PartSpec {
  std::vector<int> pages;
};

// The split checks in their fixed order; throws SplitValidationError with the first failure.
// `blank_pages` are the pages the detection found blank.
void validate_parts(const std::vector<PartSpec>& parts, const std::vector<int>& excluded, int page_count,
                    int max_parts, const std::set<int>& blank_pages);

// Confirms the split of a PROPOSED batch at `version`: commits SPLITTING with the final record
// (parts_written false) first, then writes the part files and creates the part jobs (commits).
// Returns the ids of all part jobs in part order. A failure after the first commit reverts the batch
// to PROPOSED when nothing else moved it meanwhile.
std::vector<std::string> confirm(db::Session& s, const std::string& batch_id, int version,
                                 const std::vector<PartSpec>& parts, const std::vector<int>& excluded,
                                 const config::Settings& settings, const UtcTime& now);

// Creates the part jobs that are missing for the final record of a SPLITTING batch, marks the record
// as written and moves the batch job to SPLIT. Idempotent; commits. Returns all part job ids in part
// order.
std::vector<std::string> create_part_jobs(db::Session& s, const std::string& batch_id,
                                          const config::Settings& settings);

// Keeps a PROPOSED batch at `version` as one document. Commits.
void keep_whole(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
                const UtcTime& now);

// Discards a PROPOSED batch at `version`: DISCARDED, the batch job deleted, committed, then the batch
// folders removed. Throws SplitConflictError when the batch is not proposed or its version moved on.
void discard(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
             const UtcTime& now);

// Puts the failed part jobs of a DONE_WITH_ERRORS batch back into the queue. Commits; returns their
// ids.
std::vector<std::string> retry_failed_parts(db::Session& s, const std::string& batch_id);

// Why a finished split cannot be undone, or none when it can.
[[nodiscard]] std::optional<std::string> undo_blocker(db::Session& s, const SplitBatch& batch);

struct UndoResult {
  std::string batch_id;
  db::SplitBatchStatus status = db::SplitBatchStatus::UNDONE;
  std::vector<std::string> removed_document_ids;
  std::optional<std::string> restored_document_id;
};
// Undoes a finished split at `version`. Commits, then removes the batch folders (MANUAL) or only the
// part files (AUTO). The caller removes the vectors of the removed parts and re-vectorises the
// restored original afterwards.
UndoResult undo(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
                const UtcTime& now);

// ---- answers ----

// The batch fields of a document's detail: the number of final parts (none when zero), the batch's
// file name and, for a document that is not deleted, whether its split can be undone and otherwise why
// not. All empty when the document has no batch or the batch no longer exists.
struct DocumentSplitInfo {
  std::optional<int> part_count;
  std::optional<std::string> source_filename;
  bool can_undo = false;
  std::optional<std::string> undo_blocked_reason;
};
[[nodiscard]] DocumentSplitInfo document_split_info(db::Session& s, const db::Document& document);

// The editor's view of a batch (never page text).
[[nodiscard]] Json batch_response(db::Session& s, const SplitBatch& batch);
// {"items", "total", "page", "page_size"}, newest first; `statuses` empty means all.
[[nodiscard]] Json list_batches(db::Session& s, const std::vector<db::SplitBatchStatus>& statuses, int page,
                                int page_size);

// ---- start-up and clean-up ----

struct RecoveryResult {
  int handled = 0;
  std::vector<std::string> retired_originals;  // their vectors are removed by the caller
};
// Batches left DETECTING or SPLITTING by the previous process (after the jobs' own recovery).
// Commits per batch.
RecoveryResult recover_interrupted_batches(db::Session& s, const config::Settings& settings, const UtcTime& now);

// Removes the files of batches whose keeping period is over (claimed optimistically). Commits.
// Returns the number of batches cleaned.
int cleanup_expired(db::Session& s, const config::Settings& settings, const UtcTime& now);
// Removes batch folders that belong to no batch and no waiting job and are older than a day.
// Returns the number of folders removed.
int remove_orphan_batch_dirs(db::Session& s, const config::Settings& settings, const UtcTime& now);
// One round of the daily clean-up: both of the above in a fresh session.
void run_split_cleanup(db::Database& database, const config::Settings& settings, const UtcTime& now);

}  // namespace ordvena::split
