#include "queue/worker.hpp"

#include <SQLiteCpp/Statement.h>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "ai/ollama_client.hpp"
#include "analysis/analysis_slot.hpp"
#include "analysis/analyzer.hpp"
#include "archive/filing.hpp"
#include "archive/relocation.hpp"
#include "archive/scopes.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "http/app.hpp"
#include "intake/queue_control.hpp"
#include "intake/upload.hpp"
#include "notifications/notifications.hpp"
#include "processing/ocr.hpp"
#include "processing/thumbnails.hpp"
#include "review/correction_learning.hpp"
#include "split/lifecycle.hpp"

namespace ordvena::queue {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("ordvena"); }

std::string now_db(http::App& app) { return UtcTime::from(app.clock().now()).to_db(); }

// True when the calling coroutine has been cancelled (shutdown): such an ending is never booked as a
// failure of the job.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::optional<db::ProcessingJob> load_job(db::Session& s, const std::string& id) {
  auto q = s.statement("SELECT * FROM processing_jobs WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return db::read_processing_job(q);
}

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

// ---- the split stage ----
// Batch scans are examined page by page before the analysis. Until a job asks for it and the
// examination can run, the stage lets every job through as one document.

enum class StageDecision { SKIP, AWAITING, PAUSED };

struct StageResult {
  StageDecision decision = StageDecision::SKIP;
  std::optional<std::vector<processing::PageText>> pages;
};

StageResult maybe_detect(db::ProcessingJob& /*job*/, const config::Settings& /*settings*/, db::Session& /*s*/,
                         const std::function<bool()>& /*should_pause*/) {
  return {};
}

// The page texts stored in the job (one entry per page: page, text, confidence, source).
std::optional<std::vector<processing::PageText>> load_page_ocr(const db::ProcessingJob& job) {
  if (!job.page_ocr || job.page_ocr->empty()) return std::nullopt;
  Json entries = Json::parse(*job.page_ocr, nullptr, false);
  if (!entries.is_array() || entries.empty()) return std::nullopt;
  std::vector<processing::PageText> pages;
  for (const auto& e : entries) {
    if (!e.is_object() || !e.contains("page") || !e["page"].is_number_integer()) return std::nullopt;
    processing::PageText p;
    p.page_number = e["page"].get<int>();
    if (e.contains("text") && e["text"].is_string()) p.text = e["text"].get<std::string>();
    if (e.contains("confidence") && e["confidence"].is_number()) p.confidence = e["confidence"].get<double>();
    pages.push_back(std::move(p));
  }
  return pages;
}

// Page texts that may replace OCR: a part's own (stored only when complete), or those of a batch that
// was kept whole, when they cover every page of it.
std::optional<std::vector<processing::PageText>> reusable_page_ocr(const db::ProcessingJob& job, db::Session& s) {
  if (job.split_role == db::SplitRole::PART) return load_page_ocr(job);
  if (job.split_role != db::SplitRole::SOURCE || !job.split_batch_id) return std::nullopt;
  auto q = s.statement("SELECT page_count FROM split_batches WHERE id = ? AND status = 'KEPT_WHOLE'");
  q.bind(1, *job.split_batch_id);
  if (!q.executeStep()) return std::nullopt;
  const int page_count = q.getColumn(0).getInt();
  auto pages = load_page_ocr(job);
  if (!pages || static_cast<int>(pages->size()) != page_count) return std::nullopt;
  return pages;
}

// ---- vectors ----
// The semantic index is wired in here; without it the archived document is only in the full-text
// index.

void vectorize_document(const db::Document& /*document*/, const config::Settings& /*settings*/) {}

void delete_original_vectors(const std::string& /*original_id*/, const config::Settings& /*settings*/) {}

// ---- one job ----

// The OCR result as the analysis takes it; the result itself travels along unchanged.
analysis::DocumentText document_text(processing::OcrResult result) {
  analysis::DocumentText text;
  text.full_text = result.full_text;
  text.average_confidence = result.average_confidence;
  text.page_count = result.page_count;
  text.ocr_result = std::move(result);
  return text;
}

asio::awaitable<std::optional<analysis::DocumentText>> ocr_file(asio::thread_pool* pool,
                                                                const config::Settings* settings, fs::path path,
                                                                std::string file_type) {
  auto result = co_await offload(*pool, [&] { return processing::extract_text(path, file_type, *settings); });
  if (!result) co_return std::nullopt;
  co_return document_text(std::move(*result));
}

std::vector<analysis::FilingScopeInfo> scope_infos(const std::vector<archive::ScopeRecord>& scopes) {
  std::vector<analysis::FilingScopeInfo> out;
  out.reserve(scopes.size());
  for (const auto& s : scopes) out.push_back({s.id, s.name, s.slug, s.keywords, s.is_default});
  return out;
}

struct Preparation {
  std::vector<archive::ScopeRecord> scopes;
  std::optional<split::PartContext> part;
  std::optional<std::string> forced_scope_id;
  std::optional<std::vector<processing::PageText>> pages;
};

struct Finish {
  db::Document document;
  db::JobStatus status = db::JobStatus::COMPLETED;
  std::optional<std::string> retired_original;
  std::vector<archive::ExportRequest> exports;
};

// Runs the job (which the caller has claimed) and returns its final status. Throws
// NonRetryableJobError for outcomes a retry would repeat, anything else for ordinary failures.
asio::awaitable<db::JobStatus> run_job(http::App& app, db::Session& s, db::ProcessingJob& job) {
  auto& pool = app.pool();
  const auto& settings = app.settings();

  // 1. The working file.
  const bool exists = co_await offload(pool, [&] {
    std::error_code ec;
    return fs::is_regular_file(job.file_path, ec);
  });
  if (!exists) throw FileNotFoundError("Datei nicht gefunden: " + job.file_path);

  // 2.-4. Hash and duplicates (an archived document, another batch of the same file).
  auto duplicate = co_await offload(pool, [&]() -> std::optional<NonRetryableJobError> {
    const std::string hash = archive::file_sha256(job.file_path);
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

  // 5. Split stage; a parked or paused batch ends the run here (the stage has committed).
  auto* control = &app.service<intake::QueueControl>();
  auto stage = co_await offload(
      pool, [&] { return maybe_detect(job, settings, s, [control] { return control->is_queue_paused(); }); });
  if (stage.decision == StageDecision::AWAITING) co_return db::JobStatus::AWAITING_SPLIT;
  if (stage.decision == StageDecision::PAUSED) co_return db::JobStatus::PENDING;

  // 6.-9. The file path as the stage left it, page texts, scopes, part context, forced scope.
  auto prep = co_await offload(pool, [&] {
    Preparation p;
    p.pages = stage.pages ? std::move(stage.pages) : reusable_page_ocr(job, s);
    p.scopes = archive::scopes_for_analysis(s);
    p.part = split::part_context(s, job, review::manual_tag_names);
    if (job.email_account_id) {
      auto q = s.statement("SELECT filing_scope_id FROM email_accounts WHERE id = ?");
      q.bind(1, static_cast<std::int64_t>(*job.email_account_id));
      if (q.executeStep() && !q.getColumn(0).isNull()) p.forced_scope_id = q.getColumn(0).getString();
    }
    if (!p.forced_scope_id && p.part) p.forced_scope_id = p.part->forced_scope_id;
    s.commit();
    return p;
  });
  const fs::path path = job.file_path;

  // 10.-11. Thumbnail, heartbeat.
  auto thumbnail = co_await offload(pool, [&] {
    auto t = processing::generate_thumbnail(path, job.file_type, job.id, settings);
    heartbeat(s, job.id, now_db(app));
    return t;
  });

  // 12. Analysis (OCR inside, under the analysis slot).
  analysis::AnalysisRequest request;
  request.file_path = path;
  request.file_type = job.file_type;
  request.filing_scopes = scope_infos(prep.scopes);
  request.session = &s;
  request.pool = &pool;
  request.pre_ocr_text = job.ocr_text;
  if (prep.pages) {
    auto pages = *prep.pages;
    request.pre_ocr_pages = [pages]() -> std::optional<analysis::DocumentText> {
      int page_count = 0;
      for (const auto& p : pages) page_count = std::max(page_count, p.page_number);
      auto r = processing::ocr_result_from_pages(pages, page_count);
      if (!r) return std::nullopt;
      return document_text(std::move(*r));
    };
  }
  auto* pool_ptr = &pool;
  const auto* settings_ptr = &settings;
  request.run_ocr = [pool_ptr, settings_ptr](const fs::path& p, const std::string& type) {
    return ocr_file(pool_ptr, settings_ptr, p, type);
  };
  auto outcome = co_await analysis::analyze_document(
      app.service<ai::OllamaClient>(), app.service<analysis::AnalysisSlot>(), settings, std::move(request));

  // 13.-15. Heartbeat, corrections, source policy, results into the job.
  co_await offload(pool, [&] {
    heartbeat(s, job.id, now_db(app));
    (void)review::apply_auto_corrections(s, outcome.result);
    s.commit();
  });
  analysis::apply_source_review_policy(outcome.result, db::to_db(job.source));
  if (outcome.ocr) {
    job.ocr_text = outcome.ocr->full_text;
    job.ocr_confidence = outcome.ocr->average_confidence;
  }
  const Json analysis_dict = outcome.result.to_dict();
  job.analysis_result = analysis_dict.dump();

  // 16.-17. Filing and the finishing transaction; the archive copy goes again when either fails.
  archive::ArchiveRequest filing;
  filing.file_path = path;
  filing.original_filename = job.original_filename;
  filing.stored_filename = job.stored_filename;
  filing.file_type = job.file_type;
  filing.file_size_bytes = job.file_size_bytes;
  if (outcome.ocr) filing.ocr_result = archive::FilingOcr{outcome.ocr->full_text, outcome.ocr->average_confidence};
  filing.analysis_result = archive::FilingAnalysis::from_json(analysis_dict);
  if (thumbnail) filing.thumbnail_path = thumbnail->string();
  filing.filing_scopes = prep.scopes;
  filing.forced_scope_id = prep.forced_scope_id;
  if (prep.part) {
    archive::SplitProvenance provenance;
    provenance.batch_id = prep.part->batch_id;
    provenance.part_index = prep.part->part_index;
    provenance.part_count = prep.part->part_count;
    provenance.source_pages = prep.part->source_pages;
    provenance.source_filename = prep.part->source_filename;
    provenance.inherited_tags = prep.part->inherited_tags;
    filing.split_part = std::move(provenance);
  }
  filing.now = app.clock().now();
  const double confidence = outcome.result.confidence;

  auto finish = co_await offload(pool, [&] {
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
      if (job.ocr_text) {
        u.bind(3, *job.ocr_text);
      } else {
        u.bind(3);
      }
      if (job.ocr_confidence) {
        u.bind(4, *job.ocr_confidence);
      } else {
        u.bind(4);
      }
      u.bind(5, *job.analysis_result);
      u.bind(6, job.id);
      u.exec();
      if (job.split_role == db::SplitRole::PART && job.split_batch_id) {
        f.retired_original = split::on_part_finished(s, *job.split_batch_id, UtcTime::from(app.clock().now()));
      }
      s.commit();
    } catch (...) {
      archive::remove_created_files(created);
      throw;
    }
    return f;
  });
  job.status = finish.status;
  logger()->info("Job {} verarbeitet -> Dokument {} archiviert", job.id, finish.document.id);

  // 19.-22. Best effort after the commit: export copies, vectors, the working file.
  co_await offload(pool, [&] {
    for (const auto& e : finish.exports) (void)archive::export_copy(e, settings);
    try {
      vectorize_document(finish.document, settings);
    } catch (const std::exception& e) {
      logger()->warn("Vektorisierung nach Archivierung fehlgeschlagen fuer {}: {}", finish.document.id, e.what());
    }
    std::error_code ec;
    // The file of an active batch is never removed with a job.
    const auto protected_paths = split::protected_source_paths(s);
    s.commit();
    if (!split::is_protected(path, protected_paths) && fs::exists(path, ec)) {
      fs::remove(path, ec);
      if (ec) logger()->warn("Quelldatei konnte nicht geloescht werden: {}", ec.message());
    }
    intake::prune_empty_split_dir(path, settings);
    if (finish.retired_original) delete_original_vectors(*finish.retired_original, settings);
  });
  co_return finish.status;
}

struct Failure {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> document_id;
  bool counts_attempt = true;
};

// Books a failure in a fresh session (the job's own session may hold half-finished state).
void record_failure(http::App& app, const std::string& job_id, const Failure& failure) {
  const auto& settings = app.settings();
  auto s = app.db().open_session(db::TxMode::Immediate);
  auto job = load_job(s, job_id);
  if (!job) {
    logger()->warn("Job {} nach Fehler nicht mehr in DB auffindbar", job_id);
    return;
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
  if (failure.code) {
    q.bind(4, *failure.code);
  } else {
    q.bind(4);
  }
  if (job->document_id) {
    q.bind(5, *job->document_id);
  } else {
    q.bind(5);
  }
  if (job->processing_started_at) {
    q.bind(6, job->processing_started_at->to_db());
  } else {
    q.bind(6);
  }
  q.bind(7, job_id);
  q.exec();
  // The batch bookkeeping sees the job's final status.
  if (job->status == db::JobStatus::FAILED) {
    retired_original = split::on_job_failed(s, *job, UtcTime::from(app.clock().now()));
  }
  s.commit();
  // The file of an active batch is never removed with a job.
  if (duplicate_copy && !split::is_protected(*duplicate_copy, split::protected_source_paths(s))) {
    (void)intake::remove_job_file(*duplicate_copy, settings);
  }
  s.commit();
  if (retired_original) delete_original_vectors(*retired_original, settings);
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

asio::awaitable<int> purge_duplicate_upload_copies(http::App& app) {
  const auto& settings = app.settings();
  co_return co_await app.db().session(app.pool(), [&settings](db::Session& s) {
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

asio::awaitable<std::optional<std::string>> process_next_job(http::App& app) {
  auto& pool = app.pool();
  app.service<intake::QueueControl>().consume_wakeups();
  std::string job_id;
  const std::string claimed_at = now_db(app);
  const Claim claim = co_await app.db().session(pool, [&](db::Session& s) {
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
  auto session = co_await offload(pool, [&] { return app.db().open_session(db::TxMode::Immediate); });
  auto job = co_await offload(pool, [&] {
    auto j = load_job(session, job_id);
    session.commit();
    return j;
  });
  if (!job) co_return job_id;  // dismissed in between
  logger()->info("Verarbeite Job {}: {}", job->id, job->original_filename);

  std::optional<Failure> failure;
  std::exception_ptr unexpected;
  try {
    const db::JobStatus status = co_await run_job(app, session, *job);
    logger()->info("Job {} abgeschlossen (Status: {})", job->id, db::to_db(status));
  } catch (const NonRetryableJobError& e) {
    failure = Failure{e.what(), e.code(), e.document_id(), false};
  } catch (const std::exception& e) {
    unexpected = std::current_exception();
    failure = Failure{internal_error_message(e), std::nullopt, std::nullopt, true};
  }
  if (!failure) co_return job_id;
  // A shutdown cancels the run: the job stays PROCESSING and is recovered at the next start.
  const bool stopping = co_await cancelled();
  if (unexpected && stopping) std::rethrow_exception(unexpected);
  session.rollback();
  if (unexpected) {
    try {
      std::rethrow_exception(unexpected);
    } catch (const std::exception& e) {
      logger()->error("Job {} fehlgeschlagen: {}: {}", job->id, exception_type_name(e), e.what());
    }
  }
  co_await offload(pool, [&] { record_failure(app, job->id, *failure); });
  co_return job_id;
}

asio::awaitable<void> run_queue_worker(http::App& app) {
  const auto& settings = app.settings();
  auto& control = app.service<intake::QueueControl>();
  const auto interval = std::chrono::seconds(std::max(1, settings.QUEUE_POLL_INTERVAL));
  logger()->info("Queue-Worker gestartet (Poll-Intervall: {}s)", settings.QUEUE_POLL_INTERVAL);
  std::exception_ptr error;
  try {
    (void)co_await purge_duplicate_upload_copies(app);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  const bool stopped_early = co_await cancelled();
  if (error && !stopped_early) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger()->warn("Aufraeumen der Duplikat-Upload-Kopien fehlgeschlagen: {}", e.what());
    }
  }
  for (;;) {
    const bool stop = co_await cancelled();
    if (stop) break;
    error = nullptr;
    try {
      if (control.is_queue_paused()) {
        co_await control.wait_idle(interval);
        continue;
      }
      auto taken = co_await process_next_job(app);
      if (!taken) co_await control.wait_idle(interval);
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    if (!error) continue;
    const bool stopping = co_await cancelled();
    if (stopping) continue;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger()->error("Unerwarteter Fehler im Queue-Worker: {}: {}", exception_type_name(e), e.what());
    }
    co_await control.wait_idle(interval);
  }
  logger()->info("Queue-Worker wird beendet");
}

}  // namespace ordvena::queue
