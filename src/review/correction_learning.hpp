#pragma once
// Learning from the user's corrections, and the tag decisions the user made on documents.
//
// A correction of a value the model produced is remembered as a mapping (field, model value ->
// user value) in correction_mappings. From two occurrences on a mapping is a few-shot example in the
// analysis prompt; from AUTO_APPLY_THRESHOLD occurrences on it is applied to every new analysis.
//
// Tag decisions tell, from the audit log, which tags of a document the user gave it and which the
// user took away, so that splitting keeps the user's tags and re-analysis does not propose removed
// ones again.
//
// Every function here is blocking (SQLite), runs in the caller's session on a worker thread, never
// commits and lets database errors pass to the caller.
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::db {
class Session;
}
namespace ordvena::analysis {
struct AnalysisResult;
}

namespace ordvena::review {

inline constexpr int FEW_SHOT_THRESHOLD = 2;
inline constexpr int AUTO_APPLY_THRESHOLD = 3;

// Mapping field (document field name) -> field of AnalysisResult that an automatic mapping corrects.
struct AutoApplyField {
  std::string_view mapping_field;
  std::string_view analysis_field;
};
inline constexpr std::array<AutoApplyField, 6> AUTO_APPLY_FIELDS{{
    {"title", "title"},
    {"issuer", "sender"},
    {"recipient", "recipient"},
    {"reference_number", "reference_number"},
    {"summary", "summary"},
    {"filing_scope", "filing_scope"},
}};

// The form in which values are compared: runs of white space collapsed to one blank, trimmed, then
// Unicode case-folded.
[[nodiscard]] std::string comparison_form(std::string_view value);

// Remembers one correction (values stored exactly as given). Nothing is recorded when either value is
// empty or both have the same comparison form. The caller commits.
void record_correction(db::Session& s, const std::string& field, const std::string& original,
                       const std::string& corrected);

// Applies the automatic mappings to the analysis in place (nothing for a failed analysis that carries
// an llm_error). Returns the mapping field names that were applied, in the order of application.
std::vector<std::string> apply_auto_corrections(db::Session& s, analysis::AnalysisResult& analysis);

// Tag names (trimmed, lower case) the user gave a document and took away from it.
struct TagDecisions {
  std::set<std::string> added;
  std::set<std::string> removed;

  friend bool operator==(const TagDecisions&, const TagDecisions&) = default;
};

// Decisions for every given id (ids without any event get empty sets).
[[nodiscard]] std::map<std::string, TagDecisions> load_tag_decisions(db::Session& s,
                                                                      const std::vector<std::string>& document_ids);

// The sorted `added` tags of one document.
[[nodiscard]] std::vector<std::string> manual_tag_names(db::Session& s, const std::string& document_id);

}  // namespace ordvena::review
