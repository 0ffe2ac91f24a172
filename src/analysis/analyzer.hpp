#pragma once
// Document analysis: one document's text becomes an AnalysisResult (metadata plus review questions).
// Nothing the model server does can fail a document: an empty text, an unreachable or broken model
// and unreadable answers all end in a result that puts the document into review with at least one
// question. Only faults outside the model server (a missing step template or OCR-block template, an
// error of the caller's OCR function) reach the caller; OllamaError never does.
//
// Pipeline of analyze_document, inside the analysis slot:
//   text (pre-set text, pre-read pages or the caller's OCR) -> shortened to 4000 characters ->
//   delimiter sanitizer -> correction examples -> one combined model call -> (only when that answer
//   is unreadable) four sequential step calls -> optional verifier -> at least one question.
//
// analyze_document, analyze_text and verify_result are coroutines for the event loop; model calls
// are awaited, the OCR function is the caller's (it offloads its blocking work itself), and the
// correction examples are read on `pool` when one is given. The other functions are plain: the
// prompt builders read small template files (blocking, fine on any thread), load_correction_examples
// runs SQL on the given session (blocking: call it on a worker thread).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm_service.hpp"
#include "analysis/result.hpp"
#include "analysis/slot.hpp"

namespace boost::asio {
class thread_pool;
}
namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::analysis {

inline constexpr std::size_t MODEL_TEXT_LIMIT = 4000;
inline constexpr std::size_t MODEL_TEXT_HEAD = 2000;
inline constexpr std::size_t MODEL_TEXT_TAIL = 2000;
inline constexpr std::string_view SHORTENED_MARKER = "[...Text gekuerzt...]";
inline constexpr std::size_t MAX_CORRECTION_EXAMPLES = 8;
inline constexpr std::size_t VERIFIER_EXCERPT_CHARS = 1500;
inline constexpr std::size_t MAX_VERIFIER_ISSUES = 5;

inline constexpr const char* COMBINED_TEMPLATE = "analyze_document.txt";
inline constexpr const char* OCR_BLOCK_TEMPLATE = "document_ocr_block.txt";

// A filing scope as offered to the model; only name and keywords reach the prompt.
struct FilingScopeInfo {
  std::string id;
  std::string name;
  std::string slug;
  std::vector<std::string> keywords;
  bool is_default = false;
};

// One learned correction (a row of correction_mappings).
struct CorrectionExample {
  std::string field;
  std::string original_value;
  std::string corrected_value;
  long long occurrence_count = 0;
};

// Runs OCR on the stored file (path, file type); nothing when no text could be obtained.
using OcrFunction =
    std::function<boost::asio::awaitable<std::optional<DocumentText>>(const std::filesystem::path&, const std::string&)>;

struct AnalysisRequest {
  std::filesystem::path file_path;
  std::string file_type;
  std::vector<FilingScopeInfo> filing_scopes;
  // Read only, for the correction examples; without it no examples are used. The session must not be
  // used by anyone else while the analysis runs. A read transaction begun here is ended right after
  // the read, so that no lock is held during the model calls.
  db::Session* session = nullptr;
  // Worker pool for the read of the correction examples; without it the (short) read runs in place.
  boost::asio::thread_pool* pool = nullptr;
  // A text known beforehand (an e-mail body): when non-blank, OCR is skipped and the text counts
  // with confidence 1.0 and no pages.
  std::optional<std::string> pre_ocr_text;
  // Page texts read earlier by the split detection: builds the OCR result from them (the OCR
  // module's ocr_result_from_pages); OCR is skipped.
  std::function<std::optional<DocumentText>()> pre_ocr_pages;
  // OCR of the file, used when neither of the two above gives the text.
  OcrFunction run_ocr;
};

struct AnalysisOutcome {
  std::optional<DocumentText> ocr;  // the OCR result, or nothing when none could be obtained
  AnalysisResult result;
};

// ---- plain building blocks ----

// At most 4000 characters (code points): the first 2000 (cut back to the last blank or line break
// when that lies at 1000 or later), the marker on a line of its own, and the last 2000 (starting after
// their first blank or line break when that lies within the first 1001). Shorter texts unchanged.
[[nodiscard]] std::string shorten_for_model(std::string_view text);

// {filing_scopes}: "Keine Ablagebereiche konfiguriert." or the list of scope names and keywords.
[[nodiscard]] std::string filing_scopes_text(const std::vector<FilingScopeInfo>& scopes);

// {corrections}: empty without examples, else the heading line and one line per example.
[[nodiscard]] std::string corrections_text(const std::vector<CorrectionExample>& examples);

// Up to 8 rows of correction_mappings seen at least twice, most frequent first, ties by the latest
// update. Blocking; throws on database errors.
[[nodiscard]] std::vector<CorrectionExample> load_correction_examples(db::Session& session);

// An analysis prompt: the template's {document_ocr_block} filled with "document_ocr_block.txt"
// (first pass), then {ocr_text} = `prepared_text` and `values` in one second pass. Throws
// ai::PromptTemplateNotFound for a missing template.
[[nodiscard]] std::string render_analysis_prompt(const std::string& template_name, const std::string& prepared_text,
                                                 const ai::PromptValues& values = {});

// The verifier prompt for `result`, with the first 1500 characters of the prepared text.
[[nodiscard]] std::string verifier_prompt(const AnalysisResult& result, std::string_view prepared_text);

// ---- the analysis ----

// The whole pipeline, holding `slot` from the text selection to the end. `settings` must outlive the
// coroutine.
boost::asio::awaitable<AnalysisOutcome> analyze_document(ai::OllamaClient& client, AnalysisSlot& slot,
                                                         const config::Settings& settings, AnalysisRequest request);

// Everything after the text selection, for a non-blank text (the caller holds the slot). `label`
// names the document in log lines.
boost::asio::awaitable<AnalysisResult> analyze_text(ai::OllamaClient& client, const config::Settings& settings,
                                                    std::string full_text, std::string label,
                                                    std::vector<FilingScopeInfo> filing_scopes,
                                                    std::vector<CorrectionExample> examples);

// The verifier's issues (at most 5); empty on any failure.
boost::asio::awaitable<std::vector<std::string>> verify_result(ai::OllamaClient& client,
                                                               const config::Settings& settings,
                                                               AnalysisResult result, std::string prepared_text);

}  // namespace ordvena::analysis
