/*
 * Builds the health report: separate probes for database, storage and model server each yield a
 * HealthComponent, and the worst status among them becomes the overall one. The route handler runs
 * the probes one after another, then writes every component and the overall status into one JSON
 * body. Database and storage failures are logged with their cause but reported with a fixed text.
 */
#include "startup/health.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "config/settings.hpp"
#include "ai/ollama_client.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"

namespace ordvena::startup {

Json HealthComponent::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  // The key is present even without a message, as null, so clients find the same fields in each
  // component.
  j["message"] = message ? Json(*message) : Json(nullptr);
  return j;
}

HealthComponent storage_component(const config::Settings& settings, std::optional<double> free_bytes) {
  if (!free_bytes) {
    std::error_code ec;
    auto info = std::filesystem::space(settings.ARCHIVE_DIR, ec);
    if (ec) {
      logging::get("ordvena.health")->error("Health-Check: Speicherort nicht verfuegbar: {}", ec.message());
      return {"error", "Speicherort nicht verfügbar"};
    }
    free_bytes = static_cast<double>(info.available);
  }
  // Divides by 1024^3: 536870912 bytes give 0.5 and a warning, while exactly 1.0 is already "ok".
  double gb = *free_bytes / 1073741824.0;
  if (gb < 1.0) return {"warning", fmt::format("Weniger als 1 GB freier Speicher ({:.1f} GB)", gb)};
  return {"ok", fmt::format("{:.1f} GB frei", gb)};
}

// One "error" decides at once; a "warning" is only remembered, since a later component may still
// be an error. {ok, warning, error} gives "error", {ok, warning} gives "warning", and an empty
// list gives "ok".
std::string overall_status(const std::vector<HealthComponent>& components) {
  bool warning = false;
  for (const auto& c : components) {
    if (c.status == "error") return "error";
    if (c.status == "warning") warning = true;
  }
  return warning ? "warning" : "ok";
}

boost::asio::awaitable<HealthComponent> database_component(const Runtime& rt) {
  bool reachable = false;
  std::string details = "SELECT 1 fehlgeschlagen";
  try {
    // Fetched inside the try, so that an exception from the accessor also ends as an error
    // component instead of leaving the handler.
    auto* database = &rt.db();
    reachable = co_await offload(rt.pool(), [database] { return db::ping(*database); });
  } catch (const std::exception& e) {
    details = e.what();
  }
  if (!reachable) {
    logging::get("ordvena.health")->error("Health-Check: Datenbank nicht erreichbar: {}", details);
    co_return HealthComponent{"error", "Datenbankfehler"};
  }
  co_return HealthComponent{"ok", std::nullopt};
}

boost::asio::awaitable<HealthComponent> ollama_component(ai::OllamaClient& ollama, const config::Settings& settings) {
  auto component = co_await ai::ollama_health_component(ollama, settings);
  HealthComponent out;
  out.status = component.value("status", "warning");
  if (component.contains("message") && component["message"].is_string()) out.message = component["message"].get<std::string>();
  co_return out;
}

// The handler keeps references to the runtime and the client, so both must outlive the router.
void register_health_routes(http::Router& router, const Runtime& rt, ai::OllamaClient& ollama_client) {
  auto& route = router.get("/api/health", [&rt, &ollama_client](http::Request&) -> boost::asio::awaitable<http::Response> {
    HealthComponent api{"ok", std::nullopt};
    HealthComponent database = co_await database_component(rt);
    HealthComponent storage = storage_component(rt.settings());
    HealthComponent ollama = co_await ollama_component(ollama_client, rt.settings());
    auto overall = overall_status({api, database, storage, ollama});
    Json body = Json::object();
    body["status"] = overall;
    body["api"] = api.to_json();
    body["database"] = database.to_json();
    body["storage"] = storage.to_json();
    body["ollama"] = ollama.to_json();
    // Only an overall "error" answers 503; a warning, such as low disk space, stays at 200.
    co_return http::Response::json(body, overall == "error" ? 503 : 200);
  });
  route.rate_limit_exempt = true;
  route.pin_exempt = true;
  route.doc = {"Systemzustand", "health", nullptr, {}};
}

}  // namespace ordvena::startup
