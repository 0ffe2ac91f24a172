#include "startup/lifespan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "archive/scope_routes.hpp"
#include "auth/guards.hpp"
#include "auth/routes.hpp"
#include "admin/backup_routes.hpp"
#include "ai/ollama_client.hpp"
#include "analysis/analysis_slot.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "documents/routes.hpp"
#include "http/app.hpp"
#include "http/openapi.hpp"
#include "http/server.hpp"
#include "http/web.hpp"
#include "intake/queue_control.hpp"
#include "intake/routes.hpp"
#include "notifications/routes.hpp"
#include "queue/routes.hpp"
#include "review/routes.hpp"
#include "queue/worker.hpp"
#include "search/fts_index.hpp"
#include "search/routes.hpp"
#include "split/lifecycle.hpp"
#include "split/routes.hpp"
#include "startup/health.hpp"
#include "startup/paths.hpp"
#include "tasks/routes.hpp"
#include "tasks/task_runner.hpp"
#include "tax/routes.hpp"
#include "warranty/reminders.hpp"
#include "warranty/routes.hpp"
#include "watch/watch_folder.hpp"

namespace ordvena::startup {

namespace asio = boost::asio;

namespace {

// Loop (a): the one-shot check of the configured models, with downloads where allowed.
asio::awaitable<void> check_ollama_models(http::App& app) {
  auto results = co_await app.service<ai::OllamaClient>().ensure_configured_models(app.settings());
  std::vector<std::string> missing, all;
  for (const auto& [name, ok] : results) {
    all.push_back(name);
    if (!ok) missing.push_back(name);
  }
  auto log = logging::get("ordvena");
  if (!missing.empty()) {
    log->warn("Ollama-Modelle nicht verfuegbar: {}", str::join(missing, ", "));
  } else {
    log->info("Ollama-Modelle bereit: {}", str::join(all, ", "));
  }
}

}  // namespace

void build_application(http::App& app) {
  // Services with process lifetime, owned by the application.
  app.provide(std::make_shared<ai::OllamaClient>(app.clock()));
  app.provide(std::make_shared<analysis::AnalysisSlot>());
  app.provide(std::make_shared<intake::QueueControl>());

  auto& router = app.router();
  const auto& settings = app.settings();
  // Routers in their fixed order; the web-interface fallback comes last so API paths always win.
  auth::register_auth_routes(router, app);
  register_health_routes(router, app);
  archive::register_filing_scope_routes(router, app);
  intake::register_intake_routes(router, app);
  documents::register_document_routes(router, app);
  queue::register_job_routes(router, app);
  search::register_search_routes(router, app);
  tax::register_tax_routes(router, app);
  warranty::register_warranty_routes(router, app);
  notifications::register_notification_routes(router, app);
  review::register_review_routes(router, app);
  split::register_split_routes(router, app, {nullptr, &app.service<intake::QueueControl>()});
  admin::register_backup_routes(router, app);
  tasks::register_task_routes(router, app);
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
  // 3. Full-text index table.
  co_await app.db().session(app.pool(), [](db::Session& s) { search::ensure_fts_table(s); });
  log->info("FTS5-Index bereit");
  // 4. PIN warning.
  if (!settings.PIN_ENABLED) log->warn(PIN_DISABLED_WARNING);
  // 5. Processing jobs interrupted by the previous process (before the worker's first claim).
  co_await app.db().session(app.pool(), [&settings](db::Session& s) { (void)queue::recover_interrupted_jobs(s, settings); });
  // 6. Split batches interrupted by the previous process (after the jobs: none is left PROCESSING).
  const auto now = UtcTime::from(app.clock().now());
  co_await app.db().session(app.pool(), [&settings, now](db::Session& s) {
    (void)split::recover_interrupted_batches(s, settings, now);
  });
  // 7. Background tasks lost with the previous process, then old finished ones.
  co_await tasks::recover_interrupted_tasks(app);
  co_await tasks::prune_finished_tasks(app);
  // 8. Long-running loops, each cancelled and awaited at shutdown.
  app.launch_loop("ollama-modelle", [&app] { return check_ollama_models(app); });
  app.launch_loop("queue-worker", [&app] { return queue::run_queue_worker(app); });
  // (d) The watch folder; its handle is kept as watch_task so that a changed folder can restart it.
  watch::start_watch_task(app);
  app.shutting_down = false;
  // (e) Warranty reminders.
  app.launch_loop("warranty-reminders", [&app] { return warranty::run_warranty_reminders(app); });
  // (f) The automatic daily backup.
  app.launch_loop("auto-backup", [&app] { return admin::run_daily_backup(app); });
}

asio::awaitable<void> run_shutdown(http::App& app) {
  // 1. No new watch loop from now on.
  app.shutting_down = true;
  // 2. Cancel every loop (including a replaced watch loop) and wait for them.
  co_await app.cancel_all_loops();
  // 3. Cancel the running background tasks (each marks itself failed).
  co_await tasks::shutdown_tasks(app);
  logging::get("ordvena")->info("Background-Tasks beendet");
  // 6. Close the shared model-server client.
  co_await app.service<ai::OllamaClient>().aclose_client();
}

int serve(const config::Settings& settings, std::optional<TlsFiles> tls) {
  asio::io_context ioc(1);
  http::App app(ioc);
  open_database(app);
  build_application(app);
  http::Server server(app);
  auth::install_request_guards(server, app);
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
