#pragma once
// Transition scoring of a batch scan: for every page transition (page i to page i+1) a log-odds score
// that a new document begins there, its probability, a decision ("cut", "uncertain", "none") and
// German reasons for the split editor. Pure functions over the page records.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "split/features.hpp"

namespace ordvena::split {

// Decision values shared by detection, AI pass and API.
inline constexpr std::string_view DECISION_CUT = "cut";
inline constexpr std::string_view DECISION_UNCERTAIN = "uncertain";
inline constexpr std::string_view DECISION_NONE = "none";

// Kinds of blank pages between two text pages.
inline constexpr std::string_view BLANK_KIND_BACK = "back";
inline constexpr std::string_view BLANK_KIND_SEPARATOR = "separator";

// Boundary record: the transition between page after_page and after_page + 1.
struct Boundary {
  int after_page = 0;
  std::optional<double> score;                  // 2 decimals; null when not scored
  std::optional<double> score_without_counter;  // 2 decimals; null when not scored
  std::optional<double> p;                      // 4 decimals; null when not scored
  std::string decision{DECISION_NONE};
  std::vector<std::string> reasons;
  bool llm = false;
  std::optional<PageCounter> inside_counter;  // counter of the following text page when it runs on
};

// Page number -> "back" or "separator".
using BlankKinds = std::map<int, std::string>;

struct Proposal {
  std::vector<Boundary> boundaries;  // ascending by after_page
  bool duplex = false;
  double duplex_conf = 0.0;
  std::optional<int> partial_from;      // first page without text recognition
  BlankKinds blank_kinds;               // JSON: keys are page numbers written as text
  std::optional<bool> llm_unavailable;  // absent until the AI pass has run
};

void to_json(Json& j, const Boundary& b);
void from_json(const Json& j, Boundary& b);
void to_json(Json& j, const Proposal& p);
void from_json(const Json& j, Proposal& p);

// Logistic function; for negative scores e^s / (1 + e^s) so that large magnitudes never overflow.
[[nodiscard]] double sigmoid(double score) noexcept;

// p >= P_CUT: "cut"; p <= P_NO_CUT: "none"; in between: "uncertain".
[[nodiscard]] std::string_view decision_for(double p) noexcept;

// Round half to even on the exact binary value, to `digits` decimals (the stored rounding).
[[nodiscard]] double round_to(double value, int digits);

// Header hashes standing on at least max(3, ceil(text pages * 0.3)) text pages.
[[nodiscard]] std::set<std::string> boilerplate_lines(const std::vector<PageRecord>& pages);

struct DuplexResult {
  bool duplex = false;
  double confidence = 0.0;  // 3 decimals; 0.0 when duplex is ruled out
};
[[nodiscard]] DuplexResult detect_duplex(const std::vector<PageRecord>& pages);

struct ScoredBoundaries {
  std::vector<Boundary> boundaries;
  BlankKinds blank_kinds;
};
[[nodiscard]] ScoredBoundaries score_boundaries(const std::vector<PageRecord>& pages, double duplex_conf = 0.0,
                                                std::optional<int> partial_from = std::nullopt);

// Groups (after_page values, ascending) of two or more transitions that lie around the same run of
// blank pages, i.e. compare the same two text pages with at least one page between them.
[[nodiscard]] std::vector<std::vector<int>> blank_gaps(const std::vector<PageRecord>& pages);

// Keeps at most one transition per blank run that is not "none" (cut first, then higher score, then
// the earliest); the others become "none" with "Schnitt nach Seite {k} vorgeschlagen".
void resolve_blank_gaps(std::vector<Boundary>& boundaries, const std::vector<PageRecord>& pages);

[[nodiscard]] Proposal build_proposal(const std::vector<PageRecord>& pages,
                                      std::optional<int> partial_from = std::nullopt);

}  // namespace ordvena::split
