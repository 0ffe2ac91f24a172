#pragma once
// Assembly of the application (routers in their fixed order, then the web interface) and its
// lifespan: the start-up steps before serving and the shutdown order.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace ordvena::config {
struct Settings;
}
namespace ordvena::http {
class App;
}

namespace ordvena::startup {

inline constexpr const char* PIN_DISABLED_WARNING =
    "SICHERHEITSHINWEIS: PIN-Schutz ist deaktiviert (PIN_ENABLED=false). Alle Dokumente und Einstellungen sind im "
    "Heimnetz ohne Passwort zugaenglich. Aktivieren in .env bzw. config.toml: PIN_ENABLED=true + PIN_CODE=xxxx, "
    "danach Dienst bzw. Backend-Container neu starten.";

// Registers every router under /api in order, the API documentation when enabled, then the
// web-interface fallback.
void build_application(http::App& app);

// Opens the application's database (the schema is already up to date).
void open_database(http::App& app);

// Start-up steps in order; a failure aborts the start.
boost::asio::awaitable<void> run_startup(http::App& app);
// Shutdown in its fixed order.
boost::asio::awaitable<void> run_shutdown(http::App& app);

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Runs the HTTP(S) server with the application until SIGINT or SIGTERM; returns the exit code.
int serve(const config::Settings& settings, std::optional<TlsFiles> tls);

}  // namespace ordvena::startup
