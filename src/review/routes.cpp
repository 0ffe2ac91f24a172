/*
 * Exposes the review desk over HTTP: register_review_routes binds paths to coroutines that take
 * what they need from the request, run a blocking function of review/service.hpp in a database
 * session on the worker pool, and turn its result into a JSON response. Two handlers do more.
 * Answering a question also refreshes the document's vectors once the database work is done, and a
 * re-analysis is only checked here and then handed to the task runner. The handlers hold
 * references to the services, which therefore have to outlive the router.
 */
#include "core/clock.hpp"
#include "review/routes.hpp"

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "reanalysis/proposals.hpp"
#include "review/service.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "vector/document_vectors.hpp"

namespace ordvena::review {
namespace {

namespace asio = boost::asio;
using http::FieldRule;

asio::awaitable<http::Response> pending_route(const Runtime& rt, http::Request&) {
  auto body = co_await rt.db().session(rt.pool(), [](db::Session& s) { return pending_documents(s); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> detail_route(const ReviewServices& svc, http::Request& req) {
  const Runtime& rt = svc.rt;
  const std::string id = req.param("document_id");
  const config::Settings* settings = &rt.settings();
  auto* proposals = &svc.proposals;
  // Adapts Proposals to the ProposalCheck signature, dropping the settings argument. review_detail
  // calls it, so it reads in the same session as the document.
  const ProposalCheck check = [proposals](db::Session& s, const db::Document& d, const config::Settings&) {
    return proposals->has_visible_proposal(s, d);
  };
  // Reference captures only: GCC 12 destroys owned captures of closures passed into coroutines twice.
  auto body = co_await rt.db().session(rt.pool(),
                                        [&](db::Session& s) { return review_detail(s, id, *settings, check); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> answer_route(const ReviewServices& svc, http::Request& req) {
  const Runtime& rt = svc.rt;
  static const std::vector<FieldRule> rules = {FieldRule::string("answer")};
  const Json body = http::validate_json_body(req, rules);
  const std::string question_id = req.param("question_id");
  const std::string answer = body["answer"].get<std::string>();
  const config::Settings* settings = &rt.settings();
  // Read once: answer_question may apply the answer more than once, and each run must see the same
  // time for the current year and for answered_at.
  const auto now = rt.clock().now();
  auto result = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    return answer_question(s, question_id, answer, *settings, now);
  });

  // After the commit, so that the vector index never runs ahead of the database.
  if (result.vector_metadata_changed()) {
    // An answer that changes both the title and the scope gets only this call; one that changes
    // just the scope goes to the branch below.
    co_await svc.vectors.revectorize(result.document_id);
  } else if (result.scope_changed) {
    co_await svc.vectors.update_scope(result.document_id);
  }
  co_return http::Response::json(Json{{"ok", true}, {"all_answered", result.all_answered}});
}

// Shared by approve and accept, which differ only in the action text stored in the audit entry.
// The pointer is used after the coroutine may have suspended, so it has to point to something
// lasting, such as the literals passed at registration.
asio::awaitable<http::Response> reviewed_route(const Runtime& rt, http::Request& req, const char* action) {
  const std::string id = req.param("document_id");
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return mark_reviewed(s, id, action); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> reanalyze_route(const ReviewServices& svc, http::Request& req) {
  const Runtime& rt = svc.rt;
  bool with_ocr = false;
  // A blank body is allowed and means no new OCR pass.
  if (!str::is_blank(req.body)) {
    static const std::vector<FieldRule> rules = {FieldRule::boolean("with_ocr").optional(false)};
    const Json body = http::validate_json_body(req, rules);
    with_ocr = body["with_ocr"].is_boolean() && body["with_ocr"].get<bool>();
  }
  const std::string id = req.param("document_id");
  // Checked before the task exists, so a missing document or text fails this request itself and no
  // task is started.
  co_await rt.db().session(rt.pool(), [&](db::Session& s) { check_reanalysis_allowed(s, id, with_ocr); });

  // Named before the call: temporaries with owned state in a co_await expression trip GCC 12.
  tasks::TaskWork work = [proposals = &svc.proposals, id, with_ocr](tasks::TaskContext& ctx) {
    // id and with_ocr are copied into the closure because the task may still run after this
    // coroutine has answered and ended; proposals is a bare pointer, so the service must outlive
    // the task.
    return proposals->run_reanalysis(ctx, id, with_ocr);
  };
  tasks::TaskOptions options = tasks::TaskOptions::keyed(id, tasks::kinds::REANALYZE_CONFLICT)
                                   .capped(MAX_ACTIVE_REANALYSES, tasks::kinds::REANALYZE_LIMIT);
  auto task = co_await tasks::start_task(svc.tasks, tasks::kinds::REANALYZE, std::move(work), std::move(options));
  co_return http::Response::json(tasks::task_response(task), 202);
}

asio::awaitable<http::Response> stats_route(const Runtime& rt, http::Request&) {
  auto body = co_await rt.db().session(rt.pool(), [](db::Session& s) { return review_stats(s); });
  co_return http::Response::json(body);
}

}  // namespace

void register_review_routes(http::Router& router, const ReviewServices& services) {
  // The routes outlive this call: they share one copy of the references.
  auto svc = std::make_shared<const ReviewServices>(services);
  // Points at the Runtime itself, not at the services parameter, which may be gone when a request
  // arrives.
  const Runtime* a = &services.rt;
  const std::string tag = "review";
  auto doc = [&](http::Route& r, std::string summary) { r.doc = http::RouteDoc{std::move(summary), tag, nullptr, {}}; };
  doc(router.get("/api/review/pending", [a](http::Request& r) { return pending_route(*a, r); }),
      "Dokumente in Prüfung");
  doc(router.get("/api/review/stats", [a](http::Request& r) { return stats_route(*a, r); }), "Prüfzähler");
  doc(router.get("/api/review/documents/{document_id}", [svc](http::Request& r) { return detail_route(*svc, r); }),
      "Prüfansicht eines Dokuments");
  auto& answer = router.post("/api/review/questions/{question_id}/answer",
                             [svc](http::Request& r) { return answer_route(*svc, r); });
  // The rules in answer_route check the body separately from this schema, so a change of the
  // fields has to be made in both places.
  answer.doc = http::RouteDoc{"Rückfrage beantworten", tag,
                              Json{{"type", "object"},
                                   {"properties", {{"answer", {{"type", "string"}}}}},
                                   {"required", Json::array({"answer"})}},
                              {}};
  doc(router.post("/api/review/documents/{document_id}/approve",
                  [a](http::Request& r) { return reviewed_route(*a, r, "approve"); }),
      "Dokument freigeben");
  doc(router.post("/api/review/documents/{document_id}/accept",
                  [a](http::Request& r) { return reviewed_route(*a, r, "accept"); }),
      "KI-Ergebnis übernehmen");
  auto& reanalyze = router.post("/api/review/documents/{document_id}/reanalyze",
                                [svc](http::Request& r) { return reanalyze_route(*svc, r); });
  reanalyze.doc = http::RouteDoc{"Re-Analyse starten", tag,
                                 Json{{"type", "object"}, {"properties", {{"with_ocr", {{"type", "boolean"}}}}}}, {}};
}

}  // namespace ordvena::review
