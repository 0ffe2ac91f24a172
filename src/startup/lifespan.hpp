#pragma once
// The lifespan of the application: the start-up steps before serving, the shutdown order, and the
// native server process around them.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/forward.hpp"

namespace ordvena::startup {

class Application;

inline constexpr const char* PIN_DISABLED_WARNING =
    "SICHERHEITSHINWEIS: PIN-Schutz ist deaktiviert (PIN_ENABLED=false). Alle Dokumente und Einstellungen sind im "
    "Heimnetz ohne Passwort zugaenglich. Aktivieren in .env bzw. config.toml: PIN_ENABLED=true + PIN_CODE=xxxx, "
    "danach Dienst bzw. Backend-Container neu starten.";

// Start-up steps in order; a failure aborts the start. Ends with the long-running loops launched.
boost::asio::awaitable<void> run_startup(Application& app);
// Shutdown in its fixed order.
boost::asio::awaitable<void> run_shutdown(Application& app);

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Runs the HTTP(S) server with the application until SIGINT or SIGTERM; returns the exit code.
int serve(const config::Settings& settings, std::optional<TlsFiles> tls);

}  // namespace ordvena::startup
