/*
 * Asks the language model whether a mail is relevant and turns its answer into a RelevanceResult.
 * relevance_prompt fills the template, call_llm gets it together with a JSON schema, and the reply
 * is checked again before it is used. Failures from the model call onwards end as relevant = true
 * with a fixed reason, except cancellation, which is passed on.
 */
#include "mail/relevance.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "ai/llm_service.hpp"
#include "analysis/prompt_safety.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::mail {

std::string relevance_prompt(const std::string& sender, const std::string& subject, const std::string& body,
                             const std::vector<std::string>& attachment_names) {
  // Every value goes through this, the joined attachment names included, because all of them come
  // from the mail and could contain the prompt's own data tag.
  auto safe = [](std::string_view v) { return analysis::neutralize_prompt_tags(v, {analysis::TAG_EMAIL_DATA}); };
  std::string names = attachment_names.empty() ? "keine" : str::join(attachment_names, ", ");
  ai::PromptValues values{
      {"sender", safe(sender.empty() ? "unbekannt" : sender)},
      {"subject", safe(subject.empty() ? "(kein Betreff)" : subject)},
      {"body_snippet", safe(uni::substr(body, 0, RELEVANCE_BODY_CHARS))},
      {"attachment_names", safe(names)},
  };
  return ai::fill_prompt_strict(ai::load_prompt_template(RELEVANCE_TEMPLATE), values);
}

// The texts are taken by value so that they live in the coroutine frame; client and settings are
// references and must outlive the awaited call.
boost::asio::awaitable<RelevanceResult> check_email_relevance(ai::OllamaClient& client, const config::Settings& settings,
                                                             std::string sender, std::string subject, std::string body,
                                                             std::vector<std::string> attachment_names) {
  // A missing or unfillable template is not a model problem: it fails the mail.
  std::string prompt = relevance_prompt(sender, subject, body, attachment_names);
  auto log = logging::get("ordvena.mail");
  const Json schema = {{"type", "object"},
                       {"properties", {{"relevant", {{"type", "boolean"}}}, {"reason", {{"type", "string"}}}}},
                       {"required", {"relevant", "reason"}}};
  std::optional<std::string> answer;
  try {
    answer = co_await ai::call_llm(client, std::move(prompt), settings, std::nullopt, schema);
  } catch (const boost::system::system_error& e) {
    // Cancellation must reach the caller. Caught like other errors, it would count as a verdict of
    // "relevant".
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log->warn("Relevanzpruefung: unerwarteter Fehler: {}", e.what());
    co_return RelevanceResult{true, RELEVANCE_UNEXPECTED};
  } catch (const std::exception& e) {
    log->warn("Relevanzpruefung: unerwarteter Fehler: {}", e.what());
    co_return RelevanceResult{true, RELEVANCE_UNEXPECTED};
  }
  if (!answer || str::trim(*answer).empty()) {
    log->warn("Relevanzpruefung ohne Antwort des Modells — E-Mail gilt als relevant");
    co_return RelevanceResult{true, RELEVANCE_LLM_FAILED};
  }
  try {
    Json parsed;
    // The inner try keeps unreadable JSON apart from other errors, as each has its own reason
    // text.
    try {
      parsed = Json::parse(ai::strip_reasoning(*answer));
    } catch (const Json::parse_error&) {
      co_return RelevanceResult{true, RELEVANCE_JSON_FAILED};
    }
    // The schema is not relied on: {"relevant": "yes"} holds a string and gives RELEVANCE_INVALID.
    if (!parsed.is_object() || !parsed.contains("relevant") || !parsed["relevant"].is_boolean()) {
      co_return RelevanceResult{true, RELEVANCE_INVALID};
    }
    std::string reason;
    if (parsed.contains("reason")) {
      // A reason of another type is kept as its JSON text, so the number 5 becomes "5".
      reason = parsed["reason"].is_string() ? parsed["reason"].get<std::string>() : parsed["reason"].dump();
    }
    co_return RelevanceResult{parsed["relevant"].get<bool>(), reason};
  } catch (const std::exception& e) {
    log->warn("Relevanzpruefung: unerwarteter Fehler: {}", e.what());
    co_return RelevanceResult{true, RELEVANCE_UNEXPECTED};
  }
}

}  // namespace ordvena::mail
