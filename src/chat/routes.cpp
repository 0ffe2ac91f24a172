/*
 * Answers the chat requests: a question goes to the RAG service, and the stored exchanges can be
 * read in pages or cleared. Input is checked against static rule tables before a handler touches
 * the database or the model. The ask handler then confirms the scope, waits for the answer, turns
 * failures into German API errors and stores the exchange before it replies. Database work runs in
 * sessions on the runtime's pool, and the writing sessions commit explicitly. The registered
 * handlers hold references to the runtime and the service, so both must outlive the router.
 */
#include "chat/routes.hpp"

#include <SQLiteCpp/Statement.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chat/chat_history.hpp"
#include "chat/rag_service.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "http/client_gone.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"

namespace ordvena::chat {

namespace {

inline constexpr const char* SCOPE_NOT_FOUND = "Ablagebereich nicht gefunden";
inline constexpr const char* ASSISTANT_UNAVAILABLE = "Der KI-Assistent ist derzeit nicht verfügbar.";

std::shared_ptr<spdlog::logger> logger() { return logging::get("ordvena.rag"); }

// Built once on first use and then shared by reference. The length bounds 1 and 2000 are repeated
// in the schema at ask.doc, so change both together.
const std::vector<http::FieldRule>& chat_rules() {
  static const std::vector<http::FieldRule> rules = [] {
    std::vector<http::FieldRule> r;
    r.push_back(http::FieldRule::string("question").length(1, 2000));
    r.push_back(http::FieldRule::string("filing_scope_id").optional().allow_null());
    return r;
  }();
  return rules;
}

// The defaults 50 and 0 let history_route read both values without checking for their presence. A
// limit of 200 passes, 201 does not.
const std::vector<http::FieldRule>& history_rules() {
  static const std::vector<http::FieldRule> rules{
      http::FieldRule::integer("limit").optional(50).range_ge(1).range_le(200),
      http::FieldRule::integer("offset").optional(0).range_ge(0),
  };
  return rules;
}

using Result = boost::asio::awaitable<http::Response>;

Result ask_route(const Runtime& rt, RagService& rag, http::Request& req) {
  const Json body = http::validate_json_body(req, chat_rules());
  const std::string question = body["question"].get<std::string>();
  std::optional<std::string> scope;
  // A missing field and an explicit null both leave scope empty, which skips the lookup below and
  // is handed to the service as no scope.
  if (body.contains("filing_scope_id") && body["filing_scope_id"].is_string())
    scope = body["filing_scope_id"].get<std::string>();
  if (scope) {
    // The lambda refers to a string in the coroutine frame, which stays alive while the session is
    // awaited.
    const std::string& scope_id = *scope;
    const bool exists = co_await rt.db().session(rt.pool(), [&scope_id](db::Session& s) {
      auto q = s.statement("SELECT 1 FROM filing_scopes WHERE id = ?");
      q.bind(1, scope_id);
      return q.executeStep();
    });
    // Refusing an unknown scope here ends the request before any model work starts.
    if (!exists) throw ApiError(422, SCOPE_NOT_FOUND);
  }
  ChatAnswer answer;
  // The specific handlers must stand before std::exception, which would otherwise catch both of
  // their types and lose the service's own message.
  try {
    answer = co_await rag.ask_question(question, scope);
  } catch (const RagServiceUnavailable& e) {
    throw ApiError(503, e.what());
  } catch (const boost::system::system_error& e) {
    // An aborted operation is a cancellation, not a failure of the pipeline, so it travels on
    // unchanged without an error entry or a 503.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->error("RAG-Pipeline fehlgeschlagen: {}", e.what());
    throw ApiError(503, ASSISTANT_UNAVAILABLE);
  } catch (const std::exception& e) {
    logger()->error("RAG-Pipeline fehlgeschlagen: {}", e.what());
    throw ApiError(503, ASSISTANT_UNAVAILABLE);
  }
  // Nobody receives an answer to a request the client gave up on: it does not enter the history.
  if (http::client_gone(req)) {
    logger()->info("Chat-Anfrage vom Client abgebrochen — Antwort wird nicht gespeichert");
    co_return http::Response::json(answer.to_json());
  }
  // Read after the answer has arrived, so the stored time is that of completion, not of the
  // request's arrival.
  const auto asked_at = rt.clock().now();
  // This write lies outside the try block: a database error here is not reported as an unavailable
  // assistant, and the finished answer is then not returned.
  co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    add_exchange(s, question, answer, scope, asked_at);
    s.commit();
  });
  co_return http::Response::json(answer.to_json());
}

Result history_route(const Runtime& rt, http::Request& req) {
  const Json q = http::validate_query(req, history_rules());
  const int limit = q["limit"].get<int>();
  // The rules give offset no upper bound, hence the wider type; limit is capped at 200 and fits an
  // int.
  const long long offset = q["offset"].get<long long>();
  auto page = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return list_history(s, limit, offset); });
  co_return http::Response::json(page);
}

Result clear_route(const Runtime& rt, http::Request&) {
  co_await rt.db().session(rt.pool(), [](db::Session& s) {
    clear_history(s);
    s.commit();
  });
  co_return http::Response::json(Json{{"message", "Chatverlauf gelöscht"}});
}

}  // namespace

void register_chat_routes(http::Router& router, const Runtime& rt, RagService& rag) {
  auto& ask = router.post("/api/chat", [&rt, &rag](http::Request& r) { return ask_route(rt, rag, r); });
  ask.doc = {"Frage an die Dokumente stellen", "chat",
             Json{{"type", "object"},
                  {"required", Json::array({"question"})},
                  {"properties",
                   {{"question", {{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}},
                    {"filing_scope_id", {{"type", Json::array({"string", "null"})}}}}}},
             {}};
  router.get("/api/chat/history", [&rt](http::Request& r) { return history_route(rt, r); }).doc = {
      "Chatverlauf lesen", "chat", nullptr, {"limit", "offset"}};
  router.del("/api/chat/history", [&rt](http::Request& r) { return clear_route(rt, r); }).doc = {
      "Chatverlauf löschen", "chat", nullptr, {}};
}

}  // namespace ordvena::chat
