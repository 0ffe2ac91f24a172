#pragma once
// The model's judgement whether a mail holds a document worth archiving. Every model problem
// degrades to "relevant" with a German reason: a mail is rather archived than dropped.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ordvena::ai {
class OllamaClient;
}
namespace ordvena::config {
struct Settings;
}

namespace ordvena::mail {

inline constexpr const char* RELEVANCE_TEMPLATE = "email_relevance.txt";
inline constexpr std::size_t RELEVANCE_BODY_CHARS = 1000;
inline constexpr const char* RELEVANCE_LLM_FAILED = "LLM-Fehler, Fallback: als relevant markiert";
inline constexpr const char* RELEVANCE_JSON_FAILED = "JSON-Fehler, Fallback: als relevant markiert";
inline constexpr const char* RELEVANCE_INVALID = "Ungültige LLM-Antwort, Fallback: als relevant markiert";
inline constexpr const char* RELEVANCE_UNEXPECTED = "Unerwarteter Fehler, Fallback: als relevant markiert";

struct RelevanceResult {
  bool relevant = true;
  std::string reason;
};

// The filled prompt (values neutralised, defaults for empty sender/subject/attachments). Raises
// when the template is missing or cannot be filled.
[[nodiscard]] std::string relevance_prompt(const std::string& sender, const std::string& subject,
                                           const std::string& body, const std::vector<std::string>& attachment_names);

boost::asio::awaitable<RelevanceResult> check_email_relevance(ai::OllamaClient& client, const config::Settings& settings,
                                                             std::string sender, std::string subject, std::string body,
                                                             std::vector<std::string> attachment_names);

}  // namespace ordvena::mail
