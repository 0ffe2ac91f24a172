/*
 * Builds chat requests for Ollama from a prompt and the settings, sends them through OllamaClient
 * and cleans and checks the answer. A JSON call runs from call_llm through chat_json to chat_once,
 * which assembles the payload, decides on the "think" field, posts, logs the metrics and strips
 * the reasoning. chat_json then validates the text and asks a second time when it finds problems;
 * the text variants take the same path without that check. Loading and filling templates stands
 * apart: the chat functions take a finished prompt. The one piece of changeable state is the
 * override of the template folder, guarded by a mutex.
 */
#include "ai/llm_service.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/install_layout.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"

namespace ordvena::ai {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.ollama"); }

// A function-local static is initialised on first use, so the lock also works for a caller that
// runs during static initialisation.
std::mutex& prompts_mutex() {
  static std::mutex m;
  return m;
}

// Empty means the default folder. The reference is handed out without locking, so callers must
// hold prompts_mutex() for as long as they use it.
std::optional<std::filesystem::path>& prompts_override() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

// Bytes from 0x80 up count as word characters, so every byte of a UTF-8 letter passes and a name
// such as "größe" is accepted. The parameter is unsigned because a plain char may be negative and
// would then miss that range.
bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// ---- chat request ----

struct ChatParams {
  // Unset leaves "format" out of the payload, which gives free text.
  std::optional<Json> format;  // "json" or a schema object
  double temperature = 0.1;
  // Unset leaves the option out, so the limit is up to the server.
  std::optional<int> num_predict;
  // In seconds; post_json applies it to each attempt, not to the call with its retries.
  double timeout = 120;
};

std::string label_of(const ChatParams& p) {
  if (!p.format) return "Text";
  return p.format->is_object() ? "Schema" : "JSON";
}

// Optional parts are left out rather than sent as null, and the system message precedes the user
// message. The "think" field is not set here because it depends on the capabilities that chat_once
// asks for.
Json build_chat_payload(const std::string& prompt, const Settings& settings,
                        const std::optional<std::string>& system_prompt, const ChatParams& p) {
  Json messages = Json::array();
  if (system_prompt) messages.push_back(Json{{"role", "system"}, {"content", *system_prompt}});
  messages.push_back(Json{{"role", "user"}, {"content", prompt}});
  Json options = Json::object();
  options["temperature"] = p.temperature;
  options["num_ctx"] = settings.OLLAMA_NUM_CTX;
  if (p.num_predict) options["num_predict"] = *p.num_predict;
  Json payload = Json::object();
  payload["model"] = settings.OLLAMA_MODEL;
  payload["messages"] = std::move(messages);
  // Without streaming Ollama sends one JSON object; post_json parses the whole body as a single
  // document and would reject a sequence of lines.
  payload["stream"] = false;
  payload["options"] = std::move(options);
  payload["keep_alive"] = settings.OLLAMA_KEEP_ALIVE;
  if (p.format) payload["format"] = *p.format;
  return payload;
}

// A missing or non-numeric counter becomes 0, so a gap in the metrics does not turn a usable
// answer into an error.
double number_of(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

void log_metrics(const Json& answer, const std::string& label, const Settings& settings) {
  std::string model = settings.OLLAMA_MODEL;
  if (auto it = answer.find("model"); it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
    model = it->get<std::string>();
  }
  const auto prompt_tokens = static_cast<long long>(number_of(answer, "prompt_eval_count"));
  const auto output_tokens = static_cast<long long>(number_of(answer, "eval_count"));
  // Ollama reports durations in nanoseconds; the log shows seconds.
  constexpr double ns = 1e9;
  log()->info(
      "LLM-{}: Modell {}, Prompt {} Tokens ({:.1f}s), Ausgabe {} Tokens ({:.1f}s), Laden {:.1f}s, gesamt {:.1f}s",
      label, model, prompt_tokens, number_of(answer, "prompt_eval_duration") / ns, output_tokens,
      number_of(answer, "eval_duration") / ns, number_of(answer, "load_duration") / ns,
      number_of(answer, "total_duration") / ns);
  // A prompt that nearly fills the window was probably cut. With OLLAMA_NUM_CTX = 8192 the limit
  // is 7782.4, so the warning starts at 7783 tokens.
  if (static_cast<double>(prompt_tokens) >= 0.95 * settings.OLLAMA_NUM_CTX) {
    log()->warn(
        "LLM-Prompt fuellt das Kontextfenster ({} von {} Tokens) \xE2\x80\x94 Text wurde eventuell abgeschnitten. "
        "OLLAMA_NUM_CTX erhoehen.",
        prompt_tokens, settings.OLLAMA_NUM_CTX);
  }
  // "length" means the model stopped at the token limit. It is only logged here; a JSON answer
  // broken off this way is caught by the check in chat_json.
  if (auto it = answer.find("done_reason");
      it != answer.end() && it->is_string() && it->get<std::string>() == "length") {
    log()->warn("LLM-{}-Antwort wurde bei der Token-Grenze abgeschnitten", label);
  }
}

void log_think_rejected(const std::string& model) {
  log()->warn("Ollama lehnt 'think' fuer {} ab \xE2\x80\x94 sende ohne", model);
}

// Any missing or wrongly typed part yields an empty string, so an odd answer is handled like an
// empty one: chat_json asks again, call_llm returns nothing.
std::string answer_content(const Json& answer) {
  auto msg = answer.find("message");
  if (msg == answer.end() || !msg->is_object()) return {};
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

// One chat request, with the "think" switch and its single retry without it.
asio::awaitable<std::string> chat_once(OllamaClient& client, const std::string& prompt, const Settings& settings,
                                       const std::optional<std::string>& system_prompt, const ChatParams& params) {
  const std::string label = label_of(params);
  Json payload = build_chat_payload(prompt, settings, system_prompt, params);
  const auto caps = co_await client.model_capabilities(settings, settings.OLLAMA_MODEL);
  // Unknown capabilities count as "may think": the field is sent, and a refusal is dealt with by
  // the resend below.
  const bool think = !caps || caps->count("thinking") > 0;
  if (think) payload["think"] = settings.OLLAMA_THINK;

  Json answer;
  // co_await is not allowed inside a catch handler, so the handler only notes that a second
  // request is due.
  bool resend = false;
  try {
    answer = co_await client.post_json("/api/chat", payload, settings, params.timeout, "llm");
  } catch (const OllamaError& e) {
    // BAD_REQUEST covers many causes, so the error text must also mention "think" before the field
    // is blamed. Everything else goes to the caller unchanged.
    if (!think || e.kind() != OllamaErrorKind::BAD_REQUEST ||
        str::to_lower_ascii(e.detail()).find("think") == std::string::npos) {
      throw;
    }
    resend = true;
  }
  if (resend) {
    log_think_rejected(settings.OLLAMA_MODEL);
    // Without this the next call would send the field again and pay for another refused request.
    client.forget_capability(settings, settings.OLLAMA_MODEL, "thinking");
    payload.erase("think");
    // This request stands outside the try block, so its error reaches the caller and there is no
    // third request.
    answer = co_await client.post_json("/api/chat", payload, settings, params.timeout, "llm");
  }
  log_metrics(answer, label, settings);
  std::string text = strip_reasoning(answer_content(answer));
  if (text.empty()) log()->warn("LLM-{}-Antwort leer", label);
  co_return text;
}

// With a schema, Ollama gets the schema object as "format"; without one it gets the string "json",
// which asks for JSON of any shape.
ChatParams json_params(const Settings& settings, const std::optional<Json>& schema) {
  ChatParams p;
  p.format = schema ? *schema : Json("json");
  p.temperature = 0.1;
  p.num_predict = settings.OLLAMA_NUM_PREDICT;
  p.timeout = settings.OLLAMA_ANALYSIS_TIMEOUT;
  return p;
}

// Neither a format nor num_predict is set, so the answer is unconstrained and its length is not
// limited from here.
ChatParams text_params(const Settings& settings) {
  ChatParams p;
  p.temperature = 0.3;
  p.timeout = settings.OLLAMA_TIMEOUT;
  return p;
}

// Shows at most five problems, so a long array of bad items does not flood the log. The minimum
// keeps the end iterator inside the vector for shorter lists.
void log_invalid_json(int attempt, const std::vector<std::string>& problems) {
  std::vector<std::string> first(problems.begin(), problems.begin() + std::min<std::size_t>(5, problems.size()));
  log()->warn("LLM-JSON-Antwort ungueltig (Versuch {}/2): {}", attempt, str::join(first, "; "));
}

// ---- schema ----

std::string type_name(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  // Must come before the test for "number", since is_number() is also true for integers and 3
  // would be reported as "number".
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  return "unbekannt";
}

// Whether a number is an integer depends on how it was written: 3 passes as "integer" and
// "number", while 3.0 is parsed as floating point and passes only as "number".
bool has_type(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "integer") return v.is_number_integer();  // booleans are not numbers here
  if (type == "number") return v.is_number();
  return true;  // an unknown type name accepts any value
}

}  // namespace

void set_prompts_dir(std::filesystem::path dir) {
  std::lock_guard lock(prompts_mutex());
  prompts_override() = std::move(dir);
}

// Returns a copy made under the lock, so a later set_prompts_dir does not change a path already
// handed out.
std::filesystem::path prompts_dir() {
  {
    std::lock_guard lock(prompts_mutex());
    if (prompts_override()) return *prompts_override();
  }
  return config::executable_dir() / "prompts";
}

std::string load_prompt_template(const std::string& name) { return load_prompt_template(name, prompts_dir()); }

std::string load_prompt_template(const std::string& name, const std::filesystem::path& dir) {
  std::error_code ec;
  // The absolute form gives the error message a full path. If it cannot be formed, the path as
  // given is used.
  std::filesystem::path path = std::filesystem::absolute(dir / name, ec);
  if (ec) path = dir / name;
  std::ifstream in(path, std::ios::binary);
  // On some systems a directory can be opened as a stream and fails only on reading, hence the
  // separate test.
  if (!in || std::filesystem::is_directory(path, ec)) {
    throw PromptTemplateNotFound("Prompt-Template nicht gefunden: " + path.string());
  }
  std::ostringstream buf;
  // For an empty file this inserts nothing and sets the fail bit of buf; str() still returns the
  // empty text, so an empty template is not an error.
  buf << in.rdbuf();
  return buf.str();
}

// An unknown name gives back the whole match, braces included: "{a} {b}" with a = "1" becomes "1
// {b}". A JSON sample such as {"x": 1} is left alone because a quote is not a word character.
std::string fill_prompt(const std::string& tmpl, const PromptValues& values) {
  static const Regex placeholder(R"(\{(\w+)\})");
  return placeholder.replace_all(tmpl, [&](const RegexMatch& m) {
    auto it = values.find(m.str(1));
    return it == values.end() ? m.str(0) : it->second;
  });
}

// Copies the template character by character and resolves braces on the way: "{{x}} {a}" with a =
// "1" becomes "{x} 1". Inserted values go straight to the output, so braces in them are not
// interpreted.
std::string fill_prompt_strict(const std::string& tmpl, const PromptValues& values) {
  std::string out;
  out.reserve(tmpl.size());
  for (std::size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        i += 2;
        continue;
      }
      // Takes the nearest closing brace, so "{a{b}" yields the name "a{b", which the word test
      // below rejects.
      const auto close = tmpl.find('}', i + 1);
      if (close == std::string::npos) throw PromptTemplateError("Einzelne '{' im Prompt-Template");
      const std::string name = tmpl.substr(i + 1, close - i - 1);
      const bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return is_word_byte(static_cast<unsigned char>(ch));
      });
      auto it = values.find(name);
      if (!word || it == values.end()) {
        throw PromptTemplateError("Unbekannter Platzhalter im Prompt-Template: {" + name + "}");
      }
      out += it->second;
      i = close + 1;
    } else if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      // The closing brace of a placeholder is skipped by the branch above, so one met here has no
      // partner.
      throw PromptTemplateError("Einzelne '}' im Prompt-Template");
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Walks value and schema together and gathers the problems instead of stopping at the first.
// Keywords outside the supported subset are ignored, and members that "properties" does not list
// are accepted.
std::vector<std::string> schema_violations(const Json& value, const Json& schema, const std::string& path) {
  std::vector<std::string> problems;
  if (!schema.is_object()) return problems;

  if (auto t = schema.find("type"); t != schema.end()) {
    std::vector<std::string> types;
    if (t->is_string()) types.push_back(t->get<std::string>());
    if (t->is_array()) {
      for (const auto& e : *t) {
        if (e.is_string()) types.push_back(e.get<std::string>());
      }
    }
    if (!types.empty() &&
        std::none_of(types.begin(), types.end(), [&](const std::string& ty) { return has_type(value, ty); })) {
      // With the wrong type the remaining checks would only add follow-up messages, so this level
      // ends here.
      problems.push_back(path + ": Typ " + type_name(value) + " statt " + str::join(types, "/"));
      return problems;
    }
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    if (std::none_of(e->begin(), e->end(), [&](const Json& allowed) { return allowed == value; })) {
      problems.push_back(path + ": Wert " + value.dump() + " nicht erlaubt");
    }
  }
  // Both limits are inclusive: for "$.score" with maximum 1, the value 1 passes and 1.2 gives
  // "$.score: 1.2 > 1".
  if (value.is_number()) {
    if (auto mn = schema.find("minimum"); mn != schema.end() && mn->is_number() && value < *mn) {
      problems.push_back(path + ": " + value.dump() + " < " + mn->dump());
    }
    if (auto mx = schema.find("maximum"); mx != schema.end() && mx->is_number() && value > *mx) {
      problems.push_back(path + ": " + value.dump() + " > " + mx->dump());
    }
  }
  if (value.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& key : *req) {
        if (key.is_string() && !value.contains(key.get<std::string>())) {
          problems.push_back(path + "." + key.get<std::string>() + " fehlt");
        }
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [key, sub] : props->items()) {
        // An absent member is no problem at this point; only "required" reports it.
        if (auto member = value.find(key); member != value.end()) {
          auto more = schema_violations(*member, sub, path + "." + key);
          problems.insert(problems.end(), more.begin(), more.end());
        }
      }
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The index becomes part of the path, so the third entry of "tags" is reported as
        // "$.tags[2]".
        auto more = schema_violations(value[i], *items, path + "[" + std::to_string(i) + "]");
        problems.insert(problems.end(), more.begin(), more.end());
      }
    }
  }
  return problems;
}

// Without a schema the root must be an object, so "[1]" is refused. With one, the root type is
// checked only if the schema names it.
std::vector<std::string> json_answer_problems(const std::string& text, const std::optional<Json>& schema) {
  if (str::trim_view(text).empty()) return {"leere Antwort"};
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return {std::string("kein gueltiges JSON (") + e.what() + ")"};
  }
  if (!schema) {
    if (!value.is_object()) return {"kein JSON-Objekt"};
    return {};
  }
  return schema_violations(value, *schema);
}

// "<think>a</think>\n\nb" becomes "b". An opening tag without its closing tag ends the search, and
// the text from there on is kept, tag included.
std::string strip_reasoning(const std::string& text) {
  static constexpr std::string_view open = "<think>";
  static constexpr std::string_view close = "</think>";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto start = text.find(open, pos);
    if (start == std::string::npos) break;
    const auto end = text.find(close, start + open.size());
    if (end == std::string::npos) break;
    out.append(text, pos, start - pos);
    pos = end + close.size();
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                                 text[pos] == '\f' || text[pos] == '\v')) {
      ++pos;
    }
  }
  out.append(text, pos, std::string::npos);
  return str::trim(out);
}

// Both attempts send the same request. An OllamaError is not caught, so it ends the call at once,
// even on the first attempt. The prompt is taken by value because the coroutine needs it across
// suspensions; client and settings are references and must outlive the call.
asio::awaitable<std::string> chat_json(OllamaClient& client, std::string prompt, const Settings& settings,
                                       std::optional<std::string> system_prompt, std::optional<Json> schema) {
  const ChatParams params = json_params(settings, schema);
  std::string text;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    text = co_await chat_once(client, prompt, settings, system_prompt, params);
    const auto problems = json_answer_problems(text, schema);
    if (problems.empty()) co_return text;
    log_invalid_json(attempt, problems);
  }
  // Reached after two invalid answers: the caller gets the last one and must be ready for text
  // that does not parse.
  co_return text;
}

asio::awaitable<std::string> chat_text(OllamaClient& client, std::string prompt, const Settings& settings,
                                       std::optional<std::string> system_prompt) {
  const ChatParams params = text_params(settings);
  std::string text = co_await chat_once(client, prompt, settings, system_prompt, params);
  co_return text;
}

// A returned text is not empty but may still break the schema, since chat_json gives back its
// second answer unchecked by the caller's rules.
asio::awaitable<std::optional<std::string>> call_llm(OllamaClient& client, std::string prompt, const Settings& settings,
                                                     std::optional<std::string> system_prompt,
                                                     std::optional<Json> schema) {
  std::string text;
  // Only OllamaError is turned into "nothing"; other exceptions, such as a cancellation, pass
  // through.
  try {
    text = co_await chat_json(client, std::move(prompt), settings, std::move(system_prompt), std::move(schema));
  } catch (const OllamaError&) {
    co_return std::nullopt;  // post_json has logged it and recorded the outcome
  }
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

// Unlike call_llm it does not ask again after an empty answer; one empty text already gives
// nothing.
asio::awaitable<std::optional<std::string>> call_llm_text(OllamaClient& client, std::string prompt,
                                                          const Settings& settings,
                                                          std::optional<std::string> system_prompt) {
  std::string text;
  try {
    text = co_await chat_text(client, std::move(prompt), settings, std::move(system_prompt));
  } catch (const OllamaError&) {
    co_return std::nullopt;
  }
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

}  // namespace ordvena::ai
