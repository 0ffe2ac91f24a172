#include "startup/lifespan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
#include "http/openapi.hpp"
#include "http/server.hpp"
#include "http/web.hpp"
#include "startup/health.hpp"
#include "startup/paths.hpp"

namespace ordvena::startup {

namespace asio = boost::asio;

void build_application(http::App& app) {
  auto& router = app.router();
  const auto& settings = app.settings();
  register_health_routes(router, app);
  if (settings.ENABLE_API_DOCS) http::register_api_docs(router, read_app_version());
  http::register_web_interface(router, settings);
}

void open_database(http::App& app) {
  app.set_db(std::make_shared<db::Database>(app.settings().sqlite_db_path()));
}

asio::awaitable<void> run_startup(http::App& app) {
  const auto& settings = app.settings();
  // 1. Logging (the command line has configured it already in the native start).
  if (!logging::is_configured()) logging::configure(settings.LOG_LEVEL);
  auto log = logging::get("ordvena");
  // 2. Data folders.
  for (const auto& dir : ensure_startup_dirs(settings)) log->info("Verzeichnis bereit: {}", dir);
  // 4. PIN warning.
  if (!settings.PIN_ENABLED) log->warn(PIN_DISABLED_WARNING);
  co_return;
}

asio::awaitable<void> run_shutdown(http::App& app) {
  // 1. No new watch loop from now on.
  app.shutting_down = true;
  // 2. Cancel every loop (including a replaced watch loop) and wait for them.
  co_await app.cancel_all_loops();
  logging::get("ordvena")->info("Background-Tasks beendet");
}

int serve(const config::Settings& settings, std::optional<TlsFiles> tls) {
  asio::io_context ioc(1);
  http::App app(ioc);
  open_database(app);
  build_application(app);
  http::Server server(app);
  if (tls) server.enable_tls(tls->cert_file, tls->key_file);
  server.listen(settings.SERVER_HOST, static_cast<unsigned short>(settings.SERVER_PORT));

  int exit_code = 0;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await run_startup(app);
        server.start();
        co_await signals.async_wait(asio::use_awaitable);
        logging::get("ordvena")->info("Beende Backend ...");
        server.stop();
        co_await run_shutdown(app);
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            logging::get("ordvena")->critical("Start abgebrochen: {}", ex.what());
          }
          exit_code = 1;
        }
        ioc.stop();
      });
  ioc.run();
  return exit_code;
}

}  // namespace ordvena::startup
