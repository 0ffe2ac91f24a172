/*
 * Carries a split batch through its life: request, confirmation, part jobs, completion, retry,
 * undo, recovery after a restart and clean-up. The batch row is the shared state: its status and
 * version decide which operation may act, and its final_parts JSON records the page lists that
 * later steps read. confirm commits SPLITTING, writes the part files and calls create_part_jobs;
 * on_part_finished closes the batch once the part jobs have ended. The parts_written flag in
 * final_parts tells recovery whether an interrupted batch goes back to PROPOSED or is completed.
 * The functions the editor uses to change a batch commit themselves, while on_part_finished and
 * on_job_failed leave the commit to their caller. keep_whole, discard and undo delete files only
 * after their commit, so a failed transaction does not cost a batch its files.
 */
#include "split/lifecycle.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "intake/requeue.hpp"
#include "intake/validation.hpp"
#include "search/fts_index.hpp"
#include "split/pdf_pages.hpp"

namespace ordvena::split {

namespace fs = std::filesystem;
using db::JobStatus;
using db::SplitBatchStatus;

namespace {

constexpr const char* kDocumentNotFound = "Dokument nicht gefunden";
constexpr const char* kAlreadySplitting = "Für dieses Dokument läuft bereits eine Aufteilung.";
constexpr const char* kCannotSplit = "Die Datei kann nicht aufgeteilt werden.";
constexpr const char* kWriteFailed = "Die Teile konnten nicht geschrieben werden.";
constexpr const char* kCreateFailed = "Die Teile konnten nicht angelegt werden.";
constexpr const char* kNoFailedParts = "Dieser Stapel hat keine fehlgeschlagenen Teile.";
constexpr const char* kCannotRetry = "Die fehlgeschlagenen Teile können nicht erneut verarbeitet werden.";
// undo stores this text in the proposal and searches for the same text so as not to add it twice.
// After a change of wording, proposals already stored could collect both versions.
constexpr const char* kCutReason = "Bei der letzten Aufteilung geschnitten";
constexpr const char* kDetectionAborted = "Die Erkennung wurde abgebrochen.";
constexpr const char* kSplitInterrupted = "Die Aufteilung wurde durch einen Neustart unterbrochen.";

// read_summary reads these columns by position, 0 to 4, so the order here and there must change
// together.
constexpr const char* kBatchColumns = "id, status, version, original_filename, file_path";

auto logger() { return logging::get("ordvena"); }

// Brings two spellings of a path to one form so that they can be compared as strings.
// weakly_canonical follows links and also accepts a path whose last parts do not exist; if it
// fails, the purely textual form is used. Both sides of a comparison have to pass through here.
std::string resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal().string() : r.string();
}

BatchSummary read_summary(SQLite::Statement& q) {
  BatchSummary b;
  b.id = q.getColumn(0).getString();
  b.status = db::enum_from_db_checked<SplitBatchStatus>(q.getColumn(1).getString());
  b.version = q.getColumn(2).getInt();
  b.original_filename = q.getColumn(3).getString();
  b.file_path = q.getColumn(4).getString();
  return b;
}

// The rows a batch refers to, when it refers to one.
std::optional<db::ProcessingJob> load_job(db::Session& s, const std::optional<std::string>& id) {
  return id ? db::find_processing_job(s, *id) : std::nullopt;
}

std::optional<db::Document> load_document(db::Session& s, const std::optional<std::string>& id) {
  return id ? db::find_document(s, *id) : std::nullopt;
}

// The part jobs of a batch by part index.
std::vector<db::ProcessingJob> part_jobs(db::Session& s, const std::string& batch_id) {
  std::vector<db::ProcessingJob> out;
  // The source job carries the same batch id, so the role filter is what keeps it out. Callers
  // rely on the order by part index; the id settles ties.
  auto q = s.statement(
      "SELECT * FROM processing_jobs WHERE split_batch_id = ? AND split_role = 'PART' ORDER BY split_part_index, id");
  q.bind(1, batch_id);
  while (q.executeStep()) out.push_back(db::read_processing_job(q));
  return out;
}

void insert_audit(db::Session& s, const std::string& document_id, db::AuditAction action, const Json& details) {
  auto q = s.statement("INSERT INTO audit_log (document_id, action, details) VALUES (?, ?, ?)");
  q.bind(1, document_id);
  q.bind(2, std::string(db::to_db(action)));
  // Invalid UTF-8 in the details is replaced, because the default setting would throw in the
  // middle of the caller's transaction.
  q.bind(3, details.dump(-1, ' ', false, Json::error_handler_t::replace));
  q.exec();
}

// The mail account of the batch when it still exists; otherwise jobs are filed like an upload.
std::optional<std::int64_t> live_account(db::Session& s, const std::optional<std::int64_t>& account) {
  if (!account) return std::nullopt;
  auto q = s.statement("SELECT 1 FROM email_accounts WHERE id = ?");
  q.bind(1, static_cast<int64_t>(*account));
  return q.executeStep() ? account : std::nullopt;
}

// The size is informative for the job row, so an unreadable file gives 0 and does not abort the
// insert.
std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

void set_document_status(db::Session& s, const std::string& id, db::DocumentStatus status) {
  auto q = s.statement("UPDATE documents SET status = ?, " + std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  q.bind(1, std::string(db::to_db(status)));
  q.bind(2, id);
  q.exec();
}

void delete_job(db::Session& s, const std::optional<std::string>& id) {
  if (!id) return;
  auto q = s.statement("DELETE FROM processing_jobs WHERE id = ?");
  q.bind(1, *id);
  q.exec();
}

// The final parts as (index, pages) in order.
struct FinalPart {
  int index = 0;
  std::vector<int> pages;
};
std::vector<FinalPart> final_parts_of(const Json& record) {
  std::vector<FinalPart> out;
  if (!record.contains("parts") || !record["parts"].is_array()) return out;
  int position = 0;
  for (const auto& p : record["parts"]) {
    // Counted before the type check, so a skipped entry still takes up its place. If the second of
    // three entries is not an object and none has an index, the others get 1 and 3.
    ++position;
    if (!p.is_object()) continue;
    FinalPart fp;
    fp.index = p.contains("index") && p["index"].is_number_integer() ? p["index"].get<int>() : position;
    if (p.contains("pages") && p["pages"].is_array()) {
      for (const auto& n : p["pages"])
        if (n.is_number_integer()) fp.pages.push_back(n.get<int>());
    }
    out.push_back(std::move(fp));
  }
  return out;
}

// Anything but a stored true counts as not written. create_part_jobs sets the flag in the same
// transaction that inserts the jobs, so true means that the jobs were committed too.
bool parts_written(const SplitBatch& b) {
  const Json record = load_final_parts(b);
  return record.contains("parts_written") && record["parts_written"].is_boolean() &&
         record["parts_written"].get<bool>();
}

// Newest SPLIT audit entry of `document_id` whose details name the batch.
std::optional<Json> split_audit_details(db::Session& s, const std::string& document_id, const std::string& batch_id) {
  // A document can be split again after an undo and then has several SPLIT entries, so the batch
  // id has to match as well. The newest entry is tried first.
  auto q = s.statement("SELECT details FROM audit_log WHERE document_id = ? AND action = 'SPLIT' ORDER BY id DESC");
  q.bind(1, document_id);
  while (q.executeStep()) {
    if (q.getColumn(0).isNull()) continue;
    // Parsing without exceptions turns broken text into a value that is not an object, so the
    // check below passes over it.
    Json d = Json::parse(q.getColumn(0).getString(), nullptr, false);
    if (d.is_object() && d.contains("split_batch_id") && d["split_batch_id"] == batch_id) return d;
  }
  return std::nullopt;
}

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// ---- what the queue worker and the jobs API ask ----

std::optional<BatchSummary> find_split_duplicate(db::Session& s, const std::string& file_hash,
                                                 const std::optional<std::string>& exclude_batch_id) {
  // The oldest batch with the same file hash is returned, and only the statuses in the duplicate
  // list count. Passing an id to exclude lets a batch be checked without finding itself.
  auto q =
      s.statement(std::string("SELECT ") + kBatchColumns + " FROM split_batches WHERE file_hash = ? AND status IN " +
                  db::sql_in_list(db::DUPLICATE_BATCH_STATUSES) + " AND id != ? ORDER BY created_at LIMIT 1");
  q.bind(1, file_hash);
  q.bind(2, exclude_batch_id.value_or(""));
  if (!q.executeStep()) return std::nullopt;
  return read_summary(q);
}

// Only PROPOSED gets the "still waiting" wording; any other status handed in is reported as
// already split.
std::string split_duplicate_message(const BatchSummary& batch) {
  if (batch.status == SplitBatchStatus::PROPOSED) {
    return "Dieser Stapel („" + batch.original_filename + "“) wartet bereits auf die Aufteilung.";
  }
  return "Dieser Stapel („" + batch.original_filename + "“) wurde bereits aufgeteilt.";
}

std::optional<BatchSummary> load_batch(db::Session& s, const std::string& batch_id) {
  auto q = s.statement(std::string("SELECT ") + kBatchColumns + " FROM split_batches WHERE id = ?");
  q.bind(1, batch_id);
  if (!q.executeStep()) return std::nullopt;
  return read_summary(q);
}

// The paths are stored in resolved form, which is what is_protected looks up. A set filled with
// raw paths would miss files that are reached through a link or a relative path.
std::set<std::string> protected_source_paths(db::Session& s) {
  std::set<std::string> out;
  auto q =
      s.statement("SELECT file_path FROM split_batches WHERE status IN " + db::sql_in_list(db::ACTIVE_BATCH_STATUSES));
  while (q.executeStep()) out.insert(resolved(q.getColumn(0).getString()));
  return out;
}

// An empty set answers at once and saves resolving the path on disk.
bool is_protected(const fs::path& path, const std::set<std::string>& protected_paths) {
  return !protected_paths.empty() && protected_paths.count(resolved(path)) > 0;
}

std::optional<db::Document> manual_split_original(db::Session& s, const std::optional<std::string>& batch_id) {
  if (!batch_id) return std::nullopt;
  auto batch = get_batch(s, *batch_id);
  if (!batch || batch->origin != db::SplitOrigin::MANUAL) return std::nullopt;
  return load_document(s, batch->source_document_id);
}

std::optional<PartContext> part_context(db::Session& s, const db::ProcessingJob& job,
                                        const ManualTagNames& manual_tags) {
  if (job.split_role != db::SplitRole::PART || !job.split_batch_id) return std::nullopt;
  auto batch = get_batch(s, *job.split_batch_id);
  if (!batch) return std::nullopt;
  const auto parts = final_parts_of(load_final_parts(*batch));
  PartContext c;
  c.batch_id = batch->id;
  c.part_index = job.split_part_index.value_or(1);
  // Counts the recorded parts, not the jobs, so the number stays the same when a part job is gone.
  // A batch without a usable record counts as one part.
  c.part_count = std::max<int>(1, static_cast<int>(parts.size()));
  c.source_filename = batch->original_filename;
  std::vector<int> pages;
  for (const auto& p : parts) {
    if (job.split_part_index && p.index == *job.split_part_index) pages = p.pages;
  }
  // Without a recorded page list the job's own range is used: page_from 4 and page_to 6 give 4, 5,
  // 6. That range cannot show excluded pages in between, so the record is preferred. If page_to
  // lies before page_from, only the first page is kept.
  if (pages.empty()) {
    const int from = job.page_from.value_or(1);
    const int to = job.page_to.value_or(1);
    for (int p = from; p <= to; ++p) pages.push_back(p);
    if (pages.empty()) pages.push_back(from);
  }
  c.source_pages = format_page_ranges(pages);
  // Parts of an already archived document take over its filing scope and, when a callback is
  // given, its manually set tags. Parts of other batches get neither.
  if (batch->origin == db::SplitOrigin::MANUAL) {
    if (auto original = load_document(s, batch->source_document_id)) {
      c.forced_scope_id = original->filing_scope_id;
      if (manual_tags) c.inherited_tags = manual_tags(s, original->id);
    }
  }
  return c;
}

// Meant to be called after each part job ends; it does nothing until all of them have finished.
// DONE_WITH_ERRORS is accepted as well, so a batch can still become DONE later. The returned id
// names the original document that was retired by this call, and is empty in every other case.
std::optional<std::string> on_part_finished(db::Session& s, const std::string& batch_id, const UtcTime& now) {
  auto batch = get_batch(s, batch_id);
  if (!batch) return std::nullopt;
  if (batch->status != SplitBatchStatus::SPLITTING && batch->status != SplitBatchStatus::DONE_WITH_ERRORS) {
    return std::nullopt;
  }
  const auto jobs = part_jobs(s, batch_id);
  int failures = 0;
  for (const auto& j : jobs) {
    if (!is_part_job_finished(j.status)) return std::nullopt;
    // A part refused as a duplicate is already in the archive and does not count as a failure.
    if (j.status == JobStatus::FAILED && j.error_code.value_or("") != db::JOB_ERROR_DUPLICATE) ++failures;
  }
  // With three recorded parts but only two jobs left, the batch ends as DONE_WITH_ERRORS even if
  // both succeeded, because the pages of the third never arrived.
  const bool missing = jobs.size() < final_parts_of(load_final_parts(*batch)).size();
  const auto to = failures > 0 || missing ? SplitBatchStatus::DONE_WITH_ERRORS : SplitBatchStatus::DONE;
  if (to == batch->status) return std::nullopt;
  transition(s, batch_id, {batch->status}, to, std::nullopt, {{"finished_at", now}});
  logger()->info("Stapel {} abgeschlossen: {}", batch_id, db::to_db(to));
  // The original is retired only after complete success. While any part has failed or is missing,
  // it stays available as the one full copy.
  if (to != SplitBatchStatus::DONE || batch->origin != db::SplitOrigin::MANUAL) return std::nullopt;
  auto original = load_document(s, batch->source_document_id);
  if (!original || original->status == db::DocumentStatus::DELETED) return std::nullopt;
  Json part_ids = Json::array();
  for (const auto& j : jobs)
    if (j.document_id) part_ids.push_back(*j.document_id);
  set_document_status(s, original->id, db::DocumentStatus::DELETED);
  // original still holds the status read before the update above, so previous_status records what
  // undo has to restore. undo_blocker also relies on this entry to tell a split from an ordinary
  // deletion.
  insert_audit(s, original->id, db::AuditAction::SPLIT,
               Json{{"split_batch_id", batch_id},
                    {"parts", part_ids},
                    {"previous_status", std::string(db::to_db(original->status))}});
  search::remove_document_from_index(s, original->id);
  return original->id;
}

std::optional<std::string> on_job_failed(db::Session& s, const db::ProcessingJob& job, const UtcTime& now) {
  if (!job.split_batch_id) return std::nullopt;
  // A failed part also counts as finished, so it may be the one that closes the batch.
  if (job.split_role == db::SplitRole::PART) return on_part_finished(s, *job.split_batch_id, now);
  auto batch = get_batch(s, *job.split_batch_id);
  // Only the batch's current source job may fail it, and only during detection. A late report from
  // a job that has since been replaced is ignored.
  if (!batch || batch->status != SplitBatchStatus::DETECTING || batch->source_job_id != job.id) return std::nullopt;
  try {
    transition(s, batch->id, {SplitBatchStatus::DETECTING}, SplitBatchStatus::FAILED, std::nullopt,
               {{"error_message", job.error_message ? ColumnValue(*job.error_message) : ColumnValue(nullptr)},
                {"finished_at", now}});
  } catch (const SplitConflictError&) {
    // the batch moved on meanwhile: left alone
  }
  return std::nullopt;
}

// ---- the editor's operations ----

SplitRequestResult request_document_split(db::Session& s, const std::string& document_id,
                                          const config::Settings& settings) {
  auto doc = load_document(s, document_id);
  if (!doc) throw SplitNotFoundError(kDocumentNotFound);
  if (doc->status == db::DocumentStatus::DELETED) {
    throw SplitValidationError("Gelöschte Dokumente können nicht aufgeteilt werden.");
  }
  // The stored type may be in any case, so "PDF" has to pass too. The cast to unsigned char is
  // required, as tolower is undefined for negative values.
  std::string type = doc->file_type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "pdf") throw SplitValidationError("Nur PDF-Dokumente können aufgeteilt werden.");
  {
    const fs::path file = resolved(doc->file_path);
    const fs::path archive_root = resolved(settings.ARCHIVE_DIR);
    // A relative path that starts with ".." lies outside the archive folder. Both paths are
    // resolved beforehand, so a link inside the archive that points elsewhere is refused as well.
    const auto rel = file.lexically_relative(archive_root);
    std::error_code ec;
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(file, ec)) {
      throw SplitValidationError("Die Datei des Dokuments ist nicht mehr vorhanden.");
    }
  }
  // Used twice: before the work starts, with nothing excluded, and again after the insert, where
  // the new batch must not count itself.
  auto active_batches = [&](const std::optional<std::string>& except) {
    auto q = s.statement("SELECT COUNT(*) FROM split_batches WHERE source_document_id = ? AND id != ? AND status IN " +
                         db::sql_in_list(db::ACTIVE_BATCH_STATUSES));
    q.bind(1, document_id);
    q.bind(2, except.value_or(""));
    return q.executeStep() ? q.getColumn(0).getInt() : 0;
  };
  if (active_batches(std::nullopt) > 0) throw SplitConflictError(kAlreadySplitting);
  // The read ends here: counting pages takes a while and must not hold the database.
  s.commit();
  int pages = 0;
  try {
    pages = page_count(doc->file_path);
  } catch (const PdfSplitError& e) {
    logger()->warn("Seitenzahl von Dokument {} nicht lesbar: {}", document_id, e.what());
    throw SplitValidationError(kCannotSplit);
  }
  if (pages < 2) throw SplitValidationError("Das Dokument hat nur eine Seite.");
  if (pages > settings.SPLIT_MAX_PAGES) {
    throw SplitValidationError("Zu viele Seiten für die Aufteilung (" + std::to_string(pages) + ", höchstens " +
                               std::to_string(settings.SPLIT_MAX_PAGES) + ").");
  }

  // Both ids are drawn in advance because the batch row and the job row refer to each other.
  SplitRequestResult out{db::new_uuid(), db::new_uuid()};
  const fs::path target = batch_dir(settings, out.batch_id) / "source.pdf";
  try {
    // The batch works on its own copy, so deleting the batch folder later leaves the archived file
    // alone. The copy exists before any row is committed, which is why remove_orphan_batch_dirs
    // spares young folders.
    archive::copy_with_times(doc->file_path, target);
    auto ins = s.statement(
        "INSERT INTO split_batches (id, origin, status, version, source_job_id, source_document_id, job_source, "
        "original_filename, file_path, file_hash, page_count) "
        "VALUES (?, 'MANUAL', 'DETECTING', 0, ?, ?, 'SPLIT_REQUEST', ?, ?, ?, ?)");
    ins.bind(1, out.batch_id);
    ins.bind(2, out.job_id);
    ins.bind(3, document_id);
    ins.bind(4, doc->original_filename);
    ins.bind(5, target.string());
    ins.bind(6, doc->file_hash);
    ins.bind(7, pages);
    ins.exec();
    // A concurrent request for the same document may have won the race.
    if (active_batches(out.batch_id) > 0) throw SplitConflictError(kAlreadySplitting);
    auto job = s.statement(
        "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
        "source, status, split_batch_id, split_role, split_mode) "
        "VALUES (?, ?, ?, ?, 'pdf', ?, 'SPLIT_REQUEST', 'PENDING', ?, 'SOURCE', 'FORCE')");
    job.bind(1, out.job_id);
    job.bind(2, doc->original_filename);
    job.bind(3, intake::generate_stored_filename(doc->original_filename));
    job.bind(4, target.string());
    job.bind(5, static_cast<int64_t>(file_size_or_zero(target)));
    job.bind(6, out.batch_id);
    job.exec();
    s.commit();
  } catch (...) {
    // The rollback drops both rows, after which nothing refers to the copied file and the folder
    // can go. The original error is then passed on.
    s.rollback();
    remove_batch_dirs(out.batch_id, settings);
    throw;
  }
  logger()->info("Aufteilung von Dokument {} angefordert (Stapel {}, {} Seiten)", document_id, out.batch_id, pages);
  return out;
}

// Throws at the first rule broken. On return, each page from 1 to page_count is either in exactly
// one part or excluded, and the parts are in page order. With five pages, the parts {1,2} and
// {3,5} with page 4 excluded pass.
void validate_parts(const std::vector<PartSpec>& parts, const std::vector<int>& excluded, int page_count,
                    int max_parts, const std::set<int>& blank_pages) {
  auto fail = [](const std::string& m) { throw SplitValidationError(m); };
  std::size_t total = 0;
  for (const auto& p : parts) total += p.pages.size();
  if (total == 0) fail("Mindestens eine Seite muss übernommen werden.");
  if (static_cast<int>(parts.size()) > max_parts) fail("Höchstens " + std::to_string(max_parts) + " Teile pro Stapel.");
  const std::set<int> excl(excluded.begin(), excluded.end());
  // The set drops repeats, so a smaller size means that a page was listed twice.
  if (excl.size() != excluded.size()) fail("Eine Seite ist mehrfach ausgeschlossen.");
  std::set<int> used;
  for (const auto& part : parts) {
    // The checks further down call front() and back(), which need at least one page, so empty
    // parts must be refused here first.
    if (part.pages.empty()) fail("Ein Teil enthält keine Seite.");
    for (int p : part.pages) {
      if (p < 1 || p > page_count) fail("Seite " + std::to_string(p) + " gibt es in diesem Stapel nicht.");
      if (used.count(p) || excl.count(p)) fail("Seite " + std::to_string(p) + " ist mehreren Teilen zugeordnet.");
      used.insert(p);
    }
  }
  for (int p : excluded) {
    if (p < 1 || p > page_count) fail("Seite " + std::to_string(p) + " gibt es in diesem Stapel nicht.");
  }
  // Pages out of range were refused above, so this loop is what proves that no page was forgotten.
  for (int p = 1; p <= page_count; ++p) {
    if (!used.count(p) && !excl.count(p)) {
      fail("Seite " + std::to_string(p) + " ist keinem Teil zugeordnet und nicht ausgeschlossen.");
    }
  }
  int previous_last = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& pages = parts[i].pages;
    const std::string n = std::to_string(i + 1);
    for (std::size_t k = 1; k < pages.size(); ++k) {
      if (pages[k] <= pages[k - 1]) fail("Die Seiten von Teil " + n + " sind nicht aufsteigend.");
    }
    // A plain "less than" is enough, because no page can belong to two parts at this point. Parts
    // {4,5} and {1,2} fail here, as 1 lies before 5.
    if (pages.front() < previous_last) fail("Die Teile müssen in Seitenreihenfolge angegeben werden.");
    const std::set<int> own(pages.begin(), pages.end());
    // A gap is allowed only where the skipped page is excluded. If page 4 belongs to another part,
    // the part {3,5} is refused.
    for (int p = pages.front(); p <= pages.back(); ++p) {
      if (!own.count(p) && !excl.count(p)) fail("Teil " + n + " ist nicht zusammenhängend.");
    }
    if (std::all_of(pages.begin(), pages.end(), [&](int p) { return blank_pages.count(p) > 0; })) {
      fail("Teil " + n + " besteht nur aus Leerseiten.");
    }
    previous_last = pages.back();
  }
}

namespace {

// Entries without a true "blank" flag or a whole page number are passed over, so such a page
// counts as having content and does not block a part.
std::set<int> blank_pages_of(const SplitBatch& batch) {
  std::set<int> out;
  for (const auto& page : load_pages(batch)) {
    if (page.is_object() && page.contains("blank") && page["blank"].is_boolean() && page["blank"].get<bool>() &&
        page.contains("n") && page["n"].is_number_integer()) {
      out.insert(page["n"].get<int>());
    }
  }
  return out;
}

// Confirm failed after SPLITTING was committed: back to PROPOSED while nothing else moved the batch.
void revert_confirm(db::Session& s, const std::string& batch_id, const std::string& message,
                    const config::Settings& settings) {
  try {
    // Clears whatever the failed step left open, so the batch is read afresh and not through a
    // broken transaction.
    s.rollback();
    auto batch = get_batch(s, batch_id);
    // If parts_written is set, create_part_jobs has already committed and its jobs need the files.
    // Deleting them and going back to PROPOSED would then leave jobs without input, so the batch
    // is left as it is.
    if (!batch || batch->status != SplitBatchStatus::SPLITTING || parts_written(*batch)) {
      s.rollback();
      return;
    }
    (void)remove_part_files(batch_id, settings);
    transition(s, batch_id, {SplitBatchStatus::SPLITTING}, SplitBatchStatus::PROPOSED, std::nullopt,
               {{"error_message", message}});
    s.commit();
  } catch (const std::exception& e) {
    // Errors are logged and not thrown on, so that confirm can still report the failure that led
    // here.
    s.rollback();
    logger()->error("Stapel {} konnte nicht zurueckgesetzt werden: {}", batch_id, e.what());
  }
}

}  // namespace

std::vector<std::string> confirm(db::Session& s, const std::string& batch_id, int version,
                                 const std::vector<PartSpec>& parts, const std::vector<int>& excluded,
                                 const config::Settings& settings, const UtcTime& now) {
  const auto batch = require_batch(s, batch_id);
  // The version ties the request to the proposal the user was looking at. If the batch has changed
  // since, the request is refused before anything is written.
  if (batch.status != SplitBatchStatus::PROPOSED || batch.version != version) throw SplitConflictError();
  validate_parts(parts, excluded, batch.page_count, settings.SPLIT_MAX_PARTS, blank_pages_of(batch));

  std::error_code ec;
  if (!fs::is_regular_file(batch.file_path, ec)) {
    // The error is committed before the exception leaves, so the cause remains visible on the job
    // and the batch. The status stays PROPOSED.
    if (batch.source_job_id) {
      auto q = s.statement("UPDATE processing_jobs SET error_code = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                           " WHERE id = ?");
      q.bind(1, SPLIT_SOURCE_MISSING_CODE);
      q.bind(2, *batch.source_job_id);
      q.exec();
    }
    auto q = s.statement("UPDATE split_batches SET error_message = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                         " WHERE id = ?");
    q.bind(1, SPLIT_SOURCE_MISSING_MESSAGE);
    q.bind(2, batch_id);
    q.exec();
    s.commit();
    throw SplitSourceMissingError();
  }

  // Part numbers start at 1 and are used again for the file paths and for split_part_index, which
  // is how a job is matched to its page list later.
  Json record_parts = Json::array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    record_parts.push_back(Json{{"index", static_cast<int>(i) + 1}, {"pages", parts[i].pages}});
  }
  std::vector<int> sorted_excluded = excluded;
  std::sort(sorted_excluded.begin(), sorted_excluded.end());
  const Json record{{"parts", record_parts}, {"excluded", sorted_excluded}, {"parts_written", false}};
  // Committed before the PDF files are written, so the slow part does not hold the database. If
  // the process stops after that, the batch is found as SPLITTING with parts_written false, and
  // recover_interrupted_batches returns it to PROPOSED.
  transition(s, batch_id, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::SPLITTING, version,
             {{"final_parts", json_text(record)}, {"confirmed_at", now}, {"error_message", nullptr}});
  s.commit();

  try {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      (void)write_part(batch.file_path, parts[i].pages, part_file_path(settings, batch_id, static_cast<int>(i) + 1));
    }
  } catch (const PdfSplitError& e) {
    // A PDF that cannot be divided is reported as a validation error, so the user sees a plain
    // message. Other exceptions keep their type; in both cases the batch is reverted first.
    logger()->warn("Stapel {}: Teile konnten nicht geschrieben werden: {}", batch_id, e.what());
    revert_confirm(s, batch_id, kWriteFailed, settings);
    throw SplitValidationError(kCannotSplit);
  } catch (...) {
    revert_confirm(s, batch_id, kWriteFailed, settings);
    throw;
  }
  std::vector<std::string> ids;
  try {
    ids = create_part_jobs(s, batch_id, settings);
  } catch (...) {
    revert_confirm(s, batch_id, kCreateFailed, settings);
    throw;
  }
  logger()->info("Stapel {} in {} Teile aufgeteilt", batch_id, parts.size());
  return ids;
}

// Inserts a job for each recorded part that has none yet and marks the batch as written. It can be
// repeated: recovery calls it again for an interrupted batch, and parts that already have a job
// are skipped. The returned ids cover all part jobs of the batch, not just the new ones.
std::vector<std::string> create_part_jobs(db::Session& s, const std::string& batch_id,
                                          const config::Settings& settings) {
  const auto batch = require_batch(s, batch_id);
  Json record = load_final_parts(batch);
  const auto parts = final_parts_of(record);
  const auto source_job = load_job(s, batch.source_job_id);

  // The batch job's page texts by batch page.
  std::map<int, Json> texts;
  if (source_job && source_job->page_ocr) {
    Json entries = Json::parse(*source_job->page_ocr, nullptr, false);
    if (entries.is_array()) {
      int position = 0;
      for (const auto& e : entries) {
        ++position;
        if (!e.is_object()) continue;
        // Texts are keyed by page number of the whole batch. An entry without a number is taken to
        // be the page at its position in the list.
        const int page = e.contains("page") && e["page"].is_number_integer() ? e["page"].get<int>() : position;
        texts[page] = e;
      }
    }
  }
  std::set<int> existing;
  for (const auto& j : part_jobs(s, batch_id))
    if (j.split_part_index) existing.insert(*j.split_part_index);

  const auto account = live_account(s, batch.email_account_id);
  const int count = static_cast<int>(parts.size());
  for (const auto& part : parts) {
    if (existing.count(part.index) || part.pages.empty()) continue;
    const fs::path path = part_file_path(settings, batch_id, part.index);
    const std::string name = part_filename(batch.original_filename, part.index, count);
    Json page_ocr = Json::array();
    bool complete = true;
    for (std::size_t k = 0; k < part.pages.size(); ++k) {
      auto it = texts.find(part.pages[k]);
      // One missing or skipped page makes the texts of the part incomplete. They are then dropped
      // altogether, and the job is stored without page texts.
      if (it == texts.end() || it->second.value("source", "") == "skipped") {
        complete = false;
        break;
      }
      Json entry = it->second;
      // Pages are renumbered for the part file while src_page keeps the origin: for a part with
      // pages 4 and 5, page 5 of the batch becomes page 2 with src_page 5.
      entry["page"] = static_cast<int>(k) + 1;
      entry["src_page"] = part.pages[k];
      page_ocr.push_back(std::move(entry));
    }
    auto q = s.statement(
        "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
        "source, status, email_account_id, split_batch_id, split_role, split_part_index, page_from, page_to, "
        "split_mode, page_ocr) VALUES (?, ?, ?, ?, 'pdf', ?, ?, 'PENDING', ?, ?, 'PART', ?, ?, ?, 'OFF', ?)");
    q.bind(1, db::new_uuid());
    q.bind(2, name);
    q.bind(3, intake::generate_stored_filename(name));
    q.bind(4, path.string());
    q.bind(5, static_cast<int64_t>(file_size_or_zero(path)));
    q.bind(6, std::string(db::to_db(batch.job_source)));
    db::bind_opt(q, 7, account);
    q.bind(8, batch_id);
    q.bind(9, part.index);
    // The range is only the outline of the part. For pages 3 and 5 it says 3 to 5, although page 4
    // may be excluded; the exact list stays in final_parts.
    q.bind(10, *std::min_element(part.pages.begin(), part.pages.end()));
    q.bind(11, *std::max_element(part.pages.begin(), part.pages.end()));
    if (complete) {
      q.bind(12, json_text(page_ocr));
    } else {
      // Binding without a value stores NULL, which differs from an empty list of texts.
      q.bind(12);
    }
    q.exec();
  }
  // The flag, the new jobs and the source job's status go into one commit. Setting the flag in a
  // separate one could leave a batch marked as written without its jobs, or the other way round.
  record["parts_written"] = true;
  {
    auto q = s.statement("UPDATE split_batches SET final_parts = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                         " WHERE id = ?");
    q.bind(1, json_text(record));
    q.bind(2, batch_id);
    q.exec();
  }
  // The source job has done its work and is set to SPLIT. Its page texts are cleared for a manual
  // split, whose undo deletes this job anyway. For other batches they stay, because after an undo
  // the same texts are needed for the next confirmation.
  if (source_job && source_job->status != JobStatus::SPLIT) {
    const bool manual = batch.origin == db::SplitOrigin::MANUAL;
    auto q = s.statement(std::string("UPDATE processing_jobs SET status = 'SPLIT', processing_started_at = NULL, "
                                     "error_message = NULL, error_code = NULL") +
                         (manual ? ", page_ocr = NULL" : "") + ", " + std::string(db::SET_UPDATED_AT_NOW) +
                         " WHERE id = ?");
    q.bind(1, source_job->id);
    q.exec();
  }
  s.commit();
  std::vector<std::string> ids;
  for (const auto& j : part_jobs(s, batch_id)) ids.push_back(j.id);
  // Ends the read opened by the query above, so the session does not return with an open
  // transaction.
  s.commit();
  return ids;
}

void keep_whole(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
                const UtcTime& now) {
  const auto batch = require_batch(s, batch_id);
  transition(s, batch_id, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::KEPT_WHOLE, version,
             {{"finished_at", now}});
  // For a manual split the document is already archived, so only the request job and the batch
  // folder have to go. For any other batch the source job still has to be processed, which is why
  // it is queued again and its files stay; cleanup_expired looks after them later.
  if (batch.origin == db::SplitOrigin::MANUAL) {
    delete_job(s, batch.source_job_id);
    s.commit();
    remove_batch_dirs(batch_id, settings);
  } else {
    if (batch.source_job_id) {
      intake::requeue_job(s, *batch.source_job_id);
      // This time the job is analysed as one document.
      auto q = s.statement("UPDATE processing_jobs SET split_mode = 'OFF' WHERE id = ?");
      q.bind(1, *batch.source_job_id);
      q.exec();
    }
    s.commit();
  }
  logger()->info("Stapel {} als ein Dokument behalten", batch_id);
}

// Refused unless the batch is PROPOSED in the given version. The source job is deleted along with
// the files, so the scan is not processed any further. After a manual split request the original
// document remains untouched, as only the copy in the batch folder is removed.
void discard(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
             const UtcTime& now) {
  const auto batch = require_batch(s, batch_id);
  transition(s, batch_id, {SplitBatchStatus::PROPOSED}, SplitBatchStatus::DISCARDED, version,
             {{"finished_at", now}});
  delete_job(s, batch.source_job_id);
  s.commit();
  remove_batch_dirs(batch_id, settings);
  logger()->info("Stapel {} verworfen", batch_id);
}

std::vector<std::string> retry_failed_parts(db::Session& s, const std::string& batch_id) {
  const auto batch = require_batch(s, batch_id);
  if (batch.status != SplitBatchStatus::DONE_WITH_ERRORS) throw SplitConflictError(kNoFailedParts);
  std::vector<std::string> ids;
  // All failed parts are checked before anything changes, so a single missing file refuses the
  // whole retry and none is queued. Duplicates are left out, since on_part_finished does not count
  // them as failures either.
  for (const auto& j : part_jobs(s, batch_id)) {
    if (j.status != JobStatus::FAILED || j.error_code.value_or("") == db::JOB_ERROR_DUPLICATE) continue;
    std::error_code ec;
    if (!fs::is_regular_file(j.file_path, ec)) throw SplitConflictError(kCannotRetry);
    ids.push_back(j.id);
  }
  // Can happen although the batch has errors: it may have ended that way because a part job is
  // missing, and then there is nothing to queue again.
  if (ids.empty()) throw SplitConflictError(kCannotRetry);
  // Back in SPLITTING with no finish time, the batch is closed again by on_part_finished when the
  // retried jobs end.
  transition(s, batch_id, {SplitBatchStatus::DONE_WITH_ERRORS}, SplitBatchStatus::SPLITTING, std::nullopt,
             {{"finished_at", nullptr}});
  for (const auto& id : ids) intake::requeue_job(s, id);
  s.commit();
  logger()->info("Stapel {}: {} fehlgeschlagene(r) Teil(e) erneut eingereiht", batch_id, ids.size());
  return ids;
}

// Returns the first reason against an undo, or nothing when it is allowed. It only reads, so the
// answers sent to the editor use it as well as undo itself.
std::optional<std::string> undo_blocker(db::Session& s, const SplitBatch& batch) {
  if (!is_undoable(batch.status)) return "Nur eine abgeschlossene Aufteilung kann rückgängig gemacht werden.";
  for (const auto& j : part_jobs(s, batch.id)) {
    if (!is_part_job_finished(j.status)) return "Ein Teil wird gerade verarbeitet – bitte warten, bis er fertig ist.";
  }
  {
    // Someone has worked on a part if it has one of these audit entries, and an undo would throw
    // that work away. Parts that are already deleted do not count.
    auto q = s.statement(
        "SELECT 1 FROM audit_log a JOIN documents d ON d.id = a.document_id WHERE d.split_batch_id = ? AND "
        "d.status != 'DELETED' AND a.action IN ('UPDATED', 'TAG_ADDED', 'TAG_REMOVED', 'REVIEWED') LIMIT 1");
    q.bind(1, batch.id);
    if (q.executeStep()) {
      return "Ein Teil wurde inzwischen bearbeitet – die Aufteilung kann nicht mehr rückgängig gemacht werden.";
    }
  }
  if (batch.origin == db::SplitOrigin::MANUAL) {
    auto original = load_document(s, batch.source_document_id);
    if (!original) return "Das Originaldokument ist nicht mehr vorhanden.";
    if (original->status == db::DocumentStatus::DELETED) {
      // An original retired by this split has a SPLIT entry that names the batch. Without one it
      // was deleted in some other way, and an undo must not bring it back.
      if (!split_audit_details(s, original->id, batch.id)) return "Das Originaldokument wurde inzwischen gelöscht.";
      // If the same content has been archived again in the meantime, restoring the original would
      // leave two live documents with the same hash.
      auto q = s.statement("SELECT 1 FROM documents WHERE file_hash = ? AND id != ? AND status != 'DELETED' LIMIT 1");
      q.bind(1, original->file_hash);
      q.bind(2, original->id);
      if (q.executeStep()) return "Das Originaldokument wurde inzwischen erneut archiviert.";
    }
    return std::nullopt;
  }
  std::error_code ec;
  // These batches go back to PROPOSED and are split anew from the batch file, so it must still
  // exist. A manual split returns to its original document and does not need the copy.
  if (!fs::is_regular_file(batch.file_path, ec)) {
    return "Die Stapeldatei wird nicht mehr aufbewahrt – die Aufteilung kann nicht mehr rückgängig gemacht werden.";
  }
  return std::nullopt;
}

UndoResult undo(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
                const UtcTime& now) {
  const auto batch = require_batch(s, batch_id);
  if (batch.version != version) throw SplitConflictError();
  if (auto reason = undo_blocker(s, batch)) throw SplitConflictError(*reason);

  UndoResult out;
  out.batch_id = batch_id;
  {
    // The ids are collected first because the loop below changes the very status this query
    // filters on.
    auto q = s.statement("SELECT id FROM documents WHERE split_batch_id = ? AND status != 'DELETED' "
                         "ORDER BY split_part_index, id");
    q.bind(1, batch_id);
    while (q.executeStep()) out.removed_document_ids.push_back(q.getColumn(0).getString());
  }
  for (const auto& id : out.removed_document_ids) {
    set_document_status(s, id, db::DocumentStatus::DELETED);
    insert_audit(s, id, db::AuditAction::SPLIT_UNDONE, Json{{"split_batch_id", batch_id}});
    search::remove_document_from_index(s, id);
  }
  {
    // Removing the part jobs is also what allows a new split: create_part_jobs skips every index
    // that still has a job.
    auto q = s.statement("DELETE FROM processing_jobs WHERE split_batch_id = ? AND split_role = 'PART'");
    q.bind(1, batch_id);
    q.exec();
  }

  if (batch.origin == db::SplitOrigin::MANUAL) {
    auto original = load_document(s, batch.source_document_id);
    bool restored = false;
    if (original) {
      // The original is still live when the split ended with errors. It then needs no new status,
      // but the undo is recorded for it all the same.
      if (original->status == db::DocumentStatus::DELETED) {
        auto previous = db::DocumentStatus::ACTIVE;
        // The earlier status comes from the entry on_part_finished wrote. A missing or unknown
        // value falls back to ACTIVE, and so does DELETED, since an undo must not leave the
        // document deleted.
        if (auto details = split_audit_details(s, original->id, batch_id)) {
          if (details->contains("previous_status") && (*details)["previous_status"].is_string()) {
            previous = db::enum_from_db<db::DocumentStatus>((*details)["previous_status"].get<std::string>())
                           .value_or(db::DocumentStatus::ACTIVE);
          }
        }
        if (previous == db::DocumentStatus::DELETED) previous = db::DocumentStatus::ACTIVE;
        set_document_status(s, original->id, previous);
        restored = true;
      }
      insert_audit(s, original->id, db::AuditAction::SPLIT_UNDONE,
                   Json{{"split_batch_id", batch_id}, {"parts", out.removed_document_ids}});
      out.restored_document_id = original->id;
    }
    delete_job(s, batch.source_job_id);
    transition(s, batch_id, {batch.status}, SplitBatchStatus::UNDONE, version, {{"finished_at", now}});
    if (original) search::reindex_document_fts(s, original->id);
    (void)restored;
    out.status = SplitBatchStatus::UNDONE;
  } else {
    // The proposal as the last split left it: cuts after every part but the last.
    const auto parts = final_parts_of(load_final_parts(batch));
    // Each part but the last ends in a cut after its last page: the parts {1,2}, {3} and {4,5}
    // give cuts after 2 and 3. The pages the user confirmed thus replace the earlier decisions.
    std::set<int> cuts;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (!parts[i].pages.empty()) cuts.insert(parts[i].pages.back());
    Json proposal = load_proposal(batch);
    if (!proposal.contains("boundaries") || !proposal["boundaries"].is_array()) proposal["boundaries"] = Json::array();
    std::set<int> seen;
    for (auto& b : proposal["boundaries"]) {
      if (!b.is_object()) continue;
      const int after = b.value("after_page", 0);
      seen.insert(after);
      // Boundaries that were detected keep their scores and only change their decision. Those that
      // were not cut in the last split are set to "none", even if they had been proposed as cuts.
      if (cuts.count(after)) {
        b["decision"] = "cut";
        Json reasons = b.contains("reasons") && b["reasons"].is_array() ? b["reasons"] : Json::array();
        if (std::find(reasons.begin(), reasons.end(), Json(kCutReason)) == reasons.end()) reasons.push_back(kCutReason);
        b["reasons"] = reasons;
      } else {
        b["decision"] = "none";
      }
    }
    for (int after : cuts) {
      if (seen.count(after)) continue;
      // A cut the user placed where nothing had been detected has no scores, so they are stored as
      // null. It is appended at the end, which is why the list is sorted by page afterwards.
      proposal["boundaries"].push_back(Json{{"after_page", after},
                                            {"score", nullptr},
                                            {"score_without_counter", nullptr},
                                            {"p", nullptr},
                                            {"decision", "cut"},
                                            {"reasons", Json::array({kCutReason})},
                                            {"llm", false}});
    }
    std::sort(proposal["boundaries"].begin(), proposal["boundaries"].end(),
              [](const Json& a, const Json& b) { return a.value("after_page", 0) < b.value("after_page", 0); });
    Json record = load_final_parts(batch);
    // The part files are deleted below, so the record must stop claiming that they exist. The page
    // lists themselves are kept.
    record["parts_written"] = false;

    auto job = load_job(s, batch.source_job_id);
    ColumnValues values{{"proposal", json_text(proposal)},
                        {"final_parts", json_text(record)},
                        {"confirmed_at", nullptr},
                        {"finished_at", nullptr},
                        {"error_message", nullptr}};
    std::string job_id;
    if (job) {
      job_id = job->id;
    } else {
      // The source job may have been deleted since. A proposal needs one for its status and
      // errors, so a new job is created and linked through source_job_id in the same transition.
      job_id = db::new_uuid();
      auto q = s.statement(
          "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, "
          "file_size_bytes, source, status, email_account_id, split_batch_id, split_role, split_mode) "
          "VALUES (?, ?, ?, ?, 'pdf', ?, ?, 'AWAITING_SPLIT', ?, ?, 'SOURCE', 'AUTO')");
      q.bind(1, job_id);
      q.bind(2, batch.original_filename);
      q.bind(3, intake::generate_stored_filename(batch.original_filename));
      q.bind(4, batch.file_path);
      q.bind(5, static_cast<int64_t>(file_size_or_zero(batch.file_path)));
      q.bind(6, std::string(db::to_db(batch.job_source)));
      db::bind_opt(q, 7, live_account(s, batch.email_account_id));
      q.bind(8, batch_id);
      q.exec();
      values.emplace_back("source_job_id", job_id);
    }
    transition(s, batch_id, {batch.status}, SplitBatchStatus::PROPOSED, version, values);
    auto q = s.statement(
        "UPDATE processing_jobs SET status = 'AWAITING_SPLIT', document_id = NULL, error_message = NULL, "
        "error_code = NULL, processing_started_at = NULL, " +
        std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
    q.bind(1, job_id);
    q.exec();
    out.status = SplitBatchStatus::PROPOSED;
  }
  s.commit();
  // Files go only after the commit. A manual batch is finished and loses its whole folder, while a
  // batch back in PROPOSED keeps its source file and loses just the parts.
  if (batch.origin == db::SplitOrigin::MANUAL) {
    remove_batch_dirs(batch_id, settings);
  } else {
    (void)remove_part_files(batch_id, settings);
  }
  logger()->info("Aufteilung von Stapel {} rueckgaengig gemacht ({} Teil(e) entfernt)", batch_id,
                 out.removed_document_ids.size());
  return out;
}

// ---- answers ----

namespace {

Json time_json(const std::optional<UtcTime>& t) { return t ? Json(t->to_iso()) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json page_view(const Json& page, const Json& blank_kinds) {
  Json out = Json::object();
  // The fallback applies to missing keys only; a stored null is passed on as null.
  auto get = [&](const char* key, Json fallback) { return page.contains(key) ? page[key] : fallback; };
  out["n"] = get("n", nullptr);
  out["w"] = get("w", nullptr);
  out["h"] = get("h", nullptr);
  out["rot"] = get("rot", 0);
  out["blank"] = get("blank", false);
  out["ink"] = get("ink", nullptr);
  out["source"] = get("source", "none");
  out["conf"] = get("conf", nullptr);
  Json counter = nullptr;
  if (page.contains("sig") && page["sig"].is_object() && page["sig"].contains("counter")) {
    counter = page["sig"]["counter"];
  }
  out["counter"] = counter;
  Json kind = nullptr;
  // The kinds are keyed by page number as text, so page 4 is looked up under "4". Pages that are
  // not blank keep null even if an entry exists.
  if (out["blank"] == true && out["n"].is_number_integer() && blank_kinds.is_object()) {
    const std::string key = std::to_string(out["n"].get<int>());
    if (blank_kinds.contains(key)) kind = blank_kinds[key];
  }
  out["blank_kind"] = kind;
  return out;
}

}  // namespace

DocumentSplitInfo document_split_info(db::Session& s, const db::Document& document) {
  DocumentSplitInfo out;
  if (!document.split_batch_id) return out;
  auto batch = get_batch(s, *document.split_batch_id);
  if (!batch) return out;
  const auto count = final_parts_of(load_final_parts(*batch)).size();
  // Left unset when the record names no parts, so the reader can tell "unknown" from a real
  // number.
  if (count > 0) out.part_count = static_cast<int>(count);
  out.source_filename = batch->original_filename;
  // A deleted document gets no undo information, which also saves the queries and the file check
  // in undo_blocker.
  if (document.status != db::DocumentStatus::DELETED) {
    out.undo_blocked_reason = undo_blocker(s, *batch);
    out.can_undo = !out.undo_blocked_reason.has_value();
  }
  return out;
}

Json batch_response(db::Session& s, const SplitBatch& batch) {
  const Json pages = load_pages(batch);
  const Json proposal = load_proposal(batch);
  const Json record = load_final_parts(batch);
  // Older or empty proposals may lack this key; an empty object then gives every page a null kind.
  const Json blank_kinds = proposal.contains("blank_kinds") ? proposal["blank_kinds"] : Json::object();
  const auto jobs = part_jobs(s, batch.id);
  const auto source_job = load_job(s, batch.source_job_id);

  Json out = Json::object();
  out["id"] = batch.id;
  out["origin"] = std::string(db::to_db(batch.origin));
  out["status"] = std::string(db::to_db(batch.status));
  out["version"] = batch.version;
  out["original_filename"] = batch.original_filename;
  out["job_source"] = std::string(db::to_db(batch.job_source));
  out["source_job_id"] = opt_json(batch.source_job_id);
  out["source_document_id"] = opt_json(batch.source_document_id);
  out["page_count"] = batch.page_count;
  out["pages_done"] = batch.pages_done;
  Json page_list = Json::array();
  for (const auto& p : pages)
    if (p.is_object()) page_list.push_back(page_view(p, blank_kinds));
  out["pages"] = std::move(page_list);
  Json boundaries = Json::array();
  if (proposal.contains("boundaries") && proposal["boundaries"].is_array()) {
    for (const auto& b : proposal["boundaries"]) {
      if (!b.is_object()) continue;
      boundaries.push_back(Json{{"after_page", b.value("after_page", Json(nullptr))},
                                {"decision", b.value("decision", Json("none"))},
                                {"score", b.value("score", Json(nullptr))},
                                {"p", b.value("p", Json(nullptr))},
                                {"reasons", b.value("reasons", Json::array())},
                                {"llm", b.value("llm", Json(false))}});
    }
  }
  out["boundaries"] = std::move(boundaries);
  out["duplex"] = proposal.value("duplex", Json(false));
  out["duplex_conf"] = proposal.value("duplex_conf", Json(0.0));
  out["partial_from"] = proposal.value("partial_from", Json(nullptr));
  out["llm_unavailable"] = proposal.value("llm_unavailable", Json(false));
  out["llm_used"] = batch.llm_used;
  out["excluded"] = record.contains("excluded") && record["excluded"].is_array() ? record["excluded"] : Json::array();
  Json parts = Json::array();
  for (const auto& p : final_parts_of(record)) {
    Json item{{"index", p.index}, {"pages", p.pages}};
    const db::ProcessingJob* job = nullptr;
    // Parts come from the record and jobs are looked up by index, so a part whose job is gone is
    // still listed, with null job fields. This is what a batch shows after an undo has returned it
    // to PROPOSED.
    for (const auto& j : jobs)
      if (j.split_part_index == p.index) job = &j;
    item["job_id"] = job ? Json(job->id) : Json(nullptr);
    item["job_status"] = job ? Json(std::string(db::to_db(job->status))) : Json(nullptr);
    item["document_id"] = job ? opt_json(job->document_id) : Json(nullptr);
    item["error_message"] = job ? opt_json(job->error_message) : Json(nullptr);
    item["error_code"] = job ? opt_json(job->error_code) : Json(nullptr);
    parts.push_back(std::move(item));
  }
  out["parts"] = std::move(parts);
  out["error_message"] = opt_json(batch.error_message);
  // Taken from the source job, which is where confirm notes that the batch file is missing; the
  // message itself stands on the batch.
  out["error_code"] = source_job ? opt_json(source_job->error_code) : Json(nullptr);
  // undo_blocker runs queries and may look at the disk, so it is asked only in a status where an
  // undo is possible at all.
  if (is_undoable(batch.status)) {
    const auto reason = undo_blocker(s, batch);
    out["can_undo"] = !reason.has_value();
    out["undo_blocked_reason"] = opt_json(reason);
  } else {
    out["can_undo"] = false;
    out["undo_blocked_reason"] = nullptr;
  }
  out["created_at"] = time_json(batch.created_at);
  out["updated_at"] = time_json(batch.updated_at);
  out["confirmed_at"] = time_json(batch.confirmed_at);
  out["finished_at"] = time_json(batch.finished_at);
  return out;
}

Json list_batches(db::Session& s, const std::vector<SplitBatchStatus>& statuses, int page, int page_size) {
  std::string where;
  if (!statuses.empty()) {
    where = " WHERE status IN (";
    // One placeholder per status: three statuses give "?, ?, ?". No statuses means no filter,
    // since an empty list would match nothing.
    for (std::size_t i = 0; i < statuses.size(); ++i) where += i ? ", ?" : "?";
    where += ")";
  }
  auto bind_statuses = [&](SQLite::Statement& q) {
    for (std::size_t i = 0; i < statuses.size(); ++i) q.bind(static_cast<int>(i) + 1, std::string(db::to_db(statuses[i])));
  };
  int total = 0;
  {
    auto q = s.statement("SELECT COUNT(*) FROM split_batches" + where);
    bind_statuses(q);
    if (q.executeStep()) total = q.getColumn(0).getInt();
  }
  Json items = Json::array();
  // Batches created at the same moment are ordered by id; without that a batch could appear on two
  // pages or on none.
  auto q = s.statement("SELECT * FROM split_batches" + where + " ORDER BY created_at DESC, id LIMIT ? OFFSET ?");
  bind_statuses(q);
  q.bind(static_cast<int>(statuses.size()) + 1, page_size);
  // Pages count from 1, so page 3 with 20 entries skips 40. The cast comes before the
  // multiplication to keep large page numbers from overflowing an int.
  q.bind(static_cast<int>(statuses.size()) + 2, static_cast<int64_t>(page - 1) * page_size);
  while (q.executeStep()) {
    const auto b = read_split_batch(q);
    const Json proposal = load_proposal(b);
    // Each cut adds one part, so two cuts mean three proposed parts. Uncertain boundaries are
    // counted separately and do not raise that number.
    int cuts = 0;
    int uncertain = 0;
    if (proposal.contains("boundaries") && proposal["boundaries"].is_array()) {
      for (const auto& bd : proposal["boundaries"]) {
        if (!bd.is_object()) continue;
        const std::string decision = bd.value("decision", "");
        if (decision == "cut") ++cuts;
        if (decision == "uncertain") ++uncertain;
      }
    }
    items.push_back(Json{{"id", b.id},
                         {"origin", std::string(db::to_db(b.origin))},
                         {"status", std::string(db::to_db(b.status))},
                         {"original_filename", b.original_filename},
                         {"job_source", std::string(db::to_db(b.job_source))},
                         {"page_count", b.page_count},
                         {"pages_done", b.pages_done},
                         {"proposed_parts", 1 + cuts},
                         {"uncertain", uncertain},
                         {"created_at", time_json(b.created_at)}});
  }
  return Json{{"items", std::move(items)}, {"total", total}, {"page", page}, {"page_size", page_size}};
}

// ---- start-up and clean-up ----

RecoveryResult recover_interrupted_batches(db::Session& s, const config::Settings& settings, const UtcTime& now) {
  // The ids are read in full and the read is closed before any batch is touched. Each batch then
  // has its own transaction, so an error in one is logged and the others are still handled.
  std::vector<std::string> ids;
  {
    auto q = s.statement("SELECT id FROM split_batches WHERE status IN ('DETECTING', 'SPLITTING') ORDER BY created_at");
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  }
  s.commit();
  RecoveryResult out;
  for (const auto& id : ids) {
    try {
      auto batch = get_batch(s, id);
      if (!batch) continue;
      if (batch->status == SplitBatchStatus::DETECTING) {
        auto job = load_job(s, batch->source_job_id);
        // The source job is still waiting or marked as running, so detection has not been given up
        // and the batch is left alone.
        if (job && (job->status == JobStatus::PENDING || job->status == JobStatus::PROCESSING)) {
          s.commit();
          continue;
        }
        // No live job is left that could finish the detection, so the batch would stay in
        // DETECTING for good.
        transition(s, id, {SplitBatchStatus::DETECTING}, SplitBatchStatus::FAILED, std::nullopt,
                   {{"error_message", std::string(kDetectionAborted)}, {"finished_at", now}});
        s.commit();
      } else if (batch->status == SplitBatchStatus::SPLITTING && !parts_written(*batch)) {
        (void)remove_part_files(id, settings);
        // The part jobs were never committed, so the files written so far are dropped and the user
        // can confirm the proposal again.
        transition(s, id, {SplitBatchStatus::SPLITTING}, SplitBatchStatus::PROPOSED, std::nullopt,
                   {{"error_message", std::string(kSplitInterrupted)}});
        s.commit();
      } else if (batch->status == SplitBatchStatus::SPLITTING) {
        (void)create_part_jobs(s, id, settings);
        // Part jobs may all have ended before the stop, in which case no further job would close
        // the batch. The check here does so, and a retired original is handed to the caller.
        if (auto retired = on_part_finished(s, id, now)) out.retired_originals.push_back(*retired);
        s.commit();
      } else {
        s.commit();
        continue;
      }
      ++out.handled;
    } catch (const std::exception& e) {
      s.rollback();
      logger()->error("Stapel {} konnte nach dem Neustart nicht behandelt werden: {}", id, e.what());
    }
  }
  if (out.handled > 0) logger()->warn("{} unterbrochene(r) Stapel nach Neustart behandelt", out.handled);
  return out;
}

int cleanup_expired(db::Session& s, const config::Settings& settings, const UtcTime& now) {
  // With a setting of 30 days, batches that finished more than 720 hours ago qualify.
  const auto cutoff = now.to_system() - std::chrono::hours(24) * settings.SPLIT_KEEP_SOURCE_DAYS;
  std::vector<SplitBatch> candidates;
  {
    // DONE_WITH_ERRORS is missing on purpose from the list's effect: its files remain, and
    // retry_failed_parts needs them.
    auto q = s.statement("SELECT * FROM split_batches WHERE finished_at IS NOT NULL AND status IN "
                         "('DONE', 'KEPT_WHOLE', 'FAILED', 'DISCARDED', 'UNDONE')");
    while (q.executeStep()) {
      auto b = read_split_batch(q);
      if (b.finished_at && b.finished_at->to_system() < cutoff) candidates.push_back(std::move(b));
    }
  }
  s.commit();
  int cleaned = 0;
  for (const auto& b : candidates) {
    const auto job = load_job(s, b.source_job_id);
    if (job) {
      const auto st = job->status;
      // These jobs may still need the source file, so the batch is passed over and looked at again
      // on the next run. A failed job holds the files too, unless it came from a split request,
      // whose document is in the archive anyway.
      if (st == JobStatus::PENDING || st == JobStatus::PROCESSING || st == JobStatus::AWAITING_SPLIT ||
          (st == JobStatus::FAILED && job->source != db::JobSource::SPLIT_REQUEST)) {
        s.commit();
        continue;
      }
    }
    const bool has_texts = job && job->page_ocr && !job->page_ocr->empty();
    std::error_code ec;
    const bool has_dirs =
        fs::exists(batch_dir(settings, b.id), ec) || fs::exists(batch_thumbnail_dir(settings, b.id), ec);
    // Nothing is left to remove. Stopping here keeps repeated runs from raising the version of old
    // batches again and again.
    if (!has_texts && !has_dirs) {
      s.commit();
      continue;
    }
    // Claims the batch before anything is deleted. If it was changed since it was read, for
    // example by an undo, no row matches and it is skipped. The raised version in turn makes a
    // request that still holds the old one fail.
    auto claim = s.statement("UPDATE split_batches SET version = version + 1, " + std::string(db::SET_UPDATED_AT_NOW) +
                             " WHERE id = ? AND status = ? AND version = ?");
    claim.bind(1, b.id);
    claim.bind(2, std::string(db::to_db(b.status)));
    claim.bind(3, b.version);
    if (claim.exec() == 0) {
      s.rollback();
      continue;
    }
    if (has_texts) {
      auto q = s.statement("UPDATE processing_jobs SET page_ocr = NULL, " + std::string(db::SET_UPDATED_AT_NOW) +
                           " WHERE id = ?");
      q.bind(1, job->id);
      q.exec();
    }
    s.commit();
    // Follows the commit, so a batch does not lose its files while its claim could still be rolled
    // back.
    remove_batch_dirs(b.id, settings);
    ++cleaned;
  }
  if (cleaned > 0) logger()->info("Aufbewahrungsfrist abgelaufen: Dateien von {} Stapel(n) entfernt", cleaned);
  return cleaned;
}

int remove_orphan_batch_dirs(db::Session& s, const config::Settings& settings, const UtcTime& now) {
  std::set<std::string> keep;
  {
    auto q = s.statement("SELECT id FROM split_batches");
    while (q.executeStep()) keep.insert(q.getColumn(0).getString());
  }
  {
    auto q = s.statement("SELECT file_path FROM processing_jobs WHERE split_batch_id IS NULL");
    while (q.executeStep()) {
      std::string path = q.getColumn(0).getString();
      // Paths may be stored with either kind of slash, so they are unified before the folder name
      // is cut out: "split/abc/source.pdf" keeps "abc". Jobs without a batch are included because
      // their file may lie in such a folder all the same.
      std::replace(path.begin(), path.end(), '\\', '/');
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string parent = path.substr(0, slash);
      keep.insert(parent.substr(parent.rfind('/') == std::string::npos ? 0 : parent.rfind('/') + 1));
    }
  }
  s.commit();
  // A folder can exist before its row is committed, as in request_document_split. The one-day
  // margin keeps a request in progress from losing its files.
  const auto cutoff = now.to_system() - std::chrono::hours(24);
  int removed = 0;
  for (const std::string& root : std::vector<std::string>{settings.split_dir(), settings.split_thumbnail_dir()}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::error_code eec;
      const std::string name = entry.path().filename().string();
      // Only real folders named like a batch id are considered. Links and anything else under
      // these roots are left alone, as is every id collected above.
      if (entry.is_symlink(eec) || !entry.is_directory(eec) || !db::is_lower_uuid(name) || keep.count(name)) continue;
      const auto mtime = fs::last_write_time(entry.path(), eec);
      // If the age cannot be read, the folder is kept, since it might be a new one.
      if (eec) continue;
      if (std::chrono::file_clock::to_sys(mtime) >= cutoff) continue;
      if (fs::remove_all(entry.path(), eec) > 0 && !eec) ++removed;
    }
  }
  if (removed > 0) logger()->warn("{} verwaiste(r) Stapel-Ordner entfernt", removed);
  return removed;
}

void run_split_cleanup(db::Database& database, const config::Settings& settings, const UtcTime& now) {
  // Both steps share this session and commit for themselves, so nothing is left for this function
  // to commit.
  auto s = database.open_session();
  (void)cleanup_expired(s, settings, now);
  (void)remove_orphan_batch_dirs(s, settings, now);
}

}  // namespace ordvena::split
