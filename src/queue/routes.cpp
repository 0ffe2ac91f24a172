/*
 * Registers the HTTP handlers that list, retry and dismiss processing jobs and that pause or
 * resume the queue. Handlers that touch jobs run their SQL in a database session on the thread
 * pool and build the answer afterwards. Retry and dismiss check the job's status and change it
 * inside one immediate transaction, so the worker cannot claim the job between check and write.
 * The handlers keep references to the runtime and the queue control, which must therefore outlive
 * the router.
 */
#include "core/clock.hpp"
#include "queue/routes.hpp"

#include <SQLiteCpp/Statement.h>

#include <filesystem>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "intake/job_views.hpp"
#include "intake/queue_control.hpp"
#include "intake/requeue.hpp"
#include "intake/upload.hpp"
#include "split/lifecycle.hpp"
#include "db/enum_values.hpp"

namespace ordvena::queue {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSplitEditorOnly =
    "Dieser Stapel wird über den Aufteilungs-Editor bearbeitet — eine Wiederholung ist nicht möglich.";
constexpr const char* kRetryOnlyFailed = "Nur fehlgeschlagene Jobs können wiederholt werden";
constexpr const char* kRetryDuplicate =
    "Diese Datei ist bereits archiviert — ein erneuter Versuch ändert nichts. Bitte den Eintrag entfernen.";
constexpr const char* kRetryFileGone = "Die hochgeladene Datei ist nicht mehr vorhanden. Bitte erneut hochladen.";
constexpr const char* kDismissOnlyFailed = "Nur fehlgeschlagene Jobs können entfernt werden";

const std::vector<http::FieldRule>& list_rules() {
  static const std::vector<http::FieldRule> rules{
      http::FieldRule::integer("page").optional(1).range_ge(1),
      http::FieldRule::integer("page_size").optional(20).range_ge(1).range_le(100),
  };
  return rules;
}

// A null message leaves the key out, which is how the status query answers with the flag alone.
Json paused_answer(bool paused, const char* message) {
  Json out = Json::object();
  out["paused"] = paused;
  if (message) out["message"] = message;
  return out;
}

}  // namespace

void register_job_routes(http::Router& router, const Runtime& rt, intake::QueueControl& control) {
  using http::Request;
  using http::Response;
  using Result = boost::asio::awaitable<Response>;

  auto& list = router.get("/api/jobs", [&rt](Request& req) -> Result {
    auto q = http::validate_query(req, list_rules());
    const auto statuses = http::parse_enum_list(req.query("status"), db::stored_values<db::JobStatus>(), "Job-Status");
    const long long page = q["page"].get<long long>();
    const long long page_size = q["page_size"].get<long long>();
    Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
      std::string where;
      // Builds one placeholder per status: two give " WHERE status IN (?, ?)", none leaves the
      // text empty and the list unfiltered. The values themselves are bound, not pasted into the
      // SQL.
      for (std::size_t i = 0; i < statuses.size(); ++i) where += i ? ", ?" : " WHERE status IN (?";
      if (!where.empty()) where += ")";
      // Uses the same filter as the page query but no LIMIT, so total counts the matches across
      // pages.
      auto count = s.statement("SELECT COUNT(*) FROM processing_jobs" + where);
      for (std::size_t i = 0; i < statuses.size(); ++i) count.bind(static_cast<int>(i + 1), statuses[i]);
      const long long total = count.executeStep() ? count.getColumn(0).getInt64() : 0;
      // The id breaks ties between equal creation times; without it, rows could swap places
      // between two requests and show up twice or be skipped.
      auto rows =
          s.statement("SELECT * FROM processing_jobs" + where + " ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?");
      // n outlives the loop because LIMIT and OFFSET follow the status values: with two statuses
      // they are parameters 3 and 4.
      int n = 0;
      for (; n < static_cast<int>(statuses.size()); ++n) rows.bind(n + 1, statuses[static_cast<std::size_t>(n)]);
      rows.bind(n + 1, static_cast<std::int64_t>(page_size));
      // Pages count from 1, so page 3 with 20 per page skips 40 rows.
      rows.bind(n + 2, static_cast<std::int64_t>((page - 1) * page_size));
      std::vector<db::ProcessingJob> jobs;
      while (rows.executeStep()) jobs.push_back(db::read_processing_job(rows));
      Json out = Json::object();
      out["items"] = intake::job_list_items(s, jobs);
      out["total"] = total;
      out["page"] = page;
      out["page_size"] = page_size;
      return out;
    });
    co_return Response::json(body);
  });
  list.doc = {"Verarbeitungsaufträge auflisten", "jobs", nullptr, {"page", "page_size", "status"}};

  auto& status = router.get("/api/jobs/queue-status", [&control](Request&) -> Result {
    co_return Response::json(paused_answer(control.is_queue_paused(), nullptr));
  });
  status.doc = {"Zustand der Verarbeitungswarteschlange", "jobs", nullptr, {}};

  auto& pause = router.post("/api/jobs/pause", [&control](Request&) -> Result {
    control.pause_queue();
    co_return Response::json(paused_answer(true, "Queue pausiert"));
  });
  pause.doc = {"Warteschlange pausieren", "jobs", nullptr, {}};

  auto& resume = router.post("/api/jobs/resume", [&control](Request&) -> Result {
    control.resume_queue();
    co_return Response::json(paused_answer(false, "Queue fortgesetzt"));
  });
  resume.doc = {"Warteschlange fortsetzen", "jobs", nullptr, {}};

  auto& retry = router.post("/api/jobs/{job_id}/retry", [&rt, &control](Request& req) -> Result {
    const std::string id = req.param("job_id");
    co_await rt.db().session(
        rt.pool(),
        [&](db::Session& s) {
          auto job = db::find_processing_job(s, id);
          if (!job) throw not_found(JOB_NOT_FOUND_DETAIL);
          // Tested before the general status check, which would otherwise answer these jobs with
          // the less helpful "only failed jobs" message.
          if (job->status == db::JobStatus::AWAITING_SPLIT || job->status == db::JobStatus::SPLIT) {
            throw conflict(kSplitEditorOnly);
          }
          if (job->status != db::JobStatus::FAILED) throw bad_request(kRetryOnlyFailed);
          // The file's bytes have not changed, so another run would meet the same duplicate check
          // in the worker.
          if (job->error_code && *job->error_code == db::JOB_ERROR_DUPLICATE) throw bad_request(kRetryDuplicate);
          std::error_code ec;
          // With the error_code overload, a path that cannot be examined counts as missing instead
          // of throwing a filesystem error.
          if (!fs::is_regular_file(job->file_path, ec)) throw bad_request(kRetryFileGone);
          intake::requeue_job(s, id);
          s.commit();
        },
        db::TxMode::Immediate);
    logging::get("ordvena")->info("Job {} auf PENDING zurueckgesetzt", id);
    // Wakes the worker after the commit above; woken earlier, it could look for pending jobs, not
    // see this one and go back to its idle wait.
    control.notify();
    Json out = Json::object();
    out["message"] = "Job wird erneut verarbeitet";
    out["job_id"] = id;
    co_return Response::json(out);
  });
  retry.doc = {"Fehlgeschlagenen Job wiederholen", "jobs", nullptr, {}};

  auto& dismiss = router.del("/api/jobs/{job_id}", [&rt](Request& req) -> Result {
    const std::string id = req.param("job_id");
    const auto& settings = rt.settings();
    const UtcTime discarded_at = UtcTime::from(rt.clock().now());
    co_await rt.db().session(
        rt.pool(),
        [&](db::Session& s) {
          auto job = db::find_processing_job(s, id);
          if (!job) throw not_found(JOB_NOT_FOUND_DETAIL);
          // Such a job stands for a whole split batch, so the batch is discarded through the split
          // code rather than by deleting the row here. Without a batch id the job falls through to
          // the status check below and is refused.
          if (job->status == db::JobStatus::AWAITING_SPLIT && job->split_batch_id) {
            auto batch = split::load_batch(s, *job->split_batch_id);
            try {
              // Passes on the version just loaded in this same transaction, or 0 if the batch was
              // not found; a conflict reported by the split code becomes an HTTP conflict answer.
              split::discard(s, *job->split_batch_id, batch ? batch->version : 0, settings, discarded_at);
            } catch (const split::SplitConflictError& e) {
              throw conflict(e.what());
            }
            return;
          }
          // SPLIT jobs pass as well as failed ones, but for them just the row goes: the file
          // handling below applies to failed jobs.
          if (job->status != db::JobStatus::SPLIT && job->status != db::JobStatus::FAILED) {
            throw bad_request(kDismissOnlyFailed);
          }
          const bool failed = job->status == db::JobStatus::FAILED;
          // Read before the delete and the commit, so the set reflects the same transaction in
          // which the job was checked.
          const auto protected_paths = failed ? split::protected_source_paths(s) : std::set<std::string>{};
          auto d = s.statement("DELETE FROM processing_jobs WHERE id = ?");
          d.bind(1, id);
          d.exec();
          // The row goes before the file: if the delete or commit fails, the job still has its
          // file. In the other order, a failure could leave a job pointing at nothing.
          s.commit();
          if (failed) {
            // A failed job may share its file with an active split batch, which still needs it;
            // the file then stays although the job is gone.
            if (!split::is_protected(job->file_path, protected_paths)) {
              (void)intake::remove_job_file(job->file_path, settings);
            }
            logging::get("ordvena")->info("Fehlgeschlagener Job {} entfernt", id);
          }
        },
        db::TxMode::Immediate);
    co_return Response::no_content();
  });
  dismiss.doc = {"Job entfernen", "jobs", nullptr, {}};
}

}  // namespace ordvena::queue
