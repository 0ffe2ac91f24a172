#include "startup/health.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "http/app.hpp"
#include "http/router.hpp"
#include "startup/components.hpp"

namespace ordvena::startup {

Json HealthComponent::to_json() const {
  Json j = Json::object();
  j["status"] = status;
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
  double gb = *free_bytes / 1073741824.0;
  if (gb < 1.0) return {"warning", fmt::format("Weniger als 1 GB freier Speicher ({:.1f} GB)", gb)};
  return {"ok", fmt::format("{:.1f} GB frei", gb)};
}

std::string overall_status(const std::vector<HealthComponent>& components) {
  bool warning = false;
  for (const auto& c : components) {
    if (c.status == "error") return "error";
    if (c.status == "warning") warning = true;
  }
  return warning ? "warning" : "ok";
}

void register_health_routes(http::Router& router, http::App& app) {
  auto& route = router.get("/api/health", [&app](http::Request&) -> boost::asio::awaitable<http::Response> {
    HealthComponent api{"ok", std::nullopt};
    HealthComponent database = co_await database_component(app);
    HealthComponent storage = storage_component(app.settings());
    HealthComponent ollama = co_await ollama_component(app);
    auto overall = overall_status({api, database, storage, ollama});
    Json body = Json::object();
    body["status"] = overall;
    body["api"] = api.to_json();
    body["database"] = database.to_json();
    body["storage"] = storage.to_json();
    body["ollama"] = ollama.to_json();
    co_return http::Response::json(body, overall == "error" ? 503 : 200);
  });
  route.rate_limit_exempt = true;
  route.pin_exempt = true;
  route.doc = {"Systemzustand", "health", nullptr, {}};
}

}  // namespace ordvena::startup
