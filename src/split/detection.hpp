#pragma once
// The batch-scan detection stage of the queue worker. An eligible multi-page PDF is read page by page
// (one rendered page in memory at a time): ink, thumbnail, preview, page text and features per page,
// checkpoints every 5 pages, then the transition scores and optionally the model's second opinion.
// The job then waits for the split editor, or - when an automatic check finds a single document - goes
// on with the page texts already read. Everything here blocks: run it on a worker thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/forward.hpp"
#include "db/models.hpp"
#include "processing/ocr.hpp"
#include "split/ai_pass.hpp"
#include "split/features.hpp"
#include "split/page_texts.hpp"
#include "split/pdf_pages.hpp"
#include "split/scoring.hpp"
#include "split/split_stage.hpp"

namespace ordvena::split {

struct SplitBatch;

inline constexpr const char* DETECTOR_VERSION = "h1";
inline constexpr int CHECKPOINT_INTERVAL = 5;
inline constexpr double THUMBNAIL_DPI = 50.0;
inline constexpr double PREVIEW_DPI = 100.0;
inline constexpr int PREVIEW_RENDER_LONGEST = 1400;
inline constexpr int PREVIEW_WIDTH = 1000;
inline constexpr int PREVIEW_HEIGHT = 4000;
inline constexpr double MARGIN_MIN_INK = 0.005;
inline constexpr const char* CANNOT_SPLIT = "Datei kann nicht aufgeteilt werden";
inline constexpr const char* GIVE_UP_TITLE = "Aufteilung nicht möglich";
inline constexpr const char* TOO_MANY_PAGES_TITLE = "Zu viele Seiten für die automatische Aufteilung";
inline constexpr const char* PARTIAL_TITLE = "Aufteilung nicht vollständig geprüft";
inline constexpr const char* SPLIT_ABORTED_MESSAGE =
    "Die Aufteilung wurde abgebrochen – bitte am Dokument erneut „Dokument aufteilen“ wählen.";

// Page texts for the analysis instead of a second OCR: the pages with text, and the page count.
struct PreReadPages {
  std::vector<processing::PageText> pages;
  int page_count = 0;
};

struct SplitDecision {
  StageDecision kind = StageDecision::SKIP;
  std::optional<std::string> batch_id;  // AWAITING, PAUSED
  std::optional<PreReadPages> pages;    // SKIP after a single-document check
};

// What the stage needs besides the job and its session.
struct DetectionContext {
  const config::Settings& settings;
  const Clock& clock;
  ModelCall model;  // the AI pass's model call; empty: the pass counts as unavailable
};

// ---- one page ----

struct AnalyzedPage {
  PageRecord record;
  PageTextEntry text;
};

// Renders, measures and reads one page; writes "p{nnn}.png" and "v{nnn}.jpg" into `thumbnail_dir`.
// Throws PdfSplitError when the page cannot be rendered; a failed OCR gives an empty text.
[[nodiscard]] AnalyzedPage analyze_page(const std::filesystem::path& pdf, int page_number, const PageGeom& geom,
                                        const std::optional<std::string>& digital_text,
                                        const std::filesystem::path& thumbnail_dir, const config::Settings& settings,
                                        bool ocr_allowed = true);

// "p001.png" / "v001.jpg".
[[nodiscard]] std::string thumbnail_name(int page_number);
[[nodiscard]] std::string preview_name(int page_number);

// ---- the stage ----

[[nodiscard]] SplitDecision maybe_detect(db::ProcessingJob& job, db::Session& s, const DetectionContext& ctx,
                                         const std::function<bool()>& should_pause = {});
[[nodiscard]] SplitDecision run_detection(db::ProcessingJob& job, const SplitBatch& batch, db::Session& s,
                                          const DetectionContext& ctx, const std::function<bool()>& should_pause = {});

// (cuts, uncertain transitions).
[[nodiscard]] std::pair<int, int> proposal_counts(const Proposal& proposal);

// The page texts stored in the job for the analysis, or nothing (none stored, unreadable, empty, or a
// page left without text recognition).
[[nodiscard]] std::optional<PreReadPages> load_page_ocr(const db::ProcessingJob& job);
// Page texts that may replace OCR: a part job's own, or those of a batch kept whole that cover all
// its pages; otherwise nothing.
[[nodiscard]] std::optional<PreReadPages> reusable_page_ocr(const db::ProcessingJob& job, db::Session& s);

// The stage as the queue worker holds it.
[[nodiscard]] std::shared_ptr<SplitStage> detection_stage(const config::Settings& settings, const Clock& clock,
                                                          ModelCall model);

}  // namespace ordvena::split
