#pragma once
// What the review desk and the documents API ask of the re-analysis area.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/models.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::db {
class Session;
}
namespace ordvena::tasks {
class TaskContext;
}

namespace ordvena::reanalysis {

class Proposals {
 public:
  virtual ~Proposals() = default;
  // Whether the document has a proposal that the review desk shows. Blocking, in the caller's session.
  [[nodiscard]] virtual bool has_visible_proposal(db::Session& s, const db::Document& document) = 0;
  // The work of the background task "reanalyze": analyses the document again and records a change
  // proposal; returns the task result. Runs on the event loop. Throws tasks::TaskError with a German
  // message when it cannot make a proposal.
  virtual boost::asio::awaitable<std::optional<Json>> run_reanalysis(tasks::TaskContext& ctx, std::string document_id,
                                                                     bool with_ocr) = 0;
};

inline constexpr const char* REANALYSIS_UNAVAILABLE = "Die Neu-Analyse ist in dieser Version noch nicht verfügbar.";

// Used until re-analysis is part of the program: no proposal is ever visible, and the task fails with
// REANALYSIS_UNAVAILABLE instead of completing without a proposal.
class NoProposals final : public Proposals {
 public:
  [[nodiscard]] bool has_visible_proposal(db::Session& /*s*/, const db::Document& /*document*/) override {
    return false;
  }
  boost::asio::awaitable<std::optional<Json>> run_reanalysis(tasks::TaskContext& /*ctx*/, std::string /*document_id*/,
                                                             bool /*with_ocr*/) override {
    throw tasks::TaskError(REANALYSIS_UNAVAILABLE);
    co_return std::nullopt;
  }
};

[[nodiscard]] inline std::shared_ptr<Proposals> no_proposals() { return std::make_shared<NoProposals>(); }

}  // namespace ordvena::reanalysis
