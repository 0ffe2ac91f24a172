#pragma once
// The outcome of one document analysis: structured metadata plus the review questions the user must
// answer. The field names are also the keys of the dictionary form (to_dict / from_dict), which the
// queue worker stores as JSON in the job and re-analysis keeps in its proposals, and of the model's
// JSON answer. Plain data and pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/money.hpp"

namespace ordvena::ai {
class OllamaError;
}

namespace ordvena::analysis {

inline constexpr std::string_view QUESTION_TYPE_ANALYSIS_FAILED = "analysis_failed";

// A review question with its values as the archive stores it and the review desk answers it; a
// question of plain text leaves the others empty. "suggested_answers" are joined by "|"; a higher
// priority is more urgent.
struct StructuredQuestion {
  std::string question;
  std::optional<std::string> question_type;
  std::optional<std::string> field_affected;
  std::optional<std::string> suggested_answers;
  std::optional<std::string> explanation;
  int priority = 0;

  [[nodiscard]] Json to_json() const;
  friend bool operator==(const StructuredQuestion&, const StructuredQuestion&) = default;
};

// A review question: a plain question text, or a structured question.
using ReviewQuestion = std::variant<std::string, StructuredQuestion>;

// The question text of either form.
[[nodiscard]] const std::string& question_text(const ReviewQuestion& q);

// The text of a document: what OCR (or a text known beforehand) gave. The analysis reads it, and the
// same value reaches the archived document.
struct DocumentText {
  std::string full_text;
  double average_confidence = 0.0;
  int page_count = 0;
};

struct AnalysisResult {
  std::string document_type = "SONSTIGES";
  double confidence = 0.0;
  std::optional<std::string> title;
  std::optional<std::string> sender;
  std::optional<std::string> recipient;
  std::optional<std::string> document_date;  // ISO "YYYY-MM-DD"
  std::optional<Money> amount;               // never negative
  std::optional<std::string> currency;       // ISO 4217 code
  std::optional<std::string> reference_number;
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  bool tax_relevant = false;
  std::optional<std::string> tax_category;
  std::optional<int> tax_year;
  std::optional<Json> warranty_info;  // an object when present
  bool needs_review = false;
  std::vector<ReviewQuestion> review_questions;
  std::optional<std::string> filing_scope;
  double filing_scope_confidence = 0.0;
  std::optional<std::string> llm_error;  // OllamaErrorKind value when the model could not be used

  // Exactly the twenty keys above, in this order. The amount is written as a JSON number (exact for
  // every amount the column can hold; from_dict reads it back digit for digit).
  [[nodiscard]] Json to_dict() const;
  // Reads the twenty keys (unknown keys are ignored; values of the wrong kind leave the default).
  [[nodiscard]] static AnalysisResult from_dict(const Json& dict);

  // The date text the model wrote when it could not be read as a date (`document_date` stays empty):
  // filing asks for the date and shows this text. Not one of the stored keys.
  std::optional<std::string> unreadable_date;

  friend bool operator==(const AnalysisResult&, const AnalysisResult&) = default;
};

// ---- fixed texts ----
inline constexpr std::string_view OCR_FAILED_QUESTION =
    "Die Texterkennung (OCR) konnte keinen Text extrahieren. Bitte prüfen Sie das Dokument und tragen Sie die "
    "Daten von Hand ein.";
inline constexpr std::string_view NEGATIVE_AMOUNT_QUESTION = "Negativer Betrag erkannt — bitte prüfen Sie den Betrag.";
inline constexpr std::string_view NO_USABLE_ANSWER_REASON = "Die KI hat keine verwertbare Antwort geliefert.";
inline constexpr std::string_view EMAIL_TAX_QUESTION = "Ist dieser per E-Mail eingegangene Beleg wirklich steuerrelevant?";
inline constexpr std::string_view EMAIL_TAX_EXPLANATION =
    "Das Dokument wurde automatisch aus einem E-Mail-Postfach importiert. Bitte prüfen Sie Absender, Betrag und "
    "Steuerkategorie, bevor der Beleg in die Steuerübersicht übernommen wird.";

// Result when OCR found no text: needs review, the one OCR question, everything else at its default.
[[nodiscard]] AnalysisResult ocr_failure_result();

// Result when the model could not be used: defaults, needs review, `llm_error` = the error's kind
// (or "invalid_response" without an error) and the priority-10 "analysis_failed" question whose
// answers are the fifteen document-type labels. `model` names the model for the download hint when
// the error carries none.
[[nodiscard]] AnalysisResult failure_result(const ai::OllamaError* error, const std::string& model);

// A result that needs review and has no question gets the uncertainty question with the confidence
// as a whole percentage.
void ensure_at_least_one_question(AnalysisResult& result);

// E-mail rule: a tax-relevant result from a job whose source is "EMAIL" goes to review with the
// confirmation question. Other sources leave the result unchanged.
void apply_source_review_policy(AnalysisResult& result, std::string_view source);

}  // namespace ordvena::analysis
