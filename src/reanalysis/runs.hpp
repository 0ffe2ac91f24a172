#pragma once
// Bulk re-analysis runs: a persistent queue of documents in the database (reanalysis_runs with its
// reanalysis_run_items) that one runner inside the process works through, one document at a time,
// whenever the processing queue is idle and not paused and the analysis slot is free. A model server
// that is away makes the run wait with a growing back-off instead of failing the remaining documents.
//
// The blocking functions run in the caller's session on a worker thread; RunRunner's coroutines run
// on the application's event loop and touch their counters only there.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/forward.hpp"
#include "core/json.hpp"
#include "core/utc_time.hpp"
#include "db/models.hpp"

namespace ordvena::reanalysis {

class ReanalysisService;

inline constexpr int SECONDS_PER_DOCUMENT = 45;
inline constexpr int OCR_FACTOR = 2;
inline constexpr std::array<int, 5> WAIT_BACKOFF_S{30, 60, 120, 300, 900};
inline constexpr int IDLE_POLL_S = 5;
inline constexpr int MAX_WAIT_ATTEMPTS = 3;
inline constexpr int RUN_FAILURES_LIMIT = 50;
inline constexpr std::size_t MAX_RUN_DOCUMENTS = 5000;

inline constexpr const char* EMPTY_SELECTION_MESSAGE = "Keine Dokumente zum Neu-Analysieren.";
inline constexpr const char* RUN_CONFLICT_MESSAGE = "Es läuft bereits eine Neu-Analyse.";
inline constexpr const char* RUN_NOT_FOUND_MESSAGE = "Diesen Neu-Analyse-Lauf gibt es nicht.";
inline constexpr const char* RUN_FINISHED_MESSAGE = "Der Neu-Analyse-Lauf ist bereits beendet.";
inline constexpr const char* REVIEWED_MEANWHILE_MESSAGE = "Das Dokument wurde inzwischen freigegeben.";
inline constexpr const char* NO_RUN_YET_MESSAGE = "Es gibt noch keinen Neu-Analyse-Lauf.";
inline constexpr const char* SELECTION_RULE_MESSAGE =
    "Entweder Dokumente auswählen oder „nicht mit aktuellem Modell“ wählen.";

struct Run {
  std::string id;
  db::RunStatus status = db::RunStatus::RUNNING;
  std::string model;
  bool with_ocr = false;
  int total = 0;
  UtcTime created_at;
  std::optional<UtcTime> finished_at;
  std::optional<std::string> last_error;
};

struct RunPreview {
  int eligible = 0;
  int reviewed_excluded = 0;
  int no_text_excluded = 0;
  int deleted_or_missing = 0;
  int estimate_seconds = 0;
  std::string model;
  std::vector<std::string> selected;  // in processing order

  [[nodiscard]] Json to_json() const;
};

// The selection of a run request; `document_ids` xor `outdated`.
[[nodiscard]] RunPreview preview_run(db::Session& s, const config::Settings& settings,
                                     const std::optional<std::vector<std::string>>& document_ids, bool outdated,
                                     bool with_ocr);

// Another run is active: 409 {"detail": RUN_CONFLICT_MESSAGE, "run": its summary}.
class RunConflict : public ApiError {
public:
  explicit RunConflict(Json summary) : ApiError(409, std::string(RUN_CONFLICT_MESSAGE), Json{{"run", std::move(summary)}}) {}
};

// Creates the run with its items and commits. Throws RunConflict, or ApiError 422
// EMPTY_SELECTION_MESSAGE when nothing is selected.
[[nodiscard]] Run start_run(db::Session& s, const config::Settings& settings,
                            const std::optional<std::vector<std::string>>& document_ids, bool outdated, bool with_ocr,
                            UtcTime now);

// At start: every PROCESSING item goes back to PENDING. Commits; returns the number.
int recover_reanalysis_runs(db::Session& s);

[[nodiscard]] std::optional<Run> find_run(db::Session& s, const std::string& run_id);
// The active run, else the most recently created one.
[[nodiscard]] std::optional<Run> current_run(db::Session& s);
[[nodiscard]] Json run_summary(db::Session& s, const Run& run);

// pause / resume / cancel. Throws ApiError 404 RUN_NOT_FOUND_MESSAGE, 409 RUN_FINISHED_MESSAGE, 422 for
// an unknown action. Does not commit.
Run set_run_status(db::Session& s, const std::string& run_id, const std::string& action, UtcTime now);

// The one runner of the process.
class RunRunner {
public:
  RunRunner(const Runtime& rt, ReanalysisService& service, intake::QueueControl& control,
            analysis::AnalysisSlot& slot)
      : rt_(rt), service_(service), control_(control), slot_(slot) {}

  // One step: claims, analyses and records the next item (and waits after a model failure). Returns
  // whether work was done.
  boost::asio::awaitable<bool> process_next_item();
  // The endless loop: one step after another, IDLE_POLL_S seconds of sleep when there was nothing to do.
  boost::asio::awaitable<void> run();
  // A new run starts with a fresh back-off and fresh wait counts.
  void reset_counters();

  [[nodiscard]] int backoff_count() const noexcept { return backoff_; }

private:
  struct Outcome;
  boost::asio::awaitable<Outcome> analyse_item(const Run& run, std::int64_t item_id, std::string document_id);
  boost::asio::awaitable<void> wait_for_ai(std::string run_id, int seconds);
  boost::asio::awaitable<std::optional<std::chrono::steady_clock::duration>> round();

  const Runtime& rt_;
  ReanalysisService& service_;
  intake::QueueControl& control_;
  analysis::AnalysisSlot& slot_;
  int backoff_ = 0;                          // consecutive model waits since the last success
  std::map<std::int64_t, int> wait_counts_;  // per item: waits for a capped kind
};

}  // namespace ordvena::reanalysis
