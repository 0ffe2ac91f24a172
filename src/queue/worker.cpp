#include "queue/worker.hpp"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "ai/ollama_client.hpp"
#include "analysis/slot.hpp"
#include "analysis/analyzer.hpp"
#include "archive/filing.hpp"
#include "archive/relocation.hpp"
#include "archive/scopes.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/cancellation.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/periodic_loop.hpp"
#include "core/runtime.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "intake/queue_control.hpp"
#include "intake/upload.hpp"
#include "notifications/notifications.hpp"
#include "processing/ocr.hpp"
#include "processing/thumbnails.hpp"
#include "review/correction_learning.hpp"
#include "split/detection.hpp"
#include "split/lifecycle.hpp"
#include "split/split_stage.hpp"
#include "vector/document_vectors.hpp"

namespace ordvena::queue {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("ordvena"); }

std::string now_db(const Worker& w) { return UtcTime::from(w.rt.clock().now()).to_db(); }

void heartbeat(db::Session& s, const std::string& job_id, const std::string& now) {
  // Ends any read transaction first: the heartbeat is its own short write.
  s.commit();
  auto q = s.statement("UPDATE processing_jobs SET processing_started_at = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                       " WHERE id = ?");
  q.bind(1, now);
  q.bind(2, job_id);
  q.exec();
  s.commit();
}

// ---- one job, step by step ----

// The OCR result as the analysis and the archive take it.
analysis::DocumentText document_text(const processing::OcrResult& result) {
  return analysis::DocumentText{result.full_text, result.average_confidence, result.page_count};
}

asio::awaitable<std::optional<analysis::DocumentText>> ocr_file(asio::thread_pool* pool,
                                                                const config::Settings* settings, fs::path path,
                                                                std::string file_type) {
  auto result = co_await offload(*pool, [&] { return processing::extract_text(path, file_type, *settings); });
  if (!result) co_return std::nullopt;
  co_return document_text(*result);
}

std::vector<analysis::FilingScopeInfo> scope_infos(const std::vector<archive::ScopeRecord>& scopes) {
  std::vector<analysis::FilingScopeInfo> out;
  out.reserve(scopes.size());
  for (const auto& s : scopes) out.push_back({s.id, s.name, s.slug, s.keywords, s.is_default});
  return out;
}

// What the job brings besides its file: page texts read earlier, the scopes, the split part it is,
// and a scope it must go to.
struct JobContext {
  std::vector<archive::ScopeRecord> scopes;
  std::optional<split::PartContext> part;
  std::optional<std::string> forced_scope_id;
  std::optional<split::PreReadPages> pages;
};

struct Finish {
  db::Document document;
  db::JobStatus status = db::JobStatus::COMPLETED;
  std::optional<std::string> retired_original;
  std::vector<archive::ExportRequest> exports;
};

// The working file is there; its content hash, and no archived document or other batch holds the same
// bytes (the one duplicate check of the job; the archive's unique index catches a race with another
// job).
asio::awaitable<std::string> check_duplicates(const Worker& w, db::Session& s, const db::ProcessingJob& job) {
  const bool exists = co_await offload(w.rt.pool(), [&] {
    std::error_code ec;
    return fs::is_regular_file(job.file_path, ec);
  });
  if (!exists) throw FileNotFoundError("Datei nicht gefunden: " + job.file_path);
  std::string hash;
  auto duplicate = co_await offload(w.rt.pool(), [&]() -> std::optional<NonRetryableJobError> {
    hash = archive::file_sha256(job.file_path);
    std::optional<NonRetryableJobError> found;
    if (job.source != db::JobSource::SPLIT_REQUEST) {
      if (auto doc = archive::find_active_duplicate(hash, s)) {
        archive::DuplicateDocumentError dup(doc->id, doc->title);
        found.emplace(dup.what(), std::string(db::JOB_ERROR_DUPLICATE), doc->id);
      }
    }
    if (!found && job.split_role != db::SplitRole::PART) {
      if (auto batch = split::find_split_duplicate(s, hash, job.split_batch_id)) {
        found.emplace(split::split_duplicate_message(*batch), std::string(db::JOB_ERROR_DUPLICATE));
      }
    }
    s.commit();
    return found;
  });
  if (duplicate) throw *duplicate;
  co_return hash;
}

// The batch-scan stage: may park the job for the split editor (AWAITING) or stop at a pause (PAUSED);
// it has committed what it wrote.
// A split requested for an archived document that cannot be carried out ends the job without retry.
asio::awaitable<split::StageResult> run_split_stage(const Worker& w, db::Session& s, db::ProcessingJob& job) {
  auto* control = &w.control;
  co_return co_await offload(w.rt.pool(), [&] {
    try {
      return w.split.maybe_detect(job, s, [control] { return control->is_queue_paused(); });
    } catch (const split::SplitNotPossibleError& e) {
      throw NonRetryableJobError(e.what());
    }
  });
}

asio::awaitable<JobContext> load_context(const Worker& w, db::Session& s, const db::ProcessingJob& job,
                                         const split::StageResult& stage) {
  co_return co_await offload(w.rt.pool(), [&] {
    JobContext c;
    if (stage.pages) {
      c.pages = split::PreReadPages{*stage.pages, stage.page_count};
    } else {
      c.pages = split::reusable_page_ocr(job, s);
    }
    c.scopes = archive::scopes_for_analysis(s);
    c.part = split::part_context(s, job, review::manual_tag_names);
    if (job.email_account_id) {
      auto q = s.statement("SELECT filing_scope_id FROM email_accounts WHERE id = ?");
      q.bind(1, static_cast<std::int64_t>(*job.email_account_id));
      if (q.executeStep() && !q.getColumn(0).isNull()) c.forced_scope_id = q.getColumn(0).getString();
    }
    if (!c.forced_scope_id && c.part) c.forced_scope_id = c.part->forced_scope_id;
    s.commit();
    return c;
  });
}

// Where the text comes from: the job's own text (an e-mail body), the pages read earlier, else OCR of
// the file. The analysis reads it under the analysis slot.
analysis::AnalysisRequest text_sources(const Worker& w, const db::ProcessingJob& job,
                                       const JobContext& context) {
  analysis::AnalysisRequest request;
  request.file_path = job.file_path;
  request.file_type = job.file_type;
  request.filing_scopes = scope_infos(context.scopes);
  request.pool = &w.rt.pool();
  request.pre_ocr_text = job.ocr_text;
  if (context.pages) {
    auto pages = *context.pages;
    request.pre_ocr_pages = [pages]() -> std::optional<analysis::DocumentText> {
      auto r = processing::ocr_result_from_pages(pages.pages, pages.page_count);
      if (!r) return std::nullopt;
      return document_text(*r);
    };
  }
  auto* pool = &w.rt.pool();
  const auto* settings = &w.rt.settings();
  request.run_ocr = [pool, settings](const fs::path& p, const std::string& type) {
    return ocr_file(pool, settings, p, type);
  };
  return request;
}

// The correction examples are read through a session of the analysis' own: the job's session takes the
// write lock with its first statement and must not hold it through the model call, or every other
// writer (uploads, the watch folder) would time out while the model thinks.
asio::awaitable<analysis::AnalysisOutcome> analyse(const Worker& w, analysis::AnalysisRequest request) {
  auto& pool = w.rt.pool();
  auto examples_session =
      co_await offload(pool, [&w] { return std::make_unique<db::Session>(w.rt.db().open_session()); });
  request.session = examples_session.get();
  auto outcome = co_await analysis::analyze_document(w.ollama, w.slot, w.rt.settings(), std::move(request));
  co_await offload(pool, [&examples_session] { examples_session.reset(); });
  co_return outcome;
}

// Learned corrections and the rules of the job's source; the text and the result go into the job.
asio::awaitable<void> apply_corrections(const Worker& w, db::Session& s, db::ProcessingJob& job,
                                        analysis::AnalysisOutcome& outcome) {
  co_await offload(w.rt.pool(), [&] {
    heartbeat(s, job.id, now_db(w));
    (void)review::apply_auto_corrections(s, outcome.result);
    s.commit();
  });
  analysis::apply_source_review_policy(outcome.result, db::to_db(job.source));
  if (outcome.ocr) {
    job.ocr_text = outcome.ocr->full_text;
    job.ocr_confidence = outcome.ocr->average_confidence;
  }
  job.analysis_result = outcome.result.to_dict().dump();
}

archive::ArchiveRequest filing_request(const Worker& w, const db::ProcessingJob& job, const std::string& hash,
                                       const analysis::AnalysisOutcome& outcome, const JobContext& context,
                                       const std::optional<fs::path>& thumbnail) {
  archive::ArchiveRequest filing;
  filing.file_path = job.file_path;
  filing.original_filename = job.original_filename;
  filing.stored_filename = job.stored_filename;
  filing.file_type = job.file_type;
  filing.file_size_bytes = job.file_size_bytes;
  filing.file_hash = hash;
  filing.ocr_result = outcome.ocr;
  filing.analysis_result = outcome.result;
  if (thumbnail) filing.thumbnail_path = thumbnail->string();
  // The scopes are read again inside filing's transaction: one deleted during the analysis falls back
  // to the default scope with the scope question instead of failing the job on its foreign key.
  filing.forced_scope_id = context.forced_scope_id;
  if (context.part) {
    archive::SplitProvenance provenance;
    provenance.batch_id = context.part->batch_id;
    provenance.part_index = context.part->part_index;
    provenance.part_count = context.part->part_count;
    provenance.source_pages = context.part->source_pages;
    provenance.source_filename = context.part->source_filename;
    provenance.inherited_tags = context.part->inherited_tags;
    filing.split_part = std::move(provenance);
  }
  filing.now = w.rt.clock().now();
  return filing;
}

// Files the document and finishes the job in one transaction; the archive copy goes again when either
// fails.
asio::awaitable<Finish> file_document(const Worker& w, db::Session& s, db::ProcessingJob& job,
                                      const archive::ArchiveRequest& filing, double confidence) {
  const auto& settings = w.rt.settings();
  co_return co_await offload(w.rt.pool(), [&] {
    std::vector<std::string> created;
    Finish f;
    try {
      try {
        f.document = archive::archive_document(filing, settings, s, created, &f.exports);
      } catch (const archive::DuplicateDocumentError& e) {
        throw NonRetryableJobError(e.what(), std::string(db::JOB_ERROR_DUPLICATE), e.existing_id());
      } catch (const archive::ArchiveDataError& e) {
        throw NonRetryableJobError(e.what());
      }
      job.document_id = f.document.id;
      if (f.document.review_status == db::ReviewStatus::NEEDS_REVIEW) {
        f.status = db::JobStatus::NEEDS_REVIEW;
        auto q = s.statement("SELECT COUNT(*) FROM review_questions WHERE document_id = ? AND is_answered = 0");
        q.bind(1, f.document.id);
        const int open_questions = q.executeStep() ? q.getColumn(0).getInt() : 0;
        notifications::notify_review_needed(s, f.document.id, f.document.title, open_questions);
        logger()->info("Job {} benoetigt Review (Konfidenz: {:.1f}%)", job.id, confidence * 100.0);
      }
      auto u = s.statement(
          "UPDATE processing_jobs SET status = ?, document_id = ?, page_ocr = NULL, ocr_text = ?, ocr_confidence = ?, "
          "analysis_result = ?, " +
          std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      u.bind(1, std::string(db::to_db(f.status)));
      u.bind(2, f.document.id);
      db::bind_opt(u, 3, job.ocr_text);
      db::bind_opt(u, 4, job.ocr_confidence);
      u.bind(5, *job.analysis_result);
      u.bind(6, job.id);
      u.exec();
      if (job.split_role == db::SplitRole::PART && job.split_batch_id) {
        f.retired_original = split::on_part_finished(s, *job.split_batch_id, UtcTime::from(w.rt.clock().now()));
      }
      s.commit();
    } catch (...) {
      archive::remove_created_files(created);
      throw;
    }
    return f;
  });
}

// The semantic index learns the new document (and forgets an original that a split retired).
asio::awaitable<void> index_document(const Worker& w, const Finish& finish) {
  co_await w.vectors.vectorize(finish.document.id);
  if (finish.retired_original) co_await w.vectors.remove(*finish.retired_original);
}

// Best effort after the commit: the export copy, the working file and an emptied batch folder.
asio::awaitable<void> clean_up(const Worker& w, db::Session& s, const fs::path& working_file, const Finish& finish) {
  const auto& settings = w.rt.settings();
  co_await offload(w.rt.pool(), [&] {
    for (const auto& e : finish.exports) (void)archive::export_copy(e, settings, w.folders);
    std::error_code ec;
    // The file of an active batch is never removed with a job.
    const auto protected_paths = split::protected_source_paths(s);
    s.commit();
    if (!split::is_protected(working_file, protected_paths) && fs::exists(working_file, ec)) {
      fs::remove(working_file, ec);
      if (ec) logger()->warn("Quelldatei konnte nicht geloescht werden: {}", ec.message());
    }
    intake::prune_empty_split_dir(working_file, settings);
  });
}

// Runs the job (which the caller has claimed) and returns its final status. Throws
// NonRetryableJobError for outcomes a retry would repeat, anything else for ordinary failures.
asio::awaitable<db::JobStatus> run_job(const Worker& w, db::Session& s, db::ProcessingJob& job) {
  const std::string hash = co_await check_duplicates(w, s, job);

  auto stage = co_await run_split_stage(w, s, job);
  if (stage.decision == split::StageDecision::AWAITING) co_return db::JobStatus::AWAITING_SPLIT;
  if (stage.decision == split::StageDecision::PAUSED) co_return db::JobStatus::PENDING;

  const JobContext context = co_await load_context(w, s, job, stage);
  auto thumbnail = co_await offload(w.rt.pool(), [&] {
    auto t = processing::generate_thumbnail(job.file_path, job.file_type, job.id, w.rt.settings());
    heartbeat(s, job.id, now_db(w));
    return t;
  });

  auto request = text_sources(w, job, context);
  auto outcome = co_await analyse(w, std::move(request));
  co_await apply_corrections(w, s, job, outcome);

  const auto filing = filing_request(w, job, hash, outcome, context, thumbnail);
  const Finish finish = co_await file_document(w, s, job, filing, outcome.result.confidence);
  job.status = finish.status;
  logger()->info("Job {} verarbeitet -> Dokument {} archiviert", job.id, finish.document.id);

  co_await index_document(w, finish);
  const fs::path working_file = job.file_path;
  co_await clean_up(w, s, working_file, finish);
  co_return finish.status;
}

struct Failure {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> document_id;
  bool counts_attempt = true;
};

// Books a failure in a fresh session (the job's own session may hold half-finished state). Returns the
// original document that a failed split part retired, if any.
std::optional<std::string> record_failure(const Worker& w, const std::string& job_id, const Failure& failure) {
  const auto& settings = w.rt.settings();
  auto s = w.rt.db().open_session(db::TxMode::Immediate);
  auto job = db::find_processing_job(s, job_id);
  if (!job) {
    logger()->warn("Job {} nach Fehler nicht mehr in DB auffindbar", job_id);
    return std::nullopt;
  }
  job->retry_count += 1;
  job->error_message = failure.message;
  job->error_code = failure.code;
  if (failure.document_id) job->document_id = failure.document_id;
  std::optional<std::string> duplicate_copy;
  std::optional<std::string> retired_original;
  const bool retry = failure.counts_attempt && job->retry_count < settings.MAX_RETRIES;
  if (retry) {
    job->status = db::JobStatus::PENDING;
    job->processing_started_at.reset();
    logger()->warn("Job {} fehlgeschlagen (Versuch {}/{}): {}", job_id, job->retry_count, settings.MAX_RETRIES,
                   failure.message);
  } else {
    job->status = db::JobStatus::FAILED;
    if (failure.code && *failure.code == db::JOB_ERROR_DUPLICATE) duplicate_copy = job->file_path;
    notifications::notify_processing_failed(s, job->original_filename, failure.message, failure.document_id);
    logger()->warn("Job {} endgueltig fehlgeschlagen nach {} Versuch(en): {}", job_id, job->retry_count,
                   failure.message);
  }
  auto q = s.statement(
      "UPDATE processing_jobs SET status = ?, retry_count = ?, error_message = ?, error_code = ?, "
      "document_id = ?, processing_started_at = ?, " +
      std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  q.bind(1, std::string(db::to_db(job->status)));
  q.bind(2, job->retry_count);
  q.bind(3, failure.message);
  db::bind_opt(q, 4, failure.code);
  db::bind_opt(q, 5, job->document_id);
  db::bind_time(q, 6, job->processing_started_at);
  q.bind(7, job_id);
  q.exec();
  // The batch bookkeeping sees the job's final status.
  if (job->status == db::JobStatus::FAILED) {
    retired_original = split::on_job_failed(s, *job, UtcTime::from(w.rt.clock().now()));
  }
  s.commit();
  // The file of an active batch is never removed with a job.
  if (duplicate_copy && !split::is_protected(*duplicate_copy, split::protected_source_paths(s))) {
    (void)intake::remove_job_file(*duplicate_copy, settings);
  }
  s.commit();
  return retired_original;
}

enum class Claim { NONE, LOST, TAKEN };

}  // namespace

int recover_interrupted_jobs(db::Session& s, const config::Settings& settings) {
  std::vector<db::ProcessingJob> jobs;
  {
    auto q = s.statement("SELECT * FROM processing_jobs WHERE status = 'PROCESSING'");
    while (q.executeStep()) jobs.push_back(db::read_processing_job(q));
  }
  for (auto& job : jobs) {
    job.retry_count += 1;
    const bool failed = job.retry_count >= settings.MAX_RETRIES;
    const char* message = failed ? RESTART_FAILED_MESSAGE : RESTART_RETRY_MESSAGE;
    auto q = s.statement(
        "UPDATE processing_jobs SET status = ?, retry_count = ?, error_message = ?, "
        "processing_started_at = NULL, " +
        std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
    q.bind(1, failed ? "FAILED" : "PENDING");
    q.bind(2, job.retry_count);
    q.bind(3, message);
    q.bind(4, job.id);
    q.exec();
    if (failed) notifications::notify_processing_failed(s, job.original_filename, std::string(message));
  }
  s.commit();
  if (!jobs.empty()) {
    logger()->warn("{} unterbrochene(r) Job(s) nach Neustart zurueckgesetzt", jobs.size());
  }
  return static_cast<int>(jobs.size());
}

asio::awaitable<int> purge_duplicate_upload_copies(const Worker& w) {
  const auto& settings = w.rt.settings();
  co_return co_await w.rt.db().session(w.rt.pool(), [&settings](db::Session& s) {
    std::vector<std::string> paths;
    {
      auto q = s.statement("SELECT file_path FROM processing_jobs WHERE status = 'FAILED' AND error_code = ?");
      q.bind(1, std::string(db::JOB_ERROR_DUPLICATE));
      while (q.executeStep()) paths.push_back(q.getColumn(0).getString());
    }
    const auto protected_paths = split::protected_source_paths(s);
    s.rollback();
    int removed = 0;
    for (const auto& p : paths) {
      std::error_code ec;
      if (split::is_protected(p, protected_paths) || !fs::exists(p, ec)) continue;
      if (intake::remove_job_file(p, settings) && !fs::exists(p, ec)) ++removed;
    }
    if (removed > 0) logger()->info("{} Upload-Kopie(n) von Duplikat-Jobs entfernt", removed);
    return removed;
  });
}

asio::awaitable<std::optional<std::string>> process_next_job(const Worker& w) {
  auto& pool = w.rt.pool();
  w.control.consume_wakeups();
  std::string job_id;
  const std::string claimed_at = now_db(w);
  const Claim claim = co_await w.rt.db().session(pool, [&](db::Session& s) {
    {
      auto q = s.statement(
          "SELECT id FROM processing_jobs WHERE status = 'PENDING' ORDER BY created_at ASC, rowid ASC LIMIT 1");
      if (!q.executeStep()) return Claim::NONE;
      job_id = q.getColumn(0).getString();
    }
    // The read ends before the write: the compare-and-set needs no read lock held across it, so it
    // waits for other writers instead of failing on a lock upgrade.
    s.commit();
    auto u = s.statement("UPDATE processing_jobs SET status = 'PROCESSING', processing_started_at = ?, " +
                         std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ? AND status = 'PENDING'");
    u.bind(1, claimed_at);
    u.bind(2, job_id);
    const int changed = u.exec();
    s.commit();
    return changed == 1 ? Claim::TAKEN : Claim::LOST;
  });
  if (claim == Claim::NONE) co_return std::nullopt;
  if (claim == Claim::LOST) co_return std::string();

  // Every unit of work of the job is short and most of them write: taking the write lock at BEGIN
  // avoids lock upgrades that SQLite would refuse while another writer commits.
  auto session = co_await offload(pool, [&] { return w.rt.db().open_session(db::TxMode::Immediate); });
  auto job = co_await offload(pool, [&] {
    auto j = db::find_processing_job(session, job_id);
    session.commit();
    return j;
  });
  if (!job) co_return job_id;  // dismissed in between
  logger()->info("Verarbeite Job {}: {}", job->id, job->original_filename);

  std::optional<Failure> failure;
  std::exception_ptr unexpected;
  try {
    const db::JobStatus status = co_await run_job(w, session, *job);
    logger()->info("Job {} abgeschlossen (Status: {})", job->id, db::to_db(status));
  } catch (const NonRetryableJobError& e) {
    failure = Failure{e.what(), e.code(), e.document_id(), false};
  } catch (const std::exception& e) {
    unexpected = std::current_exception();
    failure = Failure{internal_error_message(e), std::nullopt, std::nullopt, true};
  }
  if (!failure) co_return job_id;
  // A shutdown cancels the run: the job stays PROCESSING and is recovered at the next start; such an
  // ending is never booked as a failure of the job.
  const bool stopping = ORDVENA_COROUTINE_CANCELLED();
  if (unexpected && stopping) std::rethrow_exception(unexpected);
  session.rollback();
  if (unexpected) {
    try {
      std::rethrow_exception(unexpected);
    } catch (const std::exception& e) {
      logger()->error("Job {} fehlgeschlagen: {}: {}", job->id, exception_type_name(e), e.what());
    }
  }
  auto retired = co_await offload(pool, [&] { return record_failure(w, job->id, *failure); });
  if (retired) co_await w.vectors.remove(*retired);
  co_return job_id;
}

namespace {

// One round of the worker loop: nothing while paused, else the oldest waiting job. Asks for the next
// round at once after a job (or a lost claim), otherwise for the poll wait.
asio::awaitable<std::optional<Clock::Duration>> worker_round(const Worker& w) {
  if (w.control.is_queue_paused()) co_return std::nullopt;
  auto taken = co_await process_next_job(w);
  if (taken) co_return Clock::Duration::zero();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> run_queue_worker(const Worker& w) {
  const auto& settings = w.rt.settings();
  logger()->info("Queue-Worker gestartet (Poll-Intervall: {}s)", settings.QUEUE_POLL_INTERVAL);
  std::exception_ptr error;
  try {
    (void)co_await purge_duplicate_upload_copies(w);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error && !ORDVENA_COROUTINE_CANCELLED()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger()->warn("Aufraeumen der Duplikat-Upload-Kopien fehlgeschlagen: {}", e.what());
    }
  }
  const auto interval = std::chrono::seconds(std::max(1, settings.QUEUE_POLL_INTERVAL));
  PeriodicLoop loop;
  loop.name = "Queue-Worker";
  loop.period = interval;
  loop.error_wait = interval;
  loop.round = [&w] { return worker_round(w); };
  // The idle wait ends early when a job arrives or the queue is resumed.
  auto* control = &w.control;
  loop.wait = [control](Clock::Duration d) { return control->wait_idle(d); };
  loop.on_error = [](const std::exception& e) {
    logger()->error("Unerwarteter Fehler im Queue-Worker: {}: {}", exception_type_name(e), e.what());
  };
  error = nullptr;
  try {
    co_await run_periodic(w.rt.clock(), std::move(loop));
  } catch (...) {
    error = std::current_exception();
  }
  logger()->info("Queue-Worker wird beendet");
  if (error && !is_cancellation(error)) std::rethrow_exception(error);
}

}  // namespace ordvena::queue
