#pragma once
// The only road to the Ollama model server: one shared HTTP client, one retry policy, typed errors
// with German user messages, exact model-tag matching, downloads of missing models at start, the
// capability cache behind the "think" switch, the minimum-version check and the outcome of the most
// recent model and embedding call for the health endpoints.
//
// All state lives in one OllamaClient owned by the application and touched only on the event loop
// (no locks). Operations returning awaitable<...> are coroutines that must run on that loop; they
// never block. Functions marked "plain" are ordinary functions usable anywhere.
//
// The `settings` references passed to coroutines must stay alive until the coroutine ends (the
// application's settings live for the whole process).
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace ordvena {
class HttpClient;
}

namespace ordvena::ai {

using config::Settings;

inline constexpr const char* OLLAMA_MIN_VERSION = "0.30.3";
inline constexpr double HEALTH_TTL_SECONDS = 5.0;
inline constexpr double STARTUP_WAIT_SECONDS = 600.0;
inline constexpr double STARTUP_POLL_SECONDS = 15.0;
inline constexpr double CONNECT_TIMEOUT_SECONDS = 5.0;
inline constexpr double PROBE_TIMEOUT_SECONDS = 5.0;
inline constexpr double PULL_READ_TIMEOUT_SECONDS = 600.0;

enum class OllamaErrorKind { UNREACHABLE, TIMEOUT, MODEL_MISSING, SERVER_ERROR, BAD_REQUEST, INVALID_RESPONSE };

// The stored value: "unreachable", "timeout", "model_missing", ...
[[nodiscard]] const char* to_string(OllamaErrorKind kind) noexcept;

class OllamaError : public std::runtime_error {
 public:
  OllamaError(OllamaErrorKind kind, std::string detail, std::optional<std::string> model = std::nullopt);

  [[nodiscard]] OllamaErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] const std::optional<std::string>& model() const noexcept { return model_; }
  // The German message for end users (the model name, or "?" when there is none, where it is named).
  [[nodiscard]] std::string user_message() const;
  // what(): "<kind>: <detail>" or "<kind>" when the detail is empty.

 private:
  OllamaErrorKind kind_;
  std::string detail_;
  std::optional<std::string> model_;
};

// The German user message of a kind (plain).
[[nodiscard]] std::string user_message_for(OllamaErrorKind kind, const std::optional<std::string>& model);

struct CallOutcome {
  Clock::WallTime at;
  bool ok = false;
  std::string model;
  std::optional<std::string> error_kind;
  std::optional<std::string> error;

  // {"at": ISO text with offset, "ok", "model", "error_kind", "error"}
  [[nodiscard]] Json to_json() const;
};

struct OllamaProbe {
  bool reachable = false;
  std::vector<std::string> models;
  std::vector<std::string> missing;
  std::optional<std::string> error;
  // Names with a download running when the probe was made (they are reported as being downloaded).
  std::set<std::string> downloading;

  [[nodiscard]] bool ok() const { return reachable && missing.empty(); }
  // German status text, or nothing when all is well.
  [[nodiscard]] std::optional<std::string> message() const;
};

struct OllamaHealth {
  std::string status = "ok";  // "ok" or "warning"
  std::optional<std::string> message;
  OllamaProbe probe;
  std::optional<std::string> version;

  // One entry per configured model (LLM first, then embedding; empty settings left out):
  // {"name", "purpose", "available", "downloading"}.
  [[nodiscard]] Json configured_models(const Settings& settings) const;
};

// ---- plain helpers ----

// Seconds to wait after failed attempt `attempt` (from 0): 2 * 2^attempt, at most 30.
[[nodiscard]] double backoff_seconds(int attempt) noexcept;
// The name with an explicit tag: ":latest" appended when the last path segment has no ":".
[[nodiscard]] std::string normalize_model_name(const std::string& name);
[[nodiscard]] bool model_installed(const std::string& name, const std::vector<std::string>& installed);
// OLLAMA_MODEL then EMBEDDING_MODEL, empty values left out, duplicates removed.
[[nodiscard]] std::vector<std::string> configured_models(const Settings& settings);
// (major, minor, patch) or nothing; "0.0.0" (development builds) gives nothing.
[[nodiscard]] std::optional<std::array<int, 3>> parse_version(const std::string& text);
[[nodiscard]] std::optional<std::string> version_warning(const std::string& text,
                                                         const std::string& minimum = OLLAMA_MIN_VERSION);
// The status-rule error of an HTTP answer of status >= 400 (model attached).
[[nodiscard]] OllamaError error_from_status(int status, const std::string& body, std::optional<std::string> model);

class OllamaClient {
 public:
  explicit OllamaClient(Clock& clock);
  ~OllamaClient();
  OllamaClient(const OllamaClient&) = delete;
  OllamaClient& operator=(const OllamaClient&) = delete;

  [[nodiscard]] Clock& clock() const noexcept { return clock_; }

  // POST `path` with `payload` as JSON; the answer object. Retries UNREACHABLE and SERVER_ERROR
  // (OLLAMA_MAX_RETRIES times, waits backoff_seconds through the clock); records the outcome of
  // `purpose` ("llm" or "embedding"). `timeout_seconds` is the read and write limit. Raises OllamaError.
  boost::asio::awaitable<Json> post_json(std::string path, Json payload, const Settings& settings,
                                         double timeout_seconds, std::string purpose);

  // Installed model names ("name" then "model" of each entry, first-seen order). Raises OllamaError.
  boost::asio::awaitable<std::vector<std::string>> list_installed_models(const Settings& settings);

  // Reachability and model check; `required` defaults to configured_models(settings). Never raises
  // for Ollama failures.
  boost::asio::awaitable<OllamaProbe> probe_ollama(const Settings& settings,
                                                   std::optional<std::vector<std::string>> required = std::nullopt);

  // The server's version text, or nothing. Never raises.
  boost::asio::awaitable<std::optional<std::string>> get_ollama_version(const Settings& settings);

  // Cached for HEALTH_TTL_SECONDS; concurrent callers share one probe, and a cancelled caller does not
  // cancel it. Never raises for Ollama failures.
  boost::asio::awaitable<OllamaHealth> ollama_health(const Settings& settings);

  // Streams POST /api/pull; true when the stream reported success.
  boost::asio::awaitable<bool> pull_model(const Settings& settings, std::string name);
  // True when the model is installed afterwards (downloads it when OLLAMA_AUTO_PULL is on).
  boost::asio::awaitable<bool> ensure_model(const Settings& settings, std::string name);
  // True as soon as Ollama answers; false after `timeout_seconds` without an answer.
  boost::asio::awaitable<bool> wait_until_reachable(const Settings& settings, double timeout_seconds);
  // The start-up model check: EMBEDDING_MODEL first, then OLLAMA_MODEL; name -> available, in that
  // order. Never raises for Ollama failures.
  boost::asio::awaitable<std::vector<std::pair<std::string, bool>>> ensure_configured_models(
      const Settings& settings, double wait_seconds = STARTUP_WAIT_SECONDS);

  // Capability names of a model (cached per base URL and model), or nothing when unknown.
  boost::asio::awaitable<std::optional<std::set<std::string>>> model_capabilities(const Settings& settings,
                                                                                  std::string model);
  void forget_capability(const Settings& settings, const std::string& model, const std::string& capability);
  void drop_capabilities(const Settings& settings, const std::string& model);

  // purpose -> CallOutcome::to_json(), only purposes that had a call since start.
  [[nodiscard]] Json get_last_outcomes() const;
  [[nodiscard]] std::optional<CallOutcome> last_outcome(const std::string& purpose) const;
  void record_outcome(const std::string& purpose, const std::string& model, const OllamaError* error);

  // Names with a running download.
  [[nodiscard]] bool is_pulling(const std::string& name) const;
  [[nodiscard]] std::set<std::string> pulling() const;

  // Closes the shared HTTP client; the next request creates a new one. Called at shutdown after all
  // loops were cancelled and awaited.
  boost::asio::awaitable<void> aclose_client();

  // The shared HTTP client (created on first use); other model-server callers may use it too.
  [[nodiscard]] std::shared_ptr<HttpClient> http();

  struct HealthState;

 private:
  boost::asio::awaitable<OllamaHealth> compute_health(Settings settings);

  Clock& clock_;
  std::shared_ptr<HttpClient> http_;
  std::map<std::string, CallOutcome> outcomes_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> capabilities_;
  std::multiset<std::string> pulling_;
  std::unique_ptr<HealthState> health_;
};

// The "ollama" component of GET /api/health: {"status", "message"}. Never raises for Ollama failures.
boost::asio::awaitable<Json> ollama_health_component(OllamaClient& client, const Settings& settings);

}  // namespace ordvena::ai
