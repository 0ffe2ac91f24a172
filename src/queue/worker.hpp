#pragma once
// The processing queue worker: the one consumer of processing_jobs. It takes the oldest waiting job,
// runs it through duplicate checks, the split stage, thumbnail, OCR and analysis, archive filing and
// indexing, and records the outcome; plus the recovery of jobs interrupted by a restart and the
// clean-up of working copies left by duplicate jobs.
//
// run_queue_worker, process_next_job and purge_duplicate_upload_copies are coroutines for the event
// loop (blocking steps are offloaded to the worker pool); recover_interrupted_jobs is blocking.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/forward.hpp"
#include "db/models.hpp"

namespace ordvena::queue {

inline constexpr const char* RESTART_RETRY_MESSAGE = "Verarbeitung durch Neustart unterbrochen — wird wiederholt.";
inline constexpr const char* RESTART_FAILED_MESSAGE = "Verarbeitung wurde mehrfach durch einen Neustart abgebrochen.";

// A failure that a retry would repeat: ends the job at once, without counting an attempt.
class NonRetryableJobError : public std::runtime_error {
 public:
  NonRetryableJobError(const std::string& message, std::optional<std::string> code = std::nullopt,
                       std::optional<std::string> document_id = std::nullopt)
      : std::runtime_error(message), code_(std::move(code)), document_id_(std::move(document_id)) {}
  [[nodiscard]] const std::optional<std::string>& code() const noexcept { return code_; }
  [[nodiscard]] const std::optional<std::string>& document_id() const noexcept { return document_id_; }

 private:
  std::optional<std::string> code_;
  std::optional<std::string> document_id_;
};

// The working file of a job is gone (an ordinary, retryable failure).
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the worker works with; the composition root builds the one Worker of the process.
struct Worker {
  const Runtime& rt;
  ai::OllamaClient& ollama;
  analysis::AnalysisSlot& slot;
  intake::QueueControl& control;
  split::SplitStage& split;
  vector::DocumentVectors& vectors;
  // The network-folder service that prepares a network export folder; none: network exports are skipped.
  netshare::NetworkFolders* folders = nullptr;
};

// The endless worker loop; ends (logging "Queue-Worker wird beendet") when cancelled.
boost::asio::awaitable<void> run_queue_worker(const Worker& w);

// One round of the loop without sleeping: claims the oldest waiting job and runs it (failures are
// booked). Returns the job's id, an empty id when another writer changed the job between the look
// and the claim (the loop looks again at once), or none when no job was waiting.
boost::asio::awaitable<std::optional<std::string>> process_next_job(const Worker& w);

// Every job still PROCESSING was interrupted by the restart: back to PENDING, or FAILED once the
// attempts are used up. Commits; returns the number of jobs reset.
int recover_interrupted_jobs(db::Session& s, const config::Settings& settings);

// Removes the working copies of jobs that failed as duplicates (the archived document holds the same
// bytes); the job rows stay. Returns the number of files removed.
boost::asio::awaitable<int> purge_duplicate_upload_copies(const Worker& w);

}  // namespace ordvena::queue
