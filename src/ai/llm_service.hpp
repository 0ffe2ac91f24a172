#pragma once
// Prompt templates and model calls. Templates are UTF-8 files in the folder "prompts" beside the
// executable; placeholders are {name} with a name of word characters. The chat operations send one
// /api/chat request per attempt through OllamaClient::post_json (purpose "llm"):
//   chat_json / chat_text      strict: raise OllamaError
//   call_llm / call_llm_text   best effort: nothing instead of an error or an empty answer
// They are coroutines for the event loop. load_prompt_template reads a small file and is a plain
// (blocking) function; fill_prompt, fill_prompt_strict and schema_violations are plain and pure.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ollama_client.hpp"
#include "core/json.hpp"

namespace ordvena::ai {

using PromptValues = std::map<std::string, std::string>;

// The folder templates are read from: by default <executable folder>/prompts. Set once at start-up
// (tests point it at the source tree's prompts folder).
void set_prompts_dir(std::filesystem::path dir);
[[nodiscard]] std::filesystem::path prompts_dir();

// A missing template file: what() is "Prompt-Template nicht gefunden: <full path>".
class PromptTemplateNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A template that cannot be filled by the strict rule (an unknown or malformed placeholder).
class PromptTemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the template `name` (a bare file name such as "analyze_document.txt"). Blocking.
[[nodiscard]] std::string load_prompt_template(const std::string& name);
[[nodiscard]] std::string load_prompt_template(const std::string& name, const std::filesystem::path& dir);

// One left-to-right pass: each {name} whose name is a key of `values` is replaced; other braces stay
// as written; inserted values are never scanned again.
[[nodiscard]] std::string fill_prompt(const std::string& tmpl, const PromptValues& values);

// The stricter rule of "email_relevance.txt": every {name} must be a key of `values`, "{{" and "}}"
// stand for literal braces; anything else in braces raises PromptTemplateError.
[[nodiscard]] std::string fill_prompt_strict(const std::string& tmpl, const PromptValues& values);

// Problems of `value` against the JSON-schema subset (type, enum, minimum, maximum, required,
// properties, items); empty when it conforms. Texts are German and start with the value's path.
[[nodiscard]] std::vector<std::string> schema_violations(const Json& value, const Json& schema,
                                                         const std::string& path = "$");

// Problems of a JSON answer text: "leere Antwort", "kein gueltiges JSON (...)", "kein JSON-Objekt"
// (without schema) or the schema problems.
[[nodiscard]] std::vector<std::string> json_answer_problems(const std::string& text, const std::optional<Json>& schema);

// The answer text without "<think>...</think>" blocks (and the whitespace after them), trimmed.
[[nodiscard]] std::string strip_reasoning(const std::string& text);

// JSON-constrained call (format: the schema, or "json"), up to two attempts; the second answer is
// returned even when it is still invalid. Raises OllamaError.
boost::asio::awaitable<std::string> chat_json(OllamaClient& client, std::string prompt, const Settings& settings,
                                              std::optional<std::string> system_prompt = std::nullopt,
                                              std::optional<Json> schema = std::nullopt);

// Free-text call. Raises OllamaError.
boost::asio::awaitable<std::string> chat_text(OllamaClient& client, std::string prompt, const Settings& settings,
                                              std::optional<std::string> system_prompt = std::nullopt);

// As chat_json / chat_text, but nothing on OllamaError or an empty answer.
boost::asio::awaitable<std::optional<std::string>> call_llm(OllamaClient& client, std::string prompt,
                                                            const Settings& settings,
                                                            std::optional<std::string> system_prompt = std::nullopt,
                                                            std::optional<Json> schema = std::nullopt);
boost::asio::awaitable<std::optional<std::string>> call_llm_text(
    OllamaClient& client, std::string prompt, const Settings& settings,
    std::optional<std::string> system_prompt = std::nullopt);

}  // namespace ordvena::ai
