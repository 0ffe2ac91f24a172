#include "startup/lifespan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/daily_backup.hpp"
#include "ai/ollama_client.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "auth/listener.hpp"
#include "http/server.hpp"
#include "mail/scheduler.hpp"
#include "mail/service.hpp"
#include "intake/upload.hpp"
#include "netshare/connections.hpp"
#include "queue/worker.hpp"
#include "reanalysis/runs.hpp"
#include "search/fts_index.hpp"
#include "startup/application.hpp"
#include "split/cleanup_loop.hpp"
#include "split/lifecycle.hpp"
#include "startup/paths.hpp"
#include "tasks/task_runner.hpp"
#include "vector/document_vectors.hpp"
#include "vector/rebuild.hpp"
#include "warranty/reminders.hpp"
#include "watch/watch_folder.hpp"

namespace ordvena::startup {

namespace asio = boost::asio;

namespace {

// The one-shot check of the configured models, with downloads where allowed.
asio::awaitable<void> check_ollama_models(ai::OllamaClient& ollama, const config::Settings& settings) {
  auto results = co_await ollama.ensure_configured_models(settings);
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

// The loop body; the started task (if any) runs on in the task runner.
asio::awaitable<void> initial_vectorize(Clock& clock, tasks::TaskRunner& runner, vector::VectorIndex& index) {
  (void)co_await vector::run_initial_vectorize(clock, runner, index);
}

}  // namespace

asio::awaitable<void> run_startup(Application& app) {
  const auto& settings = app.settings();
  const auto& rt = app.runtime();
  // Logging (the command line has configured it already in the native start).
  if (!logging::is_configured()) logging::configure(settings.LOG_LEVEL);
  auto log = logging::get("ordvena");
  // Data folders.
  for (const auto& dir : ensure_startup_dirs(settings)) log->info("Verzeichnis bereit: {}", dir);
  // The full-text index table.
  co_await app.db().session(app.pool(), [](db::Session& s) { search::ensure_fts_table(s); });
  log->info("FTS5-Index bereit");
  if (!settings.PIN_ENABLED) log->warn(PIN_DISABLED_WARNING);
  // Processing jobs interrupted by the previous process (before the worker's first claim).
  co_await app.db().session(app.pool(), [&settings](db::Session& s) { (void)queue::recover_interrupted_jobs(s, settings); });
  // Split batches interrupted by the previous process (after the jobs: none is left PROCESSING).
  const auto now = UtcTime::from(rt.clock().now());
  const auto recovered = co_await app.db().session(
      app.pool(), [&settings, now](db::Session& s) { return split::recover_interrupted_batches(s, settings, now); });
  // Originals that the recovery retired leave the semantic index too (best effort).
  for (const auto& id : recovered.retired_originals) {
    try {
      co_await app.vectors().remove(id);
    } catch (const std::exception&) {
      log->warn("Vektoren konnten nicht geloescht werden fuer {}", id);
    }
  }
  // Re-analysis items interrupted by the previous process go back to their run's queue.
  co_await app.db().session(app.pool(), [](db::Session& s) { (void)reanalysis::recover_reanalysis_runs(s); });
  // Upload copies of a process that died before their job was committed.
  co_await app.db().session(app.pool(), [&settings](db::Session& s) { (void)intake::remove_orphaned_uploads(s, settings); });
  // Background tasks lost with the previous process, then old finished ones.
  co_await tasks::recover_interrupted_tasks(rt);
  co_await tasks::prune_finished_tasks(rt);
  // The long-running loops, each cancelled and awaited at shutdown.
  auto& loops = app.loops();
  auto* ollama = &app.ollama();
  loops.launch("ollama-modelle", [ollama, &settings] { return check_ollama_models(*ollama, settings); });
  const auto* worker = &app.worker();
  loops.launch("queue-worker", [worker] { return queue::run_queue_worker(*worker); });
  // The watch folder keeps its handle so that a changed folder can restart it.
  app.watch().start();
  loops.launch("warranty-reminders", [&rt] { return warranty::run_warranty_reminders(rt); });
  loops.launch("auto-backup", [&rt] { return admin::run_daily_backup(rt.pool(), rt.clock(), rt.settings()); });
  loops.launch("split-cleanup", [&rt] { return split::run_split_cleanup_loop(rt); });
  auto* runner = &app.reanalysis_runner();
  loops.launch("reanalysis-runner", [runner] { return runner->run(); });
  auto* mail_scheduler = &app.mail().scheduler();
  loops.launch("email-scheduler", [mail_scheduler] { return mail::run_email_scheduler(*mail_scheduler); });
  // The initial vectorisation: fills an empty collection (new installation or new embedding model).
  auto* index = &app.vector_index();
  auto* task_runner = &app.tasks();
  loops.launch("initial-vectorize", [&rt, task_runner, index]() -> asio::awaitable<void> {
    return initial_vectorize(rt.clock(), *task_runner, *index);
  });
}

asio::awaitable<void> run_shutdown(Application& app) {
  // No new watch loop from now on.
  app.watch().stop_restarts();
  // Cancel every loop (including a replaced watch loop) and wait for them.
  co_await app.loops().cancel_all();
  // Cancel the running background tasks (each marks itself failed).
  co_await tasks::shutdown_tasks(app.tasks());
  logging::get("ordvena")->info("Background-Tasks beendet");
  // The network-share connections, once their running accesses have ended.
  auto* connections = &app.share_connections();
  co_await offload(app.pool(), [connections] { connections->shutdown(); });
  // Close the shared model-server client.
  co_await app.ollama().aclose_client();
}

int serve(const config::Settings& settings, std::optional<TlsFiles> tls) {
  asio::io_context ioc(1);
  Application app(ioc, settings);
  app.build();
  http::Server server(app.http());
  app.install_guards(server);
  if (tls) {
    server.enable_tls(tls->cert_file, tls->key_file);
    auth::set_listener_tls(true);  // the session cookie is Secure on this listener
  }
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
