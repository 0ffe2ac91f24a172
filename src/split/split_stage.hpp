#pragma once
// The batch-scan stage of the queue worker: examines an eligible multi-page PDF page by page and either
// parks the job for the split editor or hands the page texts it read on to the analysis.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "db/models.hpp"
#include "processing/ocr.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::split {

// A split requested for an archived document cannot be carried out: the worker fails the job at once,
// without retry, with this text.
class SplitNotPossibleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class StageDecision { SKIP, AWAITING, PAUSED };

struct StageResult {
  StageDecision decision = StageDecision::SKIP;
  // Page texts read during the examination, reused by the analysis instead of a second OCR.
  std::optional<std::vector<processing::PageText>> pages;
  int page_count = 0;  // pages of the document when `pages` is set
};

class SplitStage {
 public:
  virtual ~SplitStage() = default;
  // Blocking, on a worker thread, in the job's session (commits what it writes). `should_pause` is
  // asked at every checkpoint; a paused examination answers PAUSED and resumes on the next claim.
  virtual StageResult maybe_detect(db::ProcessingJob& job, db::Session& s, const std::function<bool()>& should_pause) = 0;
};

}  // namespace ordvena::split
