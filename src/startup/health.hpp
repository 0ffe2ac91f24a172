#pragma once
// GET /api/health: api, database, storage and model-server components with an overall status.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/forward.hpp"
#include "core/json.hpp"

namespace ordvena::startup {

struct HealthComponent {
  std::string status;  // "ok", "warning" or "error"
  std::optional<std::string> message;
  [[nodiscard]] Json to_json() const;
};

// Free space on the volume of ARCHIVE_DIR (free_bytes given for tests; nullopt reads the volume).
[[nodiscard]] HealthComponent storage_component(const config::Settings& settings,
                                                std::optional<double> free_bytes = std::nullopt);
[[nodiscard]] std::string overall_status(const std::vector<HealthComponent>& components);

// The database (SELECT 1 on the worker pool) and the model server.
boost::asio::awaitable<HealthComponent> database_component(const Runtime& rt);
boost::asio::awaitable<HealthComponent> ollama_component(ai::OllamaClient& ollama, const config::Settings& settings);

void register_health_routes(http::Router& router, const Runtime& rt, ai::OllamaClient& ollama);

}  // namespace ordvena::startup
