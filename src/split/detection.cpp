/*
 * Decides whether a queued PDF is a stack of several documents and prepares the proposal for the
 * split editor. maybe_detect filters the job, finds or creates its batch and hands over to
 * run_detection, which runs analyze_page on each page not yet covered by a checkpoint, then scores
 * the transitions. The job row, the batch row and the in-memory job are kept in step, and commits
 * are placed so that no transaction stays open during rendering, OCR or the model call. Jobs that
 * are not split go back to normal processing, with the texts already read where these are
 * complete.
 */
#include "split/detection.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "intake/file_types.hpp"
#include "intake/image_codec.hpp"
#include "intake/image_guard.hpp"
#include "notifications/notifications.hpp"
#include "processing/pdf_text.hpp"
#include "split/batches.hpp"

namespace ordvena::split {

namespace fs = std::filesystem;

namespace {

auto logger() { return logging::get("ordvena.split"); }

bool has_text(std::string_view s) {
  for (char32_t cp : uni::decode(s)) {
    if (!uni::is_space(cp)) return true;
  }
  return false;
}

std::string now_db(const Clock& clock) { return UtcTime::from(clock.now()).to_db(); }

// Pads to at least three digits: 7 gives "007", while 1000 gives "1000", so the file names sort by
// page only up to 999.
std::string three_digits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

// Writes `img` scaled down (never up) to fit max_w x max_h, under a temporary name renamed into place.
void save_scaled(const intake::Image& img, int max_w, int max_h, const fs::path& target, bool jpeg) {
  int w = img.width;
  int h = img.height;
  // The 1.0 keeps small images at their size. A 400 x 600 image with a limit of 200 x 800 gets
  // min(1, 0.5, 1.33) = 0.5 and becomes 200 x 300.
  const double scale = std::min({1.0, static_cast<double>(max_w) / img.width, static_cast<double>(max_h) / img.height});
  if (scale < 1.0) {
    // The lower bound matters for extreme shapes: a 1 x 10000 image limited to 1000 x 4000 has
    // scale 0.4, and its width would round to 0.
    w = std::clamp(static_cast<int>(std::lround(img.width * scale)), 1, max_w);
    h = std::clamp(static_cast<int>(std::lround(img.height * scale)), 1, max_h);
  }
  fs::create_directories(target.parent_path());
  std::random_device rd;
  // The temporary file sits in the target's own directory so that the rename stays within one file
  // system. The random part keeps two writers of the same page from sharing a file.
  const fs::path tmp = target.parent_path() / (target.filename().string() + ".tmp" + std::to_string(rd()) +
                                               (jpeg ? ".jpg" : ".png"));
  try {
    intake::write_image(img, w, h, tmp, jpeg ? intake::EncodedFormat::Jpeg : intake::EncodedFormat::PngSmall);
    fs::rename(tmp, target);
  } catch (...) {
    // The error_code overload does not throw on a file system error, so a failed removal cannot
    // replace the exception being passed on.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// The first margin-strip reading (turned by 270, then by 90 degrees) that holds a print-shop code.
std::optional<std::string> read_margin_code(const intake::Image& ocr_render) {
  for (double angle : {270.0, 90.0}) {
    // Returns the whole strip text, not just the code; extract_features gets it later as the
    // margin text. The second angle is tried only when the first reading has no code.
    std::string text = processing::ocr_rotated_strip(ocr_render, LEFT_STRIP, angle);
    if (parse_margin_code(text)) return text;
  }
  return std::nullopt;
}

// Moves processing_started_at forward, so during detection the column tells when the job last made
// progress, not when it began. The first commit closes whatever the session had open and thereby
// also saves pending writes; do not call this in the middle of changes that belong together.
void heartbeat(db::Session& s, const std::string& job_id, const Clock& clock) {
  s.commit();
  auto q = s.statement("UPDATE processing_jobs SET processing_started_at = ?, " +
                       std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  q.bind(1, now_db(clock));
  q.bind(2, job_id);
  q.exec();
  s.commit();
}

std::string records_json(const std::vector<PageRecord>& records) {
  // Page features come from OCR and PDF text, which may hold broken UTF-8. With the replace
  // handler such bytes become replacement characters; the default handler would throw and end the
  // detection.
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(r);
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string proposal_json(const Proposal& proposal) {
  return Json(proposal).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Back to the queue after a pause: the next claim resumes at the last checkpoint.
void release_job(db::Session& s, db::ProcessingJob& job, const std::string& page_ocr) {
  // Does not commit; the caller has to. The stored texts must be the ones of the checkpoint just
  // written, because the resume needs both page lists to reach pages_done.
  auto q = s.statement("UPDATE processing_jobs SET status = 'PENDING', processing_started_at = NULL, page_ocr = ?, " +
                       std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  q.bind(1, page_ocr);
  q.bind(2, job.id);
  q.exec();
  job.status = db::JobStatus::PENDING;
  job.processing_started_at.reset();
  job.page_ocr = page_ocr;
}

// Gives up on splitting: the job goes on as one document (split mode OFF), optionally with a system
// notification. A split requested for an archived document cannot give up. Commits.
void give_up(db::Session& s, db::ProcessingJob& job, const std::optional<std::string>& message,
             const std::string& title = GIVE_UP_TITLE) {
  // The commit before the throw keeps what the caller has already written, such as the FAILED
  // state of the batch set by maybe_detect.
  if (job.source == db::JobSource::SPLIT_REQUEST) {
    s.commit();
    throw SplitNotPossibleError(std::string(CANNOT_SPLIT) + ".");
  }
  auto q = s.statement("UPDATE processing_jobs SET split_mode = 'OFF', " + std::string(db::SET_UPDATED_AT_NOW) +
                       " WHERE id = ?");
  q.bind(1, job.id);
  q.exec();
  job.split_mode = db::SplitMode::OFF;
  // Written in the same transaction as the mode change, so that the notice and the switch to OFF
  // are stored together.
  if (message) notifications::notify_system(s, title, *message);
  s.commit();
}

std::string cannot_split_message(const std::string& filename) {
  return "„" + filename + "“: " + CANNOT_SPLIT + ".";
}

// page_count counts every entry, while pages holds only those with visible text. With three
// entries and an empty second one, the result has pages 1 and 3 and a page_count of 3.
PreReadPages pre_read(const std::vector<PageTextEntry>& entries) {
  PreReadPages out;
  out.page_count = static_cast<int>(entries.size());
  for (const auto& e : entries) {
    if (has_text(e.text)) out.pages.push_back({e.page, e.text, e.confidence});
  }
  return out;
}

}  // namespace

std::string thumbnail_name(int page_number) { return "p" + three_digits(page_number) + ".png"; }
std::string preview_name(int page_number) { return "v" + three_digits(page_number) + ".jpg"; }

// Measures the page on a small render, picks its text from the PDF layer or OCR, writes the
// preview and derives the features last. The order keeps memory low: the small render is gone
// before the large one is made, and the OCR render is reused for the preview.
AnalyzedPage analyze_page(const fs::path& pdf, int page_number, const PageGeom& geom,
                          const std::optional<std::string>& digital_text, const fs::path& thumbnail_dir,
                          const config::Settings& settings, bool ocr_allowed) {
  AnalyzedPage out;
  PageRecord& rec = out.record;
  rec.n = page_number;
  rec.w = geom.w;
  rec.h = geom.h;
  rec.rot = geom.rot;
  // Declared outside the block because the margin reading further down needs it after the small
  // render has been freed.
  double strip_ink = 0.0;
  {
    // The 50-dpi render lives only for the measurement and the grid thumbnail.
    const intake::Image small = render_page(pdf, page_number, geom, THUMBNAIL_DPI, std::nullopt, true);
    const InkStats ink = page_ink_stats(small);
    rec.ink = ink.ink;
    rec.top_ink = ink.top_ink;
    strip_ink = left_strip_ink(small);
    rec.blank = rec.ink < settings.SPLIT_BLANK_INK;
    // Guards against a setting of 0 or less. The height limit of four times the width leaves long,
    // narrow pages legible.
    const int width = std::max(1, settings.SPLIT_THUMBNAIL_WIDTH);
    try {
      save_scaled(small, width, width * 4, thumbnail_dir / thumbnail_name(page_number), false);
    } catch (const std::exception& e) {
      throw PdfSplitError("Seite " + std::to_string(page_number) + " kann nicht gerendert werden: " + e.what());
    }
  }

  const std::string digital = processing::trim_text(digital_text.value_or(""));
  const std::size_t digital_len = uni::length(digital);
  std::string text;
  double confidence = 0.0;
  std::string source;
  std::optional<std::string> margin_text;
  std::optional<intake::Image> ocr_render;
  // A long enough text layer wins at once and costs no OCR, even when the page measures as blank.
  if (digital_len >= processing::MIN_DIGITAL_PAGE_CHARS) {
    text = digital;
    confidence = 1.0;
    source = SOURCE_DIGITAL;
  } else if (rec.blank) {
    // A blank page is not sent to OCR. A short text layer, if there is one, is still kept with
    // full confidence, although the source says none.
    text = digital;
    confidence = digital.empty() ? 0.0 : 1.0;
    source = SOURCE_NONE;
  } else if (!ocr_allowed) {
    // Text and confidence stay empty. The mark itself is important: run_detection finds the start
    // of the unread pages by it on a resume, and load_page_ocr refuses a text list that contains
    // it.
    source = SOURCE_SKIPPED;
  } else {
    ocr_render = processing::render_pdf_page_for_ocr(pdf, page_number);
    std::optional<processing::PageText> read;
    if (ocr_render) {
      read = processing::ocr_page_image(*ocr_render, page_number, processing::ocr_options(settings).languages,
                                        LEFT_STRIP);
    }
    // OCR has to yield more characters than the short layer to replace it. A layer of 12
    // characters loses to a reading of 300; at equal length the layer stays.
    if (read && uni::length(read->text) > digital_len) {
      text = read->text;
      confidence = read->confidence;
      source = SOURCE_OCR;
    } else if (!digital.empty()) {
      text = digital;
      confidence = 1.0;
      source = SOURCE_DIGITAL;
    } else {
      // Neither OCR nor the layer gave a longer text, yet the page counts as read. That differs
      // from a skipped page, so the stored texts remain usable for the analysis.
      source = SOURCE_OCR;
    }
    // The margin reading can cost two more OCR passes, so it runs only when the strip has enough
    // ink to hold print.
    if (ocr_render && strip_ink >= MARGIN_MIN_INK) margin_text = read_margin_code(*ocr_render);
  }

  // The large preview: from the OCR render when there is one, else its own render.
  {
    // Moving the OCR render avoids a second large image in memory. Pages without OCR, and pages
    // whose OCR render failed, are rendered here instead.
    const intake::Image preview = ocr_render ? std::move(*ocr_render)
                                             : render_page(pdf, page_number, geom, PREVIEW_DPI,
                                                           PREVIEW_RENDER_LONGEST, true);
    // A moved-from optional still holds a value, so it is emptied explicitly.
    ocr_render.reset();
    try {
      save_scaled(preview, PREVIEW_WIDTH, PREVIEW_HEIGHT, thumbnail_dir / preview_name(page_number), true);
    } catch (const std::exception& e) {
      throw PdfSplitError("Seite " + std::to_string(page_number) + " kann nicht gerendert werden: " + e.what());
    }
  }

  rec.source = source;
  // The record keeps three decimals and the text entry below four: 0.91234 is stored as 0.912 and
  // 0.9123.
  rec.conf = round_to(confidence, 3);
  if (source != SOURCE_SKIPPED) {
    // Skipped pages keep the default features, as there is no text to take them from. This must
    // come before the text is moved into the entry below.
    rec.sig = extract_features(text, margin_text ? std::optional<std::string_view>(*margin_text) : std::nullopt);
  }
  out.text = PageTextEntry{page_number, std::move(text), round_to(confidence, 4), source, std::nullopt};
  return out;
}

// Boundaries with another decision are not counted. run_detection treats a result of (0, 0) for an
// AUTO job as a single document.
std::pair<int, int> proposal_counts(const Proposal& proposal) {
  int cuts = 0, uncertain = 0;
  for (const auto& b : proposal.boundaries) {
    if (b.decision == DECISION_CUT) ++cuts;
    else if (b.decision == DECISION_UNCERTAIN) ++uncertain;
  }
  return {cuts, uncertain};
}

std::optional<PreReadPages> load_page_ocr(const db::ProcessingJob& job) {
  if (!job.page_ocr || job.page_ocr->empty()) return std::nullopt;
  auto entries = parse_page_ocr(*job.page_ocr);
  if (!entries) {
    logger()->warn("page_ocr von Job {} nicht lesbar — normale OCR", job.id);
    return std::nullopt;
  }
  if (entries->empty()) return std::nullopt;
  for (const auto& e : *entries) {
    // One skipped page rejects the whole list; these texts stand in for OCR, and that page would
    // otherwise be lost without notice.
    if (e.source == SOURCE_SKIPPED) return std::nullopt;
  }
  return pre_read(*entries);
}

// A SOURCE job qualifies only once its batch was kept whole, so texts of a batch still in
// detection or waiting for the editor are not used.
std::optional<PreReadPages> reusable_page_ocr(const db::ProcessingJob& job, db::Session& s) {
  if (job.split_role == db::SplitRole::PART) return load_page_ocr(job);
  if (job.split_role != db::SplitRole::SOURCE || !job.split_batch_id) return std::nullopt;
  auto batch = get_batch(s, *job.split_batch_id);
  if (!batch || batch->status != db::SplitBatchStatus::KEPT_WHOLE) return std::nullopt;
  auto pages = load_page_ocr(job);
  // Guards against a partial checkpoint: texts for 10 pages of a 12-page batch are refused.
  if (!pages || pages->page_count != batch->page_count) return std::nullopt;
  return pages;
}

namespace {

// AUTO job without any cut or uncertain transition: the job leaves the batch and goes on as one
// document; the batch row goes while it is still being examined. Commits.
SplitDecision single_document(db::ProcessingJob& job, const SplitBatch& batch, db::Session& s,
                              const DetectionContext& ctx, const std::vector<PageTextEntry>& entries,
                              std::optional<int> partial_from) {
  s.commit();
  // The job lets go of the batch before the row is deleted, so its reference does not point at a
  // missing batch in between. The stored page texts are cleared too; the decision carries them on
  // instead.
  auto detach = s.statement(
      "UPDATE processing_jobs SET split_batch_id = NULL, split_role = NULL, split_mode = 'OFF', page_ocr = NULL, " +
      std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  detach.bind(1, job.id);
  detach.exec();
  // The status condition leaves a batch alone that has moved on from DETECTING meanwhile.
  auto del = s.statement("DELETE FROM split_batches WHERE id = ? AND status = 'DETECTING'");
  del.bind(1, batch.id);
  del.exec();
  if (partial_from) {
    notifications::notify_system(s, PARTIAL_TITLE,
                                 "„" + job.original_filename +
                                     "“: Aufteilung nicht vollständig geprüft – bei Bedarf „Dokument aufteilen“ nutzen.");
  }
  s.commit();
  // The in-memory job changes and the images are removed only after the commit, so a failed
  // transaction leaves both matching the database.
  job.split_batch_id.reset();
  job.split_role.reset();
  job.split_mode = db::SplitMode::OFF;
  job.page_ocr.reset();
  remove_batch_thumbnails(batch.id, ctx.settings);
  logger()->info("Stapel {}: ein einzelnes Dokument ({} Seiten) — normale Verarbeitung", batch.id, entries.size());
  SplitDecision d;
  d.kind = StageDecision::SKIP;
  // With pages left unread the analysis reads the whole document itself.
  if (!partial_from) d.pages = pre_read(entries);
  return d;
}

}  // namespace

// Expects a batch in DETECTING whose page_count is at least 1 and starts at its last checkpoint.
// Ends in one of three ways: PAUSED after a checkpoint, SKIP for a single document, or AWAITING
// with the proposal stored. PdfSplitError is left to maybe_detect, which ends the batch.
SplitDecision run_detection(db::ProcessingJob& job, const SplitBatch& batch, db::Session& s,
                            const DetectionContext& ctx, const std::function<bool()>& should_pause) {
  const Clock& clock = ctx.clock;
  const auto start = clock.monotonic();
  const auto& settings = ctx.settings;
  const fs::path pdf = batch.file_path;

  // 1. Resume from the last checkpoint when both lists reach it.
  int pages_done = std::max(0, batch.pages_done);
  std::vector<PageRecord> records;
  std::vector<PageTextEntry> entries;
  {
    const Json stored = load_pages(batch);
    if (stored.is_array()) {
      for (const auto& j : stored) {
        // Entries beyond pages_done are ignored, so both lists end at the same page.
        if (static_cast<int>(records.size()) >= pages_done) break;
        records.push_back(j.get<PageRecord>());
      }
    }
    if (job.page_ocr) {
      if (auto parsed = parse_page_ocr(*job.page_ocr)) {
        for (auto& e : *parsed) {
          if (static_cast<int>(entries.size()) >= pages_done) break;
          entries.push_back(std::move(e));
        }
      }
    }
    // Both lists are needed from page 1 on for scoring. If pages_done is 10 and only 5 texts can
    // be read, the detection starts over instead of continuing with a gap.
    if (static_cast<int>(records.size()) < pages_done || static_cast<int>(entries.size()) < pages_done) {
      pages_done = 0;
      records.clear();
      entries.clear();
    }
  }

  // 2. Geometry and the digital text layer of every page.
  const auto geometry = pdf_page_geometry(pdf);
  // The loop indexes the geometry by the batch's page count, so a file with fewer pages would be
  // read past the end of the vector.
  if (static_cast<int>(geometry.size()) != batch.page_count) throw PdfSplitError("Seitenzahl hat sich geändert");
  const int count = batch.page_count;
  const auto digital = processing::read_pdf_text_pages(pdf, &clock);

  // 3. The time budget counts the detection time of earlier runs.
  std::optional<int> partial_from;
  // A resumed run inherits the first skipped page, and the pages after it stay without OCR as
  // well.
  for (const auto& r : records) {
    if (r.source == SOURCE_SKIPPED) {
      partial_from = r.n;
      break;
    }
  }
  const std::int64_t prior_ms = batch.detection_ms.value_or(0);
  // With a budget of 600 s and 200000 ms already spent, 400 s remain from now. If earlier runs
  // used up the budget, the deadline has passed and the first remaining page is already skipped.
  const auto deadline = start + std::chrono::seconds(settings.SPLIT_TIME_BUDGET_S) - std::chrono::milliseconds(prior_ms);
  auto elapsed_ms = [&] {
    return prior_ms +
           std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
  };
  const fs::path thumbs = batch_thumbnail_dir(settings, batch.id);

  // 4. Page by page.
  for (int n = pages_done + 1; n <= count; ++n) {
    // Checked between pages only, so a page in progress is finished. Later pages are still
    // rendered and measured, and a sufficient text layer is still used; only OCR stops.
    if (!partial_from && clock.monotonic() >= deadline) {
      partial_from = n;
      logger()->warn("Stapel {}: Zeitbudget erschoepft, ab Seite {} ohne Texterkennung", batch.id, n);
    }
    std::optional<std::string> layer;
    // Without a text layer, or when its list is shorter than the PDF, the page is treated as
    // having no digital text.
    if (digital && static_cast<std::size_t>(n - 1) < digital->size()) layer = (*digital)[static_cast<std::size_t>(n - 1)];
    auto page = analyze_page(pdf, n, geometry[static_cast<std::size_t>(n - 1)], layer, thumbs, settings,
                             !partial_from.has_value());
    records.push_back(std::move(page.record));
    entries.push_back(std::move(page.text));
    heartbeat(s, job.id, clock);

    // Also true for the last page: a 12-page batch is saved after pages 5, 10 and 12. After an
    // interruption, pages read since the last checkpoint are read again.
    if (n % CHECKPOINT_INTERVAL != 0 && n != count) continue;
    const std::string page_ocr = page_ocr_json(entries);
    {
      // One short transaction of its own per checkpoint. The time spent so far is kept with it, so
      // that a pause or a restart does not renew the budget.
      auto b = s.statement("UPDATE split_batches SET pages = ?, pages_done = ?, detection_ms = ?, " +
                           std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      b.bind(1, records_json(records));
      b.bind(2, n);
      b.bind(3, static_cast<std::int64_t>(elapsed_ms()));
      b.bind(4, batch.id);
      b.exec();
      // Belongs to the same transaction as the batch update; a resume requires the records there
      // and the texts here to reach the same page.
      auto j = s.statement("UPDATE processing_jobs SET page_ocr = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                           " WHERE id = ?");
      j.bind(1, page_ocr);
      j.bind(2, job.id);
      j.exec();
      s.commit();
      job.page_ocr = page_ocr;
    }
    // Asked only right after a checkpoint, so a pause loses no page. After the last page it is not
    // asked, and the detection runs through to its result.
    if (n < count && should_pause && should_pause()) {
      logger()->info("Stapel {}: Warteschlange pausiert — Erkennung nach Seite {} angehalten", batch.id, n);
      release_job(s, job, page_ocr);
      s.commit();
      SplitDecision d;
      d.kind = StageDecision::PAUSED;
      d.batch_id = batch.id;
      return d;
    }
  }

  // 5.-6. Scores, then the model's second opinion.
  Proposal proposal = build_proposal(records, partial_from);
  const bool forced = job.split_mode == db::SplitMode::FORCE;
  bool llm_used = false;
  if (load_split_settings(s, settings).use_llm) {
    // Ends the read of the settings, so that no transaction is open while the model call waits.
    s.commit();
    ModelCall call = ctx.model;
    // An empty ModelCall would throw when invoked; this substitute answers with nothing, which is
    // how an unavailable model looks to the pass.
    if (!call) call = [](const std::string&, const Json&) -> std::optional<std::string> { return std::nullopt; };
    // Changes the proposal in place, so the counts below have to be taken afterwards.
    llm_used = llm_refine(proposal, records, entries, call, forced);
    heartbeat(s, job.id, clock);
  }

  // 7.-8. A single document goes on at once.
  const std::int64_t ms = elapsed_ms();
  const auto [cuts, uncertain] = proposal_counts(proposal);
  // A forced job goes to the editor even without any cut, since the split was asked for.
  if (job.split_mode == db::SplitMode::AUTO && cuts == 0 && uncertain == 0) {
    return single_document(job, batch, s, ctx, entries, partial_from);
  }

  // 9. Waiting for the editor.
  const std::string page_ocr = page_ocr_json(entries);
  s.commit();
  // Names DETECTING as the required state, so a batch that was changed elsewhere meanwhile is not
  // overwritten with this proposal.
  transition(s, batch.id, {db::SplitBatchStatus::DETECTING}, db::SplitBatchStatus::PROPOSED, std::nullopt,
             {{"pages", records_json(records)},
              {"pages_done", static_cast<std::int64_t>(count)},
              {"proposal", proposal_json(proposal)},
              {"detector_version", std::string(DETECTOR_VERSION) + (llm_used ? std::string("+") + LLM_VERSION : "")},
              {"llm_used", static_cast<std::int64_t>(llm_used ? 1 : 0)},
              {"detection_ms", ms}});
  auto q = s.statement(
      "UPDATE processing_jobs SET status = 'AWAITING_SPLIT', processing_started_at = NULL, page_ocr = ?, " +
      std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  q.bind(1, page_ocr);
  q.bind(2, job.id);
  q.exec();
  // Two cuts make three documents. Uncertain transitions do not raise the number and are passed as
  // a flag.
  notifications::notify_split_needed(s, job.original_filename, cuts + 1, uncertain > 0);
  s.commit();
  job.status = db::JobStatus::AWAITING_SPLIT;
  job.processing_started_at.reset();
  job.page_ocr = page_ocr;
  logger()->info("Stapel {} erkannt: {} Seiten in {} ms, {} Schnitt(e), {} unsicher — wartet auf die Aufteilung",
                 batch.id, count, ms, cuts, uncertain);
  SplitDecision d;
  d.kind = StageDecision::AWAITING;
  d.batch_id = batch.id;
  return d;
}

// Returning an empty decision means SKIP without page texts: the job goes on as one document and
// is read normally. The checks run from cheap to expensive, and the PDF is opened only when a new
// batch is needed.
SplitDecision maybe_detect(db::ProcessingJob& job, db::Session& s, const DetectionContext& ctx,
                           const std::function<bool()>& should_pause) {
  const auto& settings = ctx.settings;
  // 1. Candidates: PDFs that are not parts, not switched off and carry no text of their own.
  if (!intake::is_pdf_type(job.file_type) || job.split_role == db::SplitRole::PART ||
      job.split_mode == db::SplitMode::OFF || (job.ocr_text && !job.ocr_text->empty())) {
    return {};
  }
  const bool forced = job.split_mode == db::SplitMode::FORCE;

  // 3. The job's batch, read afresh.
  std::optional<SplitBatch> batch;
  if (job.split_batch_id) batch = get_batch(s, *job.split_batch_id);
  // The read ends here: no transaction stays open while pages are rendered and read.
  s.commit();
  // A requested split must already have its batch in DETECTING. Without this check the job would
  // skip detection or get a new batch below.
  if (job.source == db::JobSource::SPLIT_REQUEST && (!batch || batch->status != db::SplitBatchStatus::DETECTING)) {
    throw SplitNotPossibleError(SPLIT_ABORTED_MESSAGE);
  }
  // A batch past detection is not examined a second time.
  if (batch && batch->status != db::SplitBatchStatus::DETECTING) return {};

  // 4. A new batch for an eligible job.
  if (!batch) {
    int min_pages = 0;
    // A forced job ignores both the automatic switch and the minimum page count; the limits of 2
    // pages and SPLIT_MAX_PAGES apply to it as well.
    if (!forced) {
      const auto effective = load_split_settings(s, settings);
      s.commit();
      if (!effective.auto_enabled) return {};
      min_pages = effective.min_pages;
    }
    int pages = 0;
    try {
      pages = page_count(job.file_path);
    } catch (const PdfSplitError& e) {
      logger()->warn("Job {}: Seitenzahl nicht lesbar, keine Aufteilung: {}", job.id, e.what());
      // Only a forced job is switched to OFF and notified here. An automatic one just skips and
      // keeps its mode.
      if (forced) give_up(s, job, cannot_split_message(job.original_filename));
      return {};
    }
    // Leaves the split mode at AUTO. With a minimum of 4, a 3-page job is skipped without any
    // change to its row.
    if (!forced && pages < min_pages) return {};
    // Reached by forced jobs, and by automatic ones when the minimum is below 2. One page has no
    // transition to cut at, so the mode goes to OFF without a notification.
    if (pages < 2) {
      give_up(s, job, std::nullopt);
      return {};
    }
    if (pages > settings.SPLIT_MAX_PAGES) {
      const std::string what = forced ? "Aufteilung" : "automatische Aufteilung";
      give_up(s, job,
              "„" + job.original_filename + "“ hat " + std::to_string(pages) + " Seiten – zu viele für die " + what +
                  " (höchstens " + std::to_string(settings.SPLIT_MAX_PAGES) +
                  "). Die Datei wird als ein Dokument verarbeitet.",
              forced ? GIVE_UP_TITLE : TOO_MANY_PAGES_TITLE);
      return {};
    }
    const std::string id = create_batch(s, job, pages, settings);
    // Read back because run_detection works from the stored row: file path, page count and
    // progress.
    batch = get_batch(s, id);
    s.commit();
    if (!batch) throw PdfSplitError("Stapel " + id + " fehlt nach dem Anlegen");
  }

  // 5. The detection; a document that cannot be read ends the batch.
  try {
    return run_detection(job, *batch, s, ctx, should_pause);
  } catch (const PdfSplitError& e) {
    logger()->warn("Stapel {}: Erkennung fehlgeschlagen: {}", batch->id, e.what());
    // Drops writes left open by the failed run, so that they are not committed along with the
    // failure. Checkpoints already committed stay.
    s.rollback();
    try {
      transition(s, batch->id, {db::SplitBatchStatus::DETECTING}, db::SplitBatchStatus::FAILED, std::nullopt,
                 {{"error_message", std::string(CANNOT_SPLIT)}, {"finished_at", UtcTime::from(ctx.clock.now())}});
    } catch (const SplitConflictError&) {
      // The batch moved on meanwhile; it is left as it is.
    }
    // A split started by hand reports the failure as an exception; the commit first saves the
    // FAILED state.
    if (batch->origin == db::SplitOrigin::MANUAL) {
      s.commit();
      throw SplitNotPossibleError(std::string(CANNOT_SPLIT) + ".");
    }
    // Only a forced job gets a notification; after an automatic check the document goes on
    // silently as a whole.
    give_up(s, job, forced ? std::optional<std::string>(cannot_split_message(job.original_filename)) : std::nullopt);
    remove_batch_thumbnails(batch->id, settings);
    return {};
  }
}

namespace {

// Adapts the free functions to the interface the queue worker holds, and reduces the decision to
// what the worker needs. The context stores settings and clock as references, so both must outlive
// the stage.
class DetectionStage final : public SplitStage {
 public:
  DetectionStage(const config::Settings& settings, const Clock& clock, ModelCall model)
      : ctx_{settings, clock, std::move(model)} {}

  StageResult maybe_detect(db::ProcessingJob& job, db::Session& s, const std::function<bool()>& should_pause) override {
    // The qualification is needed: a plain maybe_detect would find this member function and not
    // the free one.
    auto d = split::maybe_detect(job, s, ctx_, should_pause);
    StageResult r;
    r.decision = d.kind;
    if (d.pages) {
      r.pages = std::move(d.pages->pages);
      r.page_count = d.pages->page_count;
    }
    return r;
  }

 private:
  DetectionContext ctx_;
};

}  // namespace

std::shared_ptr<SplitStage> detection_stage(const config::Settings& settings, const Clock& clock, ModelCall model) {
  return std::make_shared<DetectionStage>(settings, clock, std::move(model));
}

}  // namespace ordvena::split
