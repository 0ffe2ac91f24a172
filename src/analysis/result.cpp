/*
 * Converts an analysis result to and from its stored JSON form and builds the results and
 * questions for cases that need a person. to_dict and from_dict are counterparts: what one writes,
 * the other reads by the same keys, taking a value only if it has the expected kind. The two
 * failure functions start from a default result and add a single question. The last two functions
 * change a finished result in place, and the order in which they run decides which questions it
 * ends up with.
 */
#include "analysis/result.hpp"

#include <fmt/format.h>

#include <cmath>

#include "ai/ollama_client.hpp"
#include "analysis/rules.hpp"
#include "analysis/normalize.hpp"
#include "core/json_optional.hpp"

namespace ordvena::analysis {

namespace {

// A missing key and a value of another kind look the same to the caller: a title stored as the
// number 5 is dropped, not converted to text.
std::optional<std::string> read_text(const Json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Integers and fractions both count as numbers, but the text "0.9" gives the fallback.
double read_number(const Json& dict, const char* key, double fallback) {
  auto it = dict.find(key);
  if (it == dict.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// Only a JSON true counts. Unlike bool_rule, which reads model answers, this does not accept 1 or
// "ja".
bool read_bool(const Json& dict, const char* key) {
  auto it = dict.find(key);
  return it != dict.end() && it->is_boolean() && it->get<bool>();
}

// A text value of a stored question: absent or null is none; another kind is kept as its JSON text.
std::optional<std::string> text_or_json(const Json& obj, const char* key) {
  // Stored questions are read more leniently than the other fields, so a number or a list in one
  // of these keys survives as text.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Joins the labels in table order as "Rechnung|Quittung|...|Sonstiges". A chosen label can be
// turned back into its stored value with document_type_from_label.
std::string document_type_answers() {
  std::string out;
  for (const auto& entry : DOCUMENT_TYPE_LABELS) {
    if (!out.empty()) out += '|';
    out += entry.label;
  }
  return out;
}

}  // namespace

// All six keys are written even when an optional is empty, so the shape of a stored question is
// constant.
Json StructuredQuestion::to_json() const {
  Json j = Json::object();
  j["question"] = question;
  j["question_type"] = optional_json(question_type);
  j["field_affected"] = optional_json(field_affected);
  j["suggested_answers"] = optional_json(suggested_answers);
  j["explanation"] = optional_json(explanation);
  j["priority"] = priority;
  return j;
}

// The returned reference points into q, so it must not outlive the question or a change of it.
const std::string& question_text(const ReviewQuestion& q) {
  if (const auto* s = std::get_if<std::string>(&q)) return *s;
  return std::get<StructuredQuestion>(q).question;
}

// unreadable_date is left out, so a result that carries one does not compare equal to its copy
// read back by from_dict.
Json AnalysisResult::to_dict() const {
  Json d = Json::object();
  d["document_type"] = document_type;
  d["confidence"] = confidence;
  d["title"] = optional_json(title);
  d["sender"] = optional_json(sender);
  d["recipient"] = optional_json(recipient);
  d["document_date"] = optional_json(document_date);
  // The JSON number of an amount: cents / 100 is the nearest double, whose shortest text is the
  // exact decimal again (see money_from_json_number).
  d["amount"] = amount ? Json(amount->to_db_number()) : Json(nullptr);
  d["currency"] = optional_json(currency);
  d["reference_number"] = optional_json(reference_number);
  d["tags"] = tags;
  d["summary"] = optional_json(summary);
  d["tax_relevant"] = tax_relevant;
  d["tax_category"] = optional_json(tax_category);
  d["tax_year"] = optional_json(tax_year);
  d["warranty_info"] = warranty_info ? *warranty_info : Json(nullptr);
  d["needs_review"] = needs_review;
  // A plain question becomes a JSON string and a structured one an object. from_dict tells the two
  // forms apart by exactly this difference.
  Json questions = Json::array();
  for (const auto& q : review_questions) {
    if (const auto* s = std::get_if<std::string>(&q)) {
      questions.push_back(*s);
    } else {
      questions.push_back(std::get<StructuredQuestion>(q).to_json());
    }
  }
  d["review_questions"] = std::move(questions);
  d["filing_scope"] = optional_json(filing_scope);
  d["filing_scope_confidence"] = filing_scope_confidence;
  d["llm_error"] = optional_json(llm_error);
  return d;
}

// Restores stored values without applying the answer rules again: no confidence clamping, no check
// of the document type against the valid values and no new questions. Input that is not an object
// gives a default result.
AnalysisResult AnalysisResult::from_dict(const Json& dict) {
  AnalysisResult r;
  if (!dict.is_object()) return r;
  if (auto t = read_text(dict, "document_type")) r.document_type = *t;
  r.confidence = read_number(dict, "confidence", 0.0);
  r.title = read_text(dict, "title");
  r.sender = read_text(dict, "sender");
  r.recipient = read_text(dict, "recipient");
  r.document_date = read_text(dict, "document_date");
  // parse_amount is used instead of amount_rule, so loading a result does not add the question
  // about a high amount a second time.
  if (auto it = dict.find("amount"); it != dict.end()) r.amount = parse_amount(*it);
  r.currency = read_text(dict, "currency");
  r.reference_number = read_text(dict, "reference_number");
  if (auto it = dict.find("tags"); it != dict.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string()) r.tags.push_back(t.get<std::string>());
  }
  r.summary = read_text(dict, "summary");
  r.tax_relevant = read_bool(dict, "tax_relevant");
  r.tax_category = read_text(dict, "tax_category");
  // A fraction such as 2024.0 is not an integer here and leaves the year empty; year_rule has
  // already turned such answers into integers before storage.
  if (auto it = dict.find("tax_year"); it != dict.end() && it->is_number_integer()) r.tax_year = it->get<int>();
  if (auto it = dict.find("warranty_info"); it != dict.end() && it->is_object()) r.warranty_info = *it;
  r.needs_review = read_bool(dict, "needs_review");
  if (auto it = dict.find("review_questions"); it != dict.end() && it->is_array()) {
    for (const auto& q : *it) {
      if (q.is_string()) {
        r.review_questions.emplace_back(q.get<std::string>());
      } else if (q.is_object()) {
        StructuredQuestion s;
        // An object without a question text is kept with an empty one, so it still counts as a
        // question in ensure_at_least_one_question.
        s.question = text_or_json(q, "question").value_or("");
        s.question_type = text_or_json(q, "question_type");
        s.field_affected = text_or_json(q, "field_affected");
        s.suggested_answers = text_or_json(q, "suggested_answers");
        s.explanation = text_or_json(q, "explanation");
        if (auto p = q.find("priority"); p != q.end() && p->is_number()) s.priority = static_cast<int>(p->get<double>());
        r.review_questions.emplace_back(std::move(s));
      }
    }
  }
  r.filing_scope = read_text(dict, "filing_scope");
  r.filing_scope_confidence = read_number(dict, "filing_scope_confidence", 0.0);
  r.llm_error = read_text(dict, "llm_error");
  return r;
}

// llm_error stays empty, which distinguishes this result from one made by failure_result.
AnalysisResult ocr_failure_result() {
  AnalysisResult r;
  r.needs_review = true;
  r.review_questions.emplace_back(std::string(OCR_FAILED_QUESTION));
  return r;
}

// A null error stands for an answer that could not be used, as opposed to a failed call. The error
// is only read during the call and its texts are copied.
AnalysisResult failure_result(const ai::OllamaError* error, const std::string& model) {
  AnalysisResult r;
  r.needs_review = true;
  r.llm_error = error ? ai::to_string(error->kind()) : "invalid_response";
  const std::string reason = error ? error->user_message() : std::string(NO_USABLE_ANSWER_REASON);
  StructuredQuestion q;
  q.question = "Die automatische Analyse ist fehlgeschlagen: " + reason + " Um welchen Dokumenttyp handelt es sich?";
  q.question_type = std::string(QUESTION_TYPE_ANALYSIS_FAILED);
  q.field_affected = "document_type";
  q.suggested_answers = document_type_answers();
  if (error && error->kind() == ai::OllamaErrorKind::MODEL_MISSING) {
    // The model named by the error wins; the parameter steps in when the error has none or an
    // empty name. The name ends up in a command the user may type, so it should be the model that
    // is really absent.
    const std::string name = error->model() && !error->model()->empty() ? *error->model() : model;
    q.explanation =
        "Das Modell wird beim Start automatisch heruntergeladen, sofern Ollama läuft (oder manuell: „ollama pull " +
        name + "“). Danach können Sie die Analyse erneut starten.";
  } else if (error) {
    q.explanation =
        "Bitte prüfen Sie, ob Ollama läuft. Sie können die Analyse später erneut starten oder die Daten von Hand "
        "eintragen.";
  } else {
    q.explanation = "Sie können die Analyse später erneut starten oder die Daten von Hand eintragen.";
  }
  // Ranks above the e-mail confirmation question, which has priority 8.
  q.priority = 10;
  r.review_questions.emplace_back(std::move(q));
  return r;
}

// Does nothing once any question exists, so it belongs after the steps that add specific ones. Run
// before apply_source_review_policy, it can leave an uncertain e-mail result with both the general
// and the tax question; run after it, only the tax question remains.
void ensure_at_least_one_question(AnalysisResult& result) {
  if (!result.needs_review || !result.review_questions.empty()) return;
  // A confidence that is not finite is shown as 0 instead of "nan" or "inf"; 0.734 is shown as
  // 73%.
  const double percent = std::isfinite(result.confidence) ? result.confidence * 100.0 : 0.0;
  result.review_questions.emplace_back(fmt::format(
      "Die automatische Erkennung ist unsicher (Konfidenz: {:.0f}%). Bitte prüfen Sie die erkannten Daten.", percent));
}

// Needs tax_relevant to be final. Every call that applies appends another question, so it should
// run once per result. The source is compared exactly, including case.
void apply_source_review_policy(AnalysisResult& result, std::string_view source) {
  if (!result.tax_relevant || source != "EMAIL") return;
  result.needs_review = true;
  StructuredQuestion q;
  q.question = std::string(EMAIL_TAX_QUESTION);
  q.question_type = "confirmation";
  q.field_affected = "tax_relevant";
  q.suggested_answers = "Ja|Nein";
  q.explanation = std::string(EMAIL_TAX_EXPLANATION);
  q.priority = 8;
  result.review_questions.emplace_back(std::move(q));
}

}  // namespace ordvena::analysis
