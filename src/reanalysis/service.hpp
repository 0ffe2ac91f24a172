#pragma once
// The re-analysis service: analyses an archived document again (optionally with a new OCR pass) and
// stores the outcome as a change proposal; applies proposals and tells the vector index afterwards.
// Coroutines for the application's event loop; blocking steps go to the worker pool.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/forward.hpp"
#include "core/json.hpp"
#include "reanalysis/proposal_store.hpp"
#include "reanalysis/proposals.hpp"

namespace ordvena::reanalysis {

class ReanalysisService final : public Proposals {
public:
  ReanalysisService(const Runtime& rt, ai::OllamaClient& ollama, analysis::AnalysisSlot& slot,
                    vector::DocumentVectors& vectors)
      : rt_(rt), ollama_(ollama), slot_(slot), vectors_(vectors) {}

  [[nodiscard]] const Runtime& runtime() const noexcept { return rt_; }

  [[nodiscard]] bool has_visible_proposal(db::Session& s, const db::Document& document) override;
  boost::asio::awaitable<std::optional<Json>> run_reanalysis(tasks::TaskContext& ctx, std::string document_id,
                                                             bool with_ocr) override;

  // Analyses the document again and stores a proposal, or records the model as checked. `ctx` (may be
  // null) receives the progress. Throws tasks::TaskError (document gone, no text) or
  // ReanalysisLLMError; nothing is stored then.
  boost::asio::awaitable<NewAnalysisOutcome> create_proposal(tasks::TaskContext* ctx, std::string document_id,
                                                             bool with_ocr, std::optional<std::string> run_id);

  // apply_proposal in a session of its own, then the vectors (best effort) when anything was applied.
  boost::asio::awaitable<ApplyResult> apply(std::string document_id, std::optional<std::vector<std::string>> fields);

private:
  const Runtime& rt_;
  ai::OllamaClient& ollama_;
  analysis::AnalysisSlot& slot_;
  vector::DocumentVectors& vectors_;
};

}  // namespace ordvena::reanalysis
