#pragma once
// What the review desk needs from areas that build on it (re-analysis uses the correction learning of
// this area, so the review desk cannot link it directly) or that come later (the vector index). The
// application provides one ReviewHooks service (`app.provide(std::make_shared<review::ReviewHooks>(...))`);
// without it, or for members left empty, the do-nothing defaults below apply.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/models.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Database;
class Session;
}  // namespace ordvena::db
namespace ordvena::http {
class App;
}
namespace ordvena::tasks {
class TaskContext;
}

namespace ordvena::review {

struct ReviewHooks {
  // The work of the background task "reanalyze": creates a change proposal for the document and
  // returns the task result. Runs on the event loop; offloads its blocking parts itself.
  std::function<boost::asio::awaitable<std::optional<Json>>(tasks::TaskContext&, std::string document_id, bool with_ocr)>
      run_reanalysis;
  // Whether a re-analysis proposal of the document is shown. Blocking, in the caller's session.
  std::function<bool(db::Session&, const db::Document&, const config::Settings&)> has_visible_proposal;
  // Re-vectorises the document after a committed change of its metadata. Blocking (called on a
  // worker thread); failures are logged by the hook and never thrown.
  std::function<void(const std::string& document_id, const config::Settings&, db::Database&)> revectorize_document;
  // Writes the document's new filing scope into its vector metadata. Blocking; failures only logged.
  std::function<void(const std::string& document_id, const config::Settings&, db::Database&)> update_vector_scope;
};

// ---- defaults until the re-analysis and vector areas are wired in ----

// Does nothing and returns no result.
boost::asio::awaitable<std::optional<Json>> reanalysis_not_available(tasks::TaskContext& ctx, std::string document_id,
                                                                     bool with_ocr);
// Always false.
[[nodiscard]] bool no_visible_proposal(db::Session& s, const db::Document& doc, const config::Settings& settings);
// Do nothing.
void revectorize_document_noop(const std::string& document_id, const config::Settings& settings, db::Database& db);
void update_vector_scope_noop(const std::string& document_id, const config::Settings& settings, db::Database& db);

// The provided hooks with empty members filled by the defaults.
[[nodiscard]] ReviewHooks review_hooks(const http::App& app);

}  // namespace ordvena::review
