#pragma once
// What the review desk and the documents API ask of the re-analysis area.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/models.hpp"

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
  // The program's implementation is reanalysis::ReanalysisService (reanalysis/service.hpp).
  virtual boost::asio::awaitable<std::optional<Json>> run_reanalysis(tasks::TaskContext& ctx, std::string document_id,
                                                                     bool with_ocr) = 0;
};

}  // namespace ordvena::reanalysis
