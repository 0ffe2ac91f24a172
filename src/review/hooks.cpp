/*
 * Merges the ReviewHooks service the application registered, if there is one, with do-nothing
 * defaults, so that a caller of review_hooks gets a value whose members can all be called without
 * testing them for empty.
 */
#include "review/hooks.hpp"

#include "http/app.hpp"

namespace ordvena::review {

boost::asio::awaitable<std::optional<Json>> reanalysis_not_available(tasks::TaskContext& /*ctx*/,
                                                                     std::string /*document_id*/, bool /*with_ocr*/) {
  co_return std::nullopt;
}

bool no_visible_proposal(db::Session& /*s*/, const db::Document& /*doc*/, const config::Settings& /*settings*/) {
  return false;
}

void revectorize_document_noop(const std::string& /*document_id*/, const config::Settings& /*settings*/,
                               db::Database& /*db*/) {}

void update_vector_scope_noop(const std::string& /*document_id*/, const config::Settings& /*settings*/,
                              db::Database& /*db*/) {}

ReviewHooks review_hooks(const http::App& app) {
  ReviewHooks hooks;
  // Works on a local value, so filling the gaps below does not alter the registered service.
  if (app.has_service<ReviewHooks>()) hooks = app.service<ReviewHooks>();
  if (!hooks.run_reanalysis) hooks.run_reanalysis = reanalysis_not_available;
  if (!hooks.has_visible_proposal) hooks.has_visible_proposal = no_visible_proposal;
  if (!hooks.revectorize_document) hooks.revectorize_document = revectorize_document_noop;
  if (!hooks.update_vector_scope) hooks.update_vector_scope = update_vector_scope_noop;
  return hooks;
}

}  // namespace ordvena::review
