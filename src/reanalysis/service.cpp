/*
 * Analyses a stored document again and keeps the differences as a change proposal, and applies
 * such proposals later. run_reanalysis is the task entry and wraps create_proposal, which reads
 * the document and scopes in one session, settles which text to use, runs the model and writes the
 * record in another session. The first session has ended before OCR or the model starts, so only
 * the values carried in Loaded are used in between. OCR and the model call are both given the same
 * analysis slot. apply is independent of that path and refreshes the vectors once its own session
 * is over.
 */
#include "reanalysis/service.hpp"

#include <filesystem>
#include <memory>

#include "analysis/analyzer.hpp"
#include "archive/scopes.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "processing/ocr.hpp"
#include "tasks/task_runner.hpp"
#include "vector/document_vectors.hpp"

namespace ordvena::reanalysis {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto log() { return logging::get("ordvena.reanalysis"); }

// Values carried out of the loading session, so that the long steps after it need no open session
// for them.
struct Loaded {
  db::Document doc;
  std::vector<archive::ScopeRecord> scopes;
};

std::vector<analysis::FilingScopeInfo> scope_infos(const std::vector<archive::ScopeRecord>& scopes) {
  std::vector<analysis::FilingScopeInfo> out;
  // Filled by position: the order here has to follow the members of FilingScopeInfo.
  for (const auto& s : scopes) out.push_back({s.id, s.name, s.slug, s.keywords, s.is_default});
  return out;
}

// The text is already there: the analysis never runs OCR of its own here.
asio::awaitable<std::optional<analysis::DocumentText>> no_ocr(const fs::path&, const std::string&) {
  co_return std::nullopt;
}

}  // namespace

bool ReanalysisService::has_visible_proposal(db::Session& s, const db::Document& document) {
  // The namespace qualifier is needed: the plain name would find this member instead of the free
  // function.
  return reanalysis::has_visible_proposal(s, document, rt_.settings(), UtcTime::from(rt_.clock().now()));
}

asio::awaitable<std::optional<Json>> ReanalysisService::run_reanalysis(tasks::TaskContext& ctx,
                                                                      std::string document_id, bool with_ocr) {
  auto out = co_await create_proposal(&ctx, std::move(document_id), with_ocr, std::nullopt);
  Json result = Json::object();
  // Any status other than STATUS_PROPOSED is reported as "no changes"; failures never get here,
  // they leave as exceptions.
  result["message"] = out.status == STATUS_PROPOSED ? PROPOSAL_CREATED_MESSAGE : NO_CHANGES_MESSAGE;
  result["status"] = out.status;
  result["changes"] = out.changes.size();
  result["ocr_note"] = out.ocr_note ? Json(*out.ocr_note) : Json(nullptr);
  co_return result;
}

asio::awaitable<NewAnalysisOutcome> ReanalysisService::create_proposal(tasks::TaskContext* ctx,
                                                                       std::string document_id, bool with_ocr,
                                                                       std::optional<std::string> run_id) {
  const auto& settings = rt_.settings();
  auto& pool = rt_.pool();
  if (ctx) co_await ctx->report_progress(5, std::string("Dokument wird geladen …"));
  auto loaded = co_await rt_.db().session(pool, [&](db::Session& s) -> std::optional<Loaded> {
    auto doc = db::find_active_document(s, document_id);
    if (!doc) return std::nullopt;
    Loaded l{std::move(*doc), {}};
    l.scopes = archive::scopes_for_analysis(s);
    return l;
  });
  // A missing document leaves the session as an empty optional and becomes a task error only here.
  if (!loaded) throw tasks::TaskError(DOCUMENT_GONE_MESSAGE);
  // Refers into `loaded`, which lives in the coroutine frame and so stays valid across every
  // co_await below.
  const db::Document& doc = loaded->doc;

  // The text to analyse: the stored one, or a new recognition unless it is worse than the stored.
  std::string text;
  NewAnalysis input;
  input.document_id = doc.id;
  input.with_ocr = with_ocr;
  input.run_id = run_id;
  if (!with_ocr) {
    if (str::is_blank(doc.ocr_text)) throw tasks::TaskError(NO_OCR_TEXT_MESSAGE);
    text = doc.ocr_text;
  } else {
    const fs::path path = doc.file_path;
    const bool exists = co_await offload(pool, [&] {
      std::error_code ec;
      // The error_code overload turns an inaccessible path into false instead of an exception, so
      // it ends in the same task error as a missing file.
      return fs::is_regular_file(path, ec);
    });
    if (!exists) throw tasks::TaskError(OCR_MISSING_FILE_MESSAGE);
    std::optional<processing::OcrResult> ocr;
    {
      // The inner block gives the lease back before analyze_document is called with the same slot.
      auto lease = co_await slot_.acquire();
      ocr = co_await offload(pool, [&] { return processing::extract_text(path, doc.file_type, settings); });
    }
    const bool has_stored = !str::is_blank(doc.ocr_text);
    // Blank or missing new text is worse in any case. Confidence counts only when there is stored
    // text with a confidence above 0: with 80 stored, a new value is worse below 80 minus
    // OCR_WORSE_MARGIN, while exactly that value is still accepted.
    const bool worse = !ocr || str::is_blank(ocr->full_text) ||
                       (has_stored && doc.ocr_confidence > 0.0 &&
                        ocr->average_confidence < doc.ocr_confidence - OCR_WORSE_MARGIN);
    if (worse) {
      // Without stored text the confidence test cannot have decided, so the new pass gave no text
      // at all.
      if (!has_stored) throw tasks::TaskError(OCR_NO_TEXT_MESSAGE);
      text = doc.ocr_text;
      // ocr_text and ocr_confidence stay unset in this branch; the note alone tells the record
      // that a new pass was made and dropped.
      input.ocr_note = OCR_NOTE_DISCARDED_WORSE;
    } else {
      text = ocr->full_text;
      input.ocr_text = ocr->full_text;
      input.ocr_confidence = ocr->average_confidence;
    }
  }

  if (ctx) co_await ctx->report_progress(15, std::string("Die KI analysiert das Dokument …"));
  // The correction examples are read through a session of the analysis' own.
  auto examples_session = co_await offload(pool, [&] { return std::make_unique<db::Session>(rt_.db().open_session()); });
  analysis::AnalysisRequest request;
  request.file_path = doc.file_path;
  request.file_type = doc.file_type;
  request.filing_scopes = scope_infos(loaded->scopes);
  // A raw pointer: the session stays owned here and must live until analyze_document has finished.
  request.session = examples_session.get();
  request.pool = &pool;
  request.pre_ocr_text = text;
  request.run_ocr = no_ocr;
  auto outcome = co_await analysis::analyze_document(ollama_, slot_, settings, std::move(request));
  // Closing a session is database work too, so it happens on the pool like the opening.
  co_await offload(pool, [&] { examples_session.reset(); });
  // Has to come before the recording, or a failed analysis would be compared with the document as
  // if its values were real.
  if (outcome.result.llm_error) throw llm_error_for(*outcome.result.llm_error, settings.OLLAMA_MODEL);

  if (ctx) co_await ctx->report_progress(85, std::string("Änderungsvorschlag wird erstellt …"));
  input.result = std::move(outcome.result);
  const UtcTime now = UtcTime::from(rt_.clock().now());
  // Immediate: the record reads the document before it writes, and a deferred transaction could not
  // upgrade its read snapshot while another writer commits.
  co_return co_await rt_.db().session(
      pool, [&](db::Session& s) { return record_new_analysis(s, input, settings, now); }, db::TxMode::Immediate);
}

asio::awaitable<ApplyResult> ReanalysisService::apply(std::string document_id,
                                                      std::optional<std::vector<std::string>> fields) {
  const auto& settings = rt_.settings();
  const UtcTime now = UtcTime::from(rt_.clock().now());
  auto result = co_await rt_.db().session(rt_.pool(), [&](db::Session& s) {
    return apply_proposal(s, document_id, settings, fields, now);
  }, db::TxMode::Immediate);
  // Runs after the session has ended and only when at least one field was applied; otherwise the
  // vectors are left alone.
  if (!result.applied.empty()) {
    try {
      co_await vectors_.revectorize(document_id);
    } catch (const std::exception& e) {
      // The proposal is already applied at this point, so a failure is logged and the caller still
      // gets the result.
      log()->warn("Vektoren fuer {} konnten nicht erneuert werden: {}", document_id, e.what());
    }
  }
  co_return result;
}

}  // namespace ordvena::reanalysis
