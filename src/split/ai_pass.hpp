#pragma once
// Second opinion of the local model on unclear page transitions of a batch scan. At most one model
// call per batch: the uncertain transitions (for a forced split without any cut: the closest ones)
// and the transitions inside a running page counter whose other signals point to a new document are
// sent as short text excerpts; the verdicts are added to the scores and the transitions classified
// again. Any failure leaves the heuristic result and marks the asked transitions.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "split/features.hpp"
#include "split/page_texts.hpp"
#include "split/scoring.hpp"

namespace boost::asio {
class any_io_executor;
}
namespace ordvena::ai {
class OllamaClient;
}
namespace ordvena::analysis {
class AnalysisSlot;
}
namespace ordvena::config {
struct Settings;
}

namespace ordvena::split {

inline constexpr const char* LLM_VERSION = "llm1";
inline constexpr const char* PROMPT_FILE = "split_boundaries.txt";
inline constexpr std::size_t MAX_CANDIDATES = 12;
inline constexpr int TAIL_CHARS = 250;
inline constexpr int HEAD_CHARS = 350;
inline constexpr int MAX_INPUT_CHARS = 6000;
inline constexpr double LLM_WEIGHT = 2.5;
inline constexpr double INSIDE_COUNTER_MIN_CONF = 0.6;
inline constexpr std::size_t MAX_REASON_CHARS = 120;
inline constexpr const char* UNAVAILABLE = "KI-Prüfung nicht verfügbar";

// The required JSON structure of the model's answer.
[[nodiscard]] const Json& response_schema();

// A transition chosen for the model; `inside_counter`: chosen because it lies inside a running
// page counter.
struct Selection {
  int after_page = 0;
  bool inside_counter = false;
};

struct Candidate {
  int after_page = 0;
  bool inside_counter = false;
  std::string before;  // end of the text page before the transition
  std::string after;   // start of the text page after it
};

struct Verdict {
  int after_page = 0;
  bool new_document = false;
  double confidence = 0.0;  // 0..1
  std::string reason;       // one line, at most 120 characters
};

// At most 12 transitions, closest to p = 0.5 first (ties: lower after_page).
[[nodiscard]] std::vector<Selection> select_candidates(const std::vector<Boundary>& boundaries, bool forced);

// Excerpts within the character budget; candidates without any text on either side are dropped.
// `texts`: page text by page number.
[[nodiscard]] std::vector<Candidate> build_candidates(const std::vector<Selection>& selection,
                                                      const std::vector<PageRecord>& pages,
                                                      const std::map<int, std::string>& texts);

// The filled template; `known_cuts`: pages after which a cut is already proposed.
[[nodiscard]] std::string render_prompt(const std::vector<Candidate>& candidates, int page_count,
                                        const std::vector<int>& known_cuts, const std::string& tmpl);
// The blocks of the excerpts alone (the `excerpts` placeholder).
[[nodiscard]] std::string render_excerpts(const std::vector<Candidate>& candidates);

// The verdicts of an answer, or nothing when the answer is unusable (empty, not JSON, no
// "boundaries" array). Invalid single verdicts are skipped.
[[nodiscard]] std::optional<std::vector<Verdict>> parse_answer(const std::optional<std::string>& raw);

// Applies the verdicts to the asked transitions (the first verdict per transition counts) and
// resolves blank runs again. Returns the number of verdicts applied.
int apply_answer(std::vector<Boundary>& boundaries, const std::vector<Candidate>& candidates,
                 const std::vector<Verdict>& verdicts, const std::vector<PageRecord>& pages);

// The model call: prompt and answer schema in, answer text out, nothing on any model error. Blocking
// for its caller. May throw; the pass treats that like an unusable answer.
using ModelCall = std::function<std::optional<std::string>(const std::string& prompt, const Json& schema)>;

// Runs the best-effort JSON call on the event loop behind `loop`, holding the analysis slot for the
// call, and waits for it. Call it from a worker thread, never from the loop itself. The client, slot
// and settings must outlive every call.
[[nodiscard]] ModelCall model_call_on_loop(const boost::asio::any_io_executor& loop, ai::OllamaClient& client,
                                           analysis::AnalysisSlot& slot, const config::Settings& settings);

// The whole pass on a proposal (changed in place). True when a model answer rated at least one
// transition. Never throws.
bool llm_refine(Proposal& proposal, const std::vector<PageRecord>& pages, const std::vector<PageTextEntry>& texts,
                const ModelCall& call, bool forced);

}  // namespace ordvena::split
