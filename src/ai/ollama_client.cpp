/*
 * Talks to an Ollama server over HTTP: JSON posts, the model list, version, capabilities and
 * downloads, and a health result built from these. post_json sorts failures into kinds, retries
 * some and records the final outcome per purpose; compute_health reads the "llm" outcome when its
 * probe finds nothing wrong. At start-up ensure_configured_models waits for the server, then
 * probes and, if allowed, pulls one model after another. Running downloads are listed in pulling_,
 * which lets messages tell a loading model from an absent one. The shared maps, cache and HTTP
 * client have no lock, so coroutines using one client must not run in parallel.
 */
#include "ai/ollama_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <date/date.h>

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::ai {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.ollama"); }

// Negative input becomes zero and the rest is rounded to whole milliseconds, so 2.5 gives 2500.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

Clock::Duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// One limit for all phases, used by the small queries (model list, version, capabilities), so that
// a hanging server does not hold them up for the length of a chat call.
HttpTimeouts probe_timeouts() { return HttpTimeouts::all(to_ms(PROBE_TIMEOUT_SECONDS)); }

// Cancellation of the calling coroutine must pass through the catch-all handlers of the loops.
bool is_cancellation(const std::exception& e) {
  // Asio reports a cancelled operation as a system_error with operation_aborted; any other
  // exception type makes the cast return null.
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

std::string kind_value(OllamaErrorKind kind) { return to_string(kind); }

std::string compose_what(OllamaErrorKind kind, const std::string& detail) {
  return detail.empty() ? kind_value(kind) : kind_value(kind) + ": " + detail;
}

// The error text of an HTTP answer: Ollama's "error" field, else the trimmed body (first 300
// characters), else "HTTP <status>".
std::string status_error_text(int status, const std::string& body) {
  // With exceptions switched off, a body that is not JSON, such as a proxy's HTML page, gives a
  // discarded value and falls through to the plain text below.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && !it->is_null()) {
      // An "error" that is not a string, for example an object, is shown as its JSON text.
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      if (!text.empty()) return text;
    }
  }
  std::string text = str::trim(body);
  if (text.size() > 300) {
    // Cut at a character boundary: 300 code points, not bytes.
    std::size_t pos = 0;
    int chars = 0;
    while (pos < text.size() && chars < 300) {
      const auto c = static_cast<unsigned char>(text[pos]);
      // The lead byte tells the length of the UTF-8 sequence. 200 two-byte letters take 400 bytes
      // and enter this branch, but the loop ends after 200 characters at position 400, so nothing
      // is cut.
      pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++chars;
    }
    // A sequence broken off at the end can push pos past the text; without the minimum, resize
    // would then append zero bytes.
    text.resize(std::min(pos, text.size()));
  }
  if (text.empty()) return "HTTP " + std::to_string(status);
  return text;
}

std::string format_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(str::quoted(n));
  return "[" + str::join(quoted, ", ") + "]";
}

void log_auto_pull_off(const std::string& name) {
  log()->warn(
      "Ollama-Modell '{}' fehlt \xE2\x80\x94 automatischer Download ist abgeschaltet (OLLAMA_AUTO_PULL=false). "
      "Bitte 'ollama pull {}' ausfuehren.",
      name, name);
}

// Fixed warnings of the model check.
void log_unreachable_model(const std::string& name) {
  log()->warn("Ollama nicht erreichbar \xE2\x80\x94 Modell '{}' kann nicht geprueft werden", name);
}

void log_never_reachable(double wait_seconds, const std::vector<std::string>& names) {
  log()->warn("Ollama nach {:.0f}s nicht erreichbar \xE2\x80\x94 Modelle {} werden nicht geprueft", wait_seconds,
              format_list(names));
}

// EMBEDDING_MODEL first, then OLLAMA_MODEL; empty values left out, duplicates removed.
std::vector<std::string> startup_model_order(const Settings& settings) {
  std::vector<std::string> names;
  for (const auto* v : {&settings.EMBEDDING_MODEL, &settings.OLLAMA_MODEL}) {
    if (!v->empty() && std::find(names.begin(), names.end(), *v) == names.end()) names.push_back(*v);
  }
  return names;
}

// Streaming is switched on because pull_model reads progress and result from the single lines.
std::string pull_body(const std::string& name) {
  return Json{{"model", name}, {"name", name}, {"stream", true}}.dump();
}

std::string join_names(const std::vector<std::string>& names) { return str::join(names, ", "); }

}  // namespace

// These names appear in the text of what() and as "error_kind" in the recorded outcomes, so a
// changed name shows there too. The return after the switch serves a value outside the
// enumeration.
const char* to_string(OllamaErrorKind kind) noexcept {
  switch (kind) {
    case OllamaErrorKind::UNREACHABLE:
      return "unreachable";
    case OllamaErrorKind::TIMEOUT:
      return "timeout";
    case OllamaErrorKind::MODEL_MISSING:
      return "model_missing";
    case OllamaErrorKind::SERVER_ERROR:
      return "server_error";
    case OllamaErrorKind::BAD_REQUEST:
      return "bad_request";
    case OllamaErrorKind::INVALID_RESPONSE:
      return "invalid_response";
  }
  return "unreachable";
}

// Gives a text for users without the technical detail, which stays in what() and detail(). Only
// MODEL_MISSING uses the model; an absent or empty name is shown as "?".
std::string user_message_for(OllamaErrorKind kind, const std::optional<std::string>& model) {
  switch (kind) {
    case OllamaErrorKind::UNREACHABLE:
      return "Der KI-Dienst (Ollama) ist nicht erreichbar.";
    case OllamaErrorKind::TIMEOUT:
      return "Der KI-Dienst (Ollama) hat nicht rechtzeitig geantwortet.";
    case OllamaErrorKind::MODEL_MISSING:
      return "Das KI-Modell \xE2\x80\x9E" + (model && !model->empty() ? *model : std::string("?")) +
             "\xE2\x80\x9C ist in Ollama nicht installiert.";
    case OllamaErrorKind::SERVER_ERROR:
      return "Der KI-Dienst (Ollama) hat einen internen Fehler gemeldet.";
    case OllamaErrorKind::BAD_REQUEST:
      return "Der KI-Dienst (Ollama) hat die Anfrage abgelehnt.";
    case OllamaErrorKind::INVALID_RESPONSE:
      return "Der KI-Dienst (Ollama) hat eine unbrauchbare Antwort geliefert.";
  }
  return "Der KI-Dienst (Ollama) ist nicht erreichbar.";
}

// The base class is initialised first, so compose_what reads detail before it is moved into the
// member. Moving it any earlier would empty the message.
OllamaError::OllamaError(OllamaErrorKind kind, std::string detail, std::optional<std::string> model)
    : std::runtime_error(compose_what(kind, detail)),
      kind_(kind),
      detail_(std::move(detail)),
      model_(std::move(model)) {}

std::string OllamaError::user_message() const { return user_message_for(kind_, model_); }

// Cutting to microseconds fixes the fraction at six digits, as in "08:30:00.250000+00:00". The
// offset is a fixed text, so `at` must be UTC.
Json CallOutcome::to_json() const {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(at);
  return Json{{"at", date::format("%FT%T", micros) + "+00:00"},
              {"ok", ok},
              {"model", model},
              {"error_kind", error_kind ? Json(*error_kind) : Json(nullptr)},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

// Returns nothing when all wanted models are there. Otherwise the missing ones are split into
// absent and loading: with a and b missing and b in download the text is "Modell a nicht
// installiert; Modell b wird heruntergeladen". The lookup in downloading is by exact name, so a
// pull has to use the name as configured.
std::optional<std::string> OllamaProbe::message() const {
  if (!reachable) return error ? *error : user_message_for(OllamaErrorKind::UNREACHABLE, std::nullopt);
  if (missing.empty()) return std::nullopt;
  std::vector<std::string> loading;
  std::vector<std::string> absent;
  for (const auto& m : missing) (downloading.count(m) ? loading : absent).push_back(m);
  std::vector<std::string> parts;
  if (!absent.empty()) {
    parts.push_back(std::string(absent.size() == 1 ? "Modell " : "Modelle ") + join_names(absent) +
                    " nicht installiert");
  }
  if (!loading.empty()) {
    parts.push_back(std::string(loading.size() == 1 ? "Modell " : "Modelle ") + join_names(loading) +
                    (loading.size() == 1 ? " wird" : " werden") + " heruntergeladen");
  }
  return str::join(parts, "; ");
}

// Lists one entry per purpose, so a model configured for both appears twice. While the server is
// unreachable no model counts as available.
Json OllamaHealth::configured_models(const Settings& settings) const {
  Json out = Json::array();
  auto add = [&](const std::string& name, const char* purpose) {
    if (name.empty()) return;
    out.push_back(Json{{"name", name},
                       {"purpose", purpose},
                       {"available", probe.reachable && model_installed(name, probe.models)},
                       {"downloading", probe.downloading.count(name) > 0}});
  };
  add(settings.OLLAMA_MODEL, "llm");
  add(settings.EMBEDDING_MODEL, "embedding");
  return out;
}

// Waits 2, 4, 8 and 16 seconds for attempts 0 to 3 and 30 seconds from then on. The early return
// also keeps the shift small, as a large attempt number would overflow it.
double backoff_seconds(int attempt) noexcept {
  if (attempt < 0) attempt = 0;
  if (attempt >= 4) return 30.0;
  return std::min(30.0, 2.0 * static_cast<double>(1 << attempt));
}

// Adds the default tag, so "m" becomes "m:latest" and "m:7b" stays. Blank input stays empty.
std::string normalize_model_name(const std::string& name) {
  std::string n = str::trim(name);
  if (n.empty()) return n;
  // Only the part after the last slash is searched for a tag, because the colon of a port is none:
  // "host:5000/m" becomes "host:5000/m:latest".
  const auto slash = n.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(n) : std::string_view(n).substr(slash + 1);
  if (last.find(':') == std::string_view::npos) n += ":latest";
  return n;
}

// Both sides are normalised, so a configured "m" matches an installed "m:latest" but not "m:7b".
bool model_installed(const std::string& name, const std::vector<std::string>& installed) {
  const std::string wanted = normalize_model_name(name);
  return std::any_of(installed.begin(), installed.end(),
                     [&](const std::string& m) { return normalize_model_name(m) == wanted; });
}

// Puts the chat model first, the reverse of startup_model_order. A probe without an explicit list
// reports missing models in this order.
std::vector<std::string> configured_models(const Settings& settings) {
  std::vector<std::string> out;
  for (const auto* v : {&settings.OLLAMA_MODEL, &settings.EMBEDDING_MODEL}) {
    if (!v->empty() && std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

// Drops a leading "v" and everything from the first "-" or "+", then fills missing parts with 0:
// "v0.5-rc1" gives {0, 5, 0}. More than three parts or a part that is not a plain number gives
// nothing.
std::optional<std::array<int, 3>> parse_version(const std::string& text) {
  std::string t = str::trim(text);
  if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.erase(0, 1);
  t = t.substr(0, t.find('-'));
  t = t.substr(0, t.find('+'));
  const auto parts = str::split(t, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  std::array<int, 3> v{0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // At most nine digits, so the largest value, 999999999, fits an int and stoi cannot go out of
    // range.
    if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    v[i] = std::stoi(p);
  }
  // All zeros count as no usable version, so a server that reports "0.0.0" gets no warning about
  // its age.
  if (v == std::array<int, 3>{0, 0, 0}) return std::nullopt;
  return v;
}

// The arrays are compared number by number, so 0.10.0 is newer than 0.9.5, which a comparison of
// the texts would get wrong. If either version cannot be read there is no warning.
std::optional<std::string> version_warning(const std::string& text, const std::string& minimum) {
  const auto have = parse_version(text);
  const auto need = parse_version(minimum);
  if (!have || !need || !(*have < *need)) return std::nullopt;
  return "Ollama " + text + " ist \xC3\xA4lter als " + minimum + " \xE2\x80\x94 bitte aktualisieren";
}

// A 404 means a missing model only if its text says "not found"; other codes below 500 become
// BAD_REQUEST. The server's text is kept in the detail because chat_once searches it for "think".
OllamaError error_from_status(int status, const std::string& body, std::optional<std::string> model) {
  const std::string text = status_error_text(status, body);
  if (status == 404 && str::to_lower_ascii(text).find("not found") != std::string::npos) {
    return OllamaError(OllamaErrorKind::MODEL_MISSING, text, std::move(model));
  }
  const std::string detail = "HTTP " + std::to_string(status) + ": " + text;
  if (status >= 500) return OllamaError(OllamaErrorKind::SERVER_ERROR, detail, std::move(model));
  return OllamaError(OllamaErrorKind::BAD_REQUEST, detail, std::move(model));
}

// ---------------------------------------------------------------------------------------------

// The cached health result and the probe in flight (shared by concurrent callers).
struct OllamaClient::HealthState {
  // Held by shared pointer in the completion handler and in each waiter, so it outlives its
  // removal from in_flight.
  struct InFlight {
    // With the latest possible expiry the timer serves purely as a signal that ends by
    // cancellation.
    explicit InFlight(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer signal;  // cancelled when the probe ends, which wakes every waiter
    bool done = false;
    std::optional<OllamaHealth> result;
    // Set instead of result when the probe threw; each waiter rethrows it.
    std::exception_ptr error;
  };
  // The time of storing, on the monotonic clock so that changes of the system time do not matter,
  // and the result.
  std::optional<std::pair<Clock::MonoTime, OllamaHealth>> cache;
  // Null while no probe is running.
  std::shared_ptr<InFlight> in_flight;
};

OllamaClient::OllamaClient(Clock& clock) : clock_(clock), health_(std::make_unique<HealthState>()) {}
// Defined here because deleting health_ needs the complete HealthState.
OllamaClient::~OllamaClient() = default;

// Creates the client on first use, and again after aclose_client. Requests keep their own shared
// pointer while they wait, so the object survives a reset of http_ in the meantime.
std::shared_ptr<HttpClient> OllamaClient::http() {
  if (!http_) http_ = std::make_shared<HttpClient>();
  return http_;
}

asio::awaitable<void> OllamaClient::aclose_client() {
  if (http_) {
    http_->close();
    http_.reset();
  }
  co_return;
}

// Keeps only the latest outcome per purpose; a null error means success. The stored text is the
// user message, not the technical detail.
void OllamaClient::record_outcome(const std::string& purpose, const std::string& model, const OllamaError* error) {
  CallOutcome o;
  o.at = clock_.now();
  o.ok = error == nullptr;
  o.model = model;
  if (error) {
    o.error_kind = to_string(error->kind());
    o.error = error->user_message();
  }
  outcomes_[purpose] = std::move(o);
}

Json OllamaClient::get_last_outcomes() const {
  Json out = Json::object();
  for (const auto& [purpose, outcome] : outcomes_) out[purpose] = outcome.to_json();
  return out;
}

std::optional<CallOutcome> OllamaClient::last_outcome(const std::string& purpose) const {
  auto it = outcomes_.find(purpose);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

bool OllamaClient::is_pulling(const std::string& name) const { return pulling_.count(name) > 0; }

// pulling_ may hold a name several times when pulls overlap; the set returned here shows it once.
std::set<std::string> OllamaClient::pulling() const { return {pulling_.begin(), pulling_.end()}; }

// Server errors and failed or broken connections are retried; timeouts while reading or writing,
// refused requests and unusable answers are not. One outcome is recorded per call, after the last
// attempt, so a success after two failures counts as a success.
asio::awaitable<Json> OllamaClient::post_json(std::string path, Json payload, const Settings& settings,
                                              double timeout_seconds, std::string purpose) {
  HttpRequest req;
  req.method = "POST";
  req.url = settings.OLLAMA_BASE_URL + path;
  // Invalid UTF-8 in the prompt is replaced by the substitute character; by default dump() would
  // throw on it.
  req.body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.content_type = "application/json";
  std::optional<std::string> model;
  if (payload.is_object() && payload.contains("model") && payload["model"].is_string()) {
    model = payload["model"].get<std::string>();
  }
  // Connecting has its own limit, so a dead server is noticed without waiting for the long limit
  // meant for a working model.
  const HttpTimeouts timeouts{to_ms(CONNECT_TIMEOUT_SECONDS), to_ms(timeout_seconds), to_ms(timeout_seconds)};
  // A negative setting counts as 0, so at least one request is sent. With 2 retries there are
  // three attempts, with waits of 2 and 4 seconds between them.
  const int attempts = std::max(0, settings.OLLAMA_MAX_RETRIES) + 1;

  for (int attempt = 0;; ++attempt) {
    // Carries the failure out of the handler, because the wait before the next attempt needs
    // co_await, which a catch block does not allow.
    std::optional<OllamaError> error;
    bool retryable = false;
    try {
      auto client = http();
      HttpResponse res = co_await client->request(req, timeouts);
      if (res.status >= 400) {
        error = error_from_status(res.status, res.body, model);
        retryable = error->kind() == OllamaErrorKind::SERVER_ERROR;
      } else {
        Json j = Json::parse(res.body, nullptr, false);
        if (j.is_discarded()) {
          error.emplace(OllamaErrorKind::INVALID_RESPONSE, "Antwort ist kein JSON", model);
        } else if (!j.is_object()) {
          error.emplace(OllamaErrorKind::INVALID_RESPONSE, "Antwort ist kein JSON-Objekt", model);
        } else {
          record_outcome(purpose, model.value_or(""), nullptr);
          co_return j;
        }
      }
    } catch (const HttpTransportError& e) {
      // Asked first, so a failure to connect is retried even if it was a timeout.
      if (e.is_connect_failure()) {
        error.emplace(OllamaErrorKind::UNREACHABLE, std::string(e.name()), model);
        retryable = true;
      } else if (e.failure() == HttpFailure::ReadTimeout || e.failure() == HttpFailure::WriteTimeout) {
        // A model that is still thinking would block several times the limit when retried.
        error.emplace(OllamaErrorKind::TIMEOUT,
                      fmt::format("{} nach {}s", e.name(), static_cast<long long>(timeout_seconds)), model);
      } else {
        error.emplace(OllamaErrorKind::UNREACHABLE, fmt::format("{}: {}", e.name(), e.what()), model);
        retryable = true;
      }
    }

    // A success has already returned, so error is set from here on. The last attempt skips the
    // wait and goes straight to the log and the throw.
    if (retryable && attempt + 1 < attempts) {
      const double wait = backoff_seconds(attempt);
      log()->warn("Ollama {} {} (Versuch {}/{}), warte {:.1f}s ...", path, error->what(), attempt + 1, attempts, wait);
      co_await clock_.sleep_for(to_duration(wait));
      continue;
    }
    log()->error("Ollama {} fehlgeschlagen (Modell {}): {}", path, model.value_or("None"), error->what());
    record_outcome(purpose, model.value_or(""), &*error);
    throw *error;
  }
}

// Asks once, without retries, and records no outcome, so probing does not overwrite the result of
// the last real call.
asio::awaitable<std::vector<std::string>> OllamaClient::list_installed_models(const Settings& settings) {
  HttpResponse res;
  std::optional<OllamaError> error;
  try {
    auto client = http();
    res = co_await client->get(settings.OLLAMA_BASE_URL + "/api/tags", probe_timeouts());
  } catch (const HttpTransportError& e) {
    error.emplace(e.is_timeout() ? OllamaErrorKind::TIMEOUT : OllamaErrorKind::UNREACHABLE, std::string(e.name()));
  }
  if (error) throw *error;
  if (res.status != 200) throw error_from_status(res.status, res.body, std::nullopt);
  Json j = Json::parse(res.body, nullptr, false);
  // An answer without a "models" array is an error and not an empty list, which would make every
  // model look uninstalled.
  if (j.is_discarded() || !j.is_object() || !j.contains("models") || !j["models"].is_array()) {
    throw OllamaError(OllamaErrorKind::INVALID_RESPONSE, "Modellliste unlesbar");
  }
  std::vector<std::string> names;
  for (const auto& entry : j["models"]) {
    if (!entry.is_object()) continue;
    // A name may stand under either key; both are collected, and equal values are kept once.
    for (const char* key : {"name", "model"}) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) continue;
      std::string value = it->get<std::string>();
      if (!value.empty() && std::find(names.begin(), names.end(), value) == names.end()) names.push_back(value);
    }
  }
  co_return names;
}

// An OllamaError does not leave this function: it ends up as reachable = false with the user
// message in error. Without an explicit list the configured models are checked.
asio::awaitable<OllamaProbe> OllamaClient::probe_ollama(const Settings& settings,
                                                        std::optional<std::vector<std::string>> required) {
  const std::vector<std::string> wanted = required ? *required : configured_models(settings);
  OllamaProbe probe;
  std::optional<std::string> failure;
  try {
    probe.models = co_await list_installed_models(settings);
    probe.reachable = true;
  } catch (const OllamaError& e) {
    failure = e.user_message();
  }
  // Read after the request, so it shows the downloads running now and not those from before the
  // wait.
  probe.downloading = pulling();
  if (!probe.reachable) {
    // missing stays empty here, as nothing is known about the models; message() therefore tests
    // reachable first.
    probe.error = failure;
    co_return probe;
  }
  for (const auto& name : wanted) {
    if (!model_installed(name, probe.models)) probe.missing.push_back(name);
  }
  co_return probe;
}

// Best effort: a transport failure, another status or an unreadable body gives nothing, and the
// health result then simply has no version.
asio::awaitable<std::optional<std::string>> OllamaClient::get_ollama_version(const Settings& settings) {
  HttpResponse res;
  try {
    auto client = http();
    res = co_await client->get(settings.OLLAMA_BASE_URL + "/api/version", probe_timeouts());
  } catch (const HttpTransportError&) {
    co_return std::nullopt;
  }
  if (res.status != 200) co_return std::nullopt;
  Json j = Json::parse(res.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) co_return std::nullopt;
  auto it = j.find("version");
  if (it == j.end() || it->is_null()) co_return std::nullopt;
  co_return it->is_string() ? it->get<std::string>() : it->dump();
}

// Takes the settings by value because it runs as a coroutine of its own and may outlive the caller
// whose reference it came from.
asio::awaitable<OllamaHealth> OllamaClient::compute_health(Settings settings) {
  OllamaHealth h;
  h.probe = co_await probe_ollama(settings);
  if (h.probe.reachable) h.version = co_await get_ollama_version(settings);
  h.message = h.probe.message();
  // The last chat call matters only if the probe found nothing wrong, and only if it used the
  // model configured now; after a change of OLLAMA_MODEL an old failure no longer shows.
  if (!h.message) {
    auto it = outcomes_.find("llm");
    if (it != outcomes_.end() && !it->second.ok && it->second.model == settings.OLLAMA_MODEL) {
      h.message = "Letzter KI-Aufruf fehlgeschlagen: " + it->second.error.value_or("");
    }
  }
  // An outdated version turns even an otherwise good state into a warning and is named before any
  // other message.
  if (h.version) {
    if (auto warning = version_warning(*h.version)) {
      h.message = h.message ? *warning + "; " + *h.message : *warning;
    }
  }
  h.status = h.message ? "warning" : "ok";
  // Stored here and not by the waiters, so the result is kept even if all of them were cancelled.
  health_->cache.emplace(clock_.monotonic(), h);
  co_return h;
}

// Answers from the cache while it is fresh, otherwise joins the running probe or starts one.
// Neither the cache nor the join compares settings, so changed settings show with the next probe.
asio::awaitable<OllamaHealth> OllamaClient::ollama_health(const Settings& settings) {
  if (health_->cache && clock_.monotonic() - health_->cache->first < to_duration(HEALTH_TTL_SECONDS)) {
    co_return health_->cache->second;
  }
  if (!health_->in_flight) {
    auto ex = co_await asio::this_coro::executor;
    auto flight = std::make_shared<HealthState::InFlight>(ex);
    // Registered before the spawn, so that a second caller finds this probe and does not start
    // another.
    health_->in_flight = flight;
    // The probe runs on its own, so that a caller that is cancelled does not cancel it for the others.
    asio::co_spawn(ex, compute_health(settings), [this, flight](std::exception_ptr e, OllamaHealth h) {
      // The handler works on members, so the client must outlive a running probe.
      if (e) {
        flight->error = e;
      } else {
        flight->result = std::move(h);
      }
      // done has to be set before the timer is cancelled: a woken waiter looks at it to see
      // whether the probe has ended.
      flight->done = true;
      if (health_->in_flight == flight) health_->in_flight.reset();
      flight->signal.cancel();
    });
  }
  auto flight = health_->in_flight;
  while (!flight->done) {
    // The end of the probe and the cancellation of this caller both arrive as an aborted wait. The
    // tuple form returns the code instead of throwing, and done tells the two apart.
    auto [ec] = co_await flight->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (!flight->done) {
      auto state = co_await asio::this_coro::cancellation_state;
      // This caller was cancelled while the probe is still running: it leaves alone, and the
      // others keep waiting for the result.
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }
  if (flight->error) std::rethrow_exception(flight->error);
  co_return *flight->result;
}

// Returns true only when the stream reported "success". Transport failures, other HTTP statuses
// and errors in the stream are logged and give false.
asio::awaitable<bool> OllamaClient::pull_model(const Settings& settings, std::string name) {
  // The name counts as being downloaded for the whole call, whatever way it ends.
  struct Registration {
    std::multiset<std::string>& set;
    std::multiset<std::string>::iterator it;
    // Erases by iterator, which removes this call's entry alone; erasing by name would also remove
    // the entry of another pull of the same model.
    ~Registration() { set.erase(it); }
  } registration{pulling_, pulling_.insert(name)};

  log()->info("Lade Ollama-Modell '{}' herunter ...", name);
  HttpRequest req;
  req.method = "POST";
  req.url = settings.OLLAMA_BASE_URL + "/api/pull";
  req.body = pull_body(name);
  req.content_type = "application/json";
  const HttpTimeouts timeouts{to_ms(CONNECT_TIMEOUT_SECONDS), to_ms(PULL_READ_TIMEOUT_SECONDS),
                              to_ms(PULL_READ_TIMEOUT_SECONDS)};

  bool success = false;
  bool failed = false;
  bool progress_logged = false;
  long long last_percent = 0;
  Clock::MonoTime last_log{};
  // Handles one line of the stream and returns false once the result is known. Blank or unreadable
  // lines are skipped, so one of them does not end a long download.
  auto on_line = [&](std::string_view raw) {
    const auto line = str::trim_view(raw);
    if (line.empty()) return true;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return true;
    // Ollama can report a failure inside a stream that began with status 200, so the status alone
    // does not prove success.
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      if (!text.empty()) {
        log()->error("Pull von '{}' fehlgeschlagen: {}", name, text);
        failed = true;
        return false;
      }
    }
    const std::string status = j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>() : "";
    if (status == "success") {
      log()->info("Ollama-Modell '{}' bereit", name);
      success = true;
      return false;
    }
    const auto total = j.contains("total") && j["total"].is_number() ? j["total"].get<double>() : 0.0;
    // Lines without a total carry no progress, and the test keeps the division away from zero.
    if (total != 0.0 && j.contains("completed") && j["completed"].is_number()) {
      const auto percent = static_cast<long long>(std::floor(j["completed"].get<double>() * 100.0 / total));
      const auto now = clock_.monotonic();
      // Logs the first value, then every ten points or after 30 seconds: after 3% the next is 13%
      // or later. Ollama counts per layer, so the percentage can drop; then the time rule logs
      // next and sets the new base.
      if (!progress_logged || percent - last_percent >= 10 || now - last_log > std::chrono::seconds(30)) {
        log()->info("Pull '{}': {} {}%", name, status, percent);
        progress_logged = true;
        last_percent = percent;
        last_log = now;
      }
    }
    return true;
  };

  HttpResponse res;
  std::optional<std::string> transport_failure;
  try {
    auto client = http();
    res = co_await client->stream_lines(std::move(req), timeouts, on_line);
  } catch (const HttpTransportError& e) {
    transport_failure = std::string(e.name());
  }
  if (transport_failure) {
    log()->error("Pull von '{}' fehlgeschlagen: {}", name, *transport_failure);
    co_return false;
  }
  if (res.status != 200) {
    log()->error("Pull von '{}' fehlgeschlagen: {}", name, status_error_text(res.status, res.body));
    co_return false;
  }
  // A stream that ends without "success" counts as failed. The extra log line is left out when an
  // error line was already logged.
  if (success) co_return true;
  if (!failed) log()->error("Pull von '{}' ohne Erfolgsmeldung beendet", name);
  co_return false;
}

// True means the model is installed when the call ends. The probe asks for this name alone, so
// other missing models do not matter, and a download starts only if the server is reachable and
// OLLAMA_AUTO_PULL is on.
asio::awaitable<bool> OllamaClient::ensure_model(const Settings& settings, std::string name) {
  std::vector<std::string> required{name};
  OllamaProbe probe = co_await probe_ollama(settings, std::move(required));
  if (!probe.reachable) {
    log_unreachable_model(name);
    co_return false;
  }
  if (probe.missing.empty()) {
    log()->info("Ollama-Modell '{}' bereits vorhanden", name);
    co_return true;
  }
  if (!settings.OLLAMA_AUTO_PULL) {
    log_auto_pull_off(name);
    co_return false;
  }
  const bool ok = co_await pull_model(settings, name);
  // Capabilities cached before the pull may no longer fit; dropping them makes the next chat call
  // ask again.
  if (ok) drop_capabilities(settings, name);
  co_return ok;
}

// Tries at least once, even with a timeout of 0. The deadline is checked between tries, so the
// last request may end after it.
asio::awaitable<bool> OllamaClient::wait_until_reachable(const Settings& settings, double timeout_seconds) {
  const auto deadline = clock_.monotonic() + to_duration(timeout_seconds);
  for (;;) {
    try {
      co_await list_installed_models(settings);
      co_return true;
    } catch (const OllamaError& e) {
      // Any answer at all means a running server; the model check reports the rest.
      if (e.kind() != OllamaErrorKind::UNREACHABLE && e.kind() != OllamaErrorKind::TIMEOUT) co_return true;
    }
    const auto now = clock_.monotonic();
    if (now >= deadline) co_return false;
    // Sleeps no longer than the time left: with 1 second to go and a longer poll interval it waits
    // 1 second and tries one last time.
    co_await clock_.sleep_for(std::min<Clock::Duration>(to_duration(STARTUP_POLL_SECONDS), deadline - now));
  }
}

// Handles the models one after another and returns one pair per name, false where the model could
// not be made ready. An ordinary exception for one model is logged and does not keep the next from
// its turn.
asio::awaitable<std::vector<std::pair<std::string, bool>>> OllamaClient::ensure_configured_models(
    const Settings& settings, double wait_seconds) {
  // The smaller embedding model first, so that chat and semantic search are ready earlier.
  std::vector<std::string> names = startup_model_order(settings);
  std::vector<std::pair<std::string, bool>> result;
  if (names.empty()) co_return result;

  if (!co_await wait_until_reachable(settings, wait_seconds)) {
    log_never_reachable(wait_seconds, names);
    for (const auto& n : names) result.emplace_back(n, false);
    co_return result;
  }
  for (const auto& n : names) {
    bool ok = false;
    std::optional<std::string> failure;
    try {
      ok = co_await ensure_model(settings, n);
    } catch (const std::exception& e) {
      // Without this a cancelled start-up would log the cancellation as a failed check and go on
      // with the next model.
      if (is_cancellation(e)) throw;
      failure = fmt::format("{}: {}", exception_type_name(e), e.what());
    }
    if (failure) log()->error("Modell-Check fuer '{}' fehlgeschlagen\n{}", n, *failure);
    result.emplace_back(n, ok);
  }
  co_return result;
}

// Nothing means unknown, an empty set means known to have none; chat_once sends "think" in the
// first case and not in the second. Failures are not cached, so the next call asks again.
asio::awaitable<std::optional<std::set<std::string>>> OllamaClient::model_capabilities(const Settings& settings,
                                                                                       std::string model) {
  // The address is part of the key, because another server may hold a different model under the
  // same name.
  const auto key = std::make_pair(settings.OLLAMA_BASE_URL, model);
  if (auto it = capabilities_.find(key); it != capabilities_.end()) co_return it->second;
  HttpResponse res;
  try {
    auto client = http();
    Json body = Json::object();
    body["model"] = model;
    res = co_await client->send_json("POST", settings.OLLAMA_BASE_URL + "/api/show", body, probe_timeouts());
  } catch (const HttpTransportError&) {
    co_return std::nullopt;
  }
  if (res.status != 200) co_return std::nullopt;
  Json j = Json::parse(res.body, nullptr, false);
  if (j.is_discarded()) co_return std::nullopt;
  std::set<std::string> caps;
  if (j.is_object() && j.contains("capabilities") && j["capabilities"].is_array()) {
    for (const auto& c : j["capabilities"]) caps.insert(c.is_string() ? c.get<std::string>() : c.dump());
  }
  // A JSON answer without a capability list is stored as an empty set and is not asked for again.
  capabilities_[key] = caps;
  co_return caps;
}

void OllamaClient::forget_capability(const Settings& settings, const std::string& model,
                                     const std::string& capability) {
  // operator[] creates an empty entry if there is none. That is wanted: when the capabilities were
  // unknown, the model now counts as having none, and later calls leave the refused field out.
  auto& caps = capabilities_[std::make_pair(settings.OLLAMA_BASE_URL, model)];
  caps.erase(capability);
}

void OllamaClient::drop_capabilities(const Settings& settings, const std::string& model) {
  capabilities_.erase(std::make_pair(settings.OLLAMA_BASE_URL, model));
}

// Reduces the result to status and message, with null for no message. It goes through
// ollama_health, so frequent calls share the cached probe.
asio::awaitable<Json> ollama_health_component(OllamaClient& client, const Settings& settings) {
  const OllamaHealth h = co_await client.ollama_health(settings);
  co_return Json{{"status", h.status}, {"message", h.message ? Json(*h.message) : Json(nullptr)}};
}

}  // namespace ordvena::ai
