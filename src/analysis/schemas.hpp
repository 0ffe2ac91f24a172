#pragma once
// The JSON schemas sent as "format" with the analysis calls, kept in one place: the combined call,
// the four sequential steps and the verifier. Ollama constrains the model's output to them and
// chat_json asks once more when an answer breaks them.
#include "core/json.hpp"

namespace ordvena::analysis {

// The full analysis answer: the nineteen model fields of AnalysisResult (all but llm_error).
[[nodiscard]] const Json& combined_schema();
// Step 1 "classify_document.txt": document_type, confidence.
[[nodiscard]] const Json& classify_schema();
// Step 2 "extract_metadata.txt": title, sender, recipient, document_date, amount, currency,
// reference_number, tags, summary.
[[nodiscard]] const Json& metadata_schema();
// Step 3 "assess_tax_relevance.txt": tax_relevant, tax_category, tax_year.
[[nodiscard]] const Json& tax_schema();
// Step 4 "extract_warranty_info.txt": the warranty object itself.
[[nodiscard]] const Json& warranty_schema();
// The verifier: {"issues": [text, ...]}.
[[nodiscard]] const Json& verifier_schema();

}  // namespace ordvena::analysis
