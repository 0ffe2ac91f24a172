/*
 * Probes the database and the model server through the application object and reduces each result
 * to a HealthComponent. The cause of a database failure goes to the log, while the component
 * itself carries only a fixed text.
 */
#include "startup/components.hpp"

#include "ai/ollama_client.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "http/app.hpp"

namespace ordvena::startup {

boost::asio::awaitable<HealthComponent> database_component(http::App& app) {
  bool reachable = false;
  std::string details = "keine Datenbank geoeffnet";
  // Without an open database the ping is skipped and the initial text is logged as the cause.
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

boost::asio::awaitable<HealthComponent> ollama_component(http::App& app) {
  auto component = co_await ai::ollama_health_component(app.service<ai::OllamaClient>(), app.settings());
  HealthComponent out;
  // A reply without a status counts as "warning"; a message that is not a string is dropped.
  out.status = component.value("status", "warning");
  if (component.contains("message") && component["message"].is_string()) out.message = component["message"].get<std::string>();
  co_return out;
}

}  // namespace ordvena::startup
