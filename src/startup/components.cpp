#include "startup/components.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "http/app.hpp"

namespace ordvena::startup {

boost::asio::awaitable<HealthComponent> database_component(http::App& app) {
  bool reachable = false;
  std::string details = "keine Datenbank geoeffnet";
  if (app.has_db()) {
    try {
      reachable = co_await offload(app.pool(), [&app] { return db::ping(app.db()); });
      if (!reachable) details = "SELECT 1 fehlgeschlagen";
    } catch (const std::exception& e) {
      details = e.what();
    }
  }
  if (!reachable) {
    logging::get("ordvena.health")->error("Health-Check: Datenbank nicht erreichbar: {}", details);
    co_return HealthComponent{"error", "Datenbankfehler"};
  }
  co_return HealthComponent{"ok", std::nullopt};
}

boost::asio::awaitable<HealthComponent> ollama_component(http::App&) {
  co_return HealthComponent{"warning", "Der KI-Dienst (Ollama) ist nicht erreichbar."};
}

}  // namespace ordvena::startup
