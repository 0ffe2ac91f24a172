/*
 * Rebuilds the vector index as a background task and starts such a rebuild by itself when the
 * collection is empty at startup. The automatic start first waits for ChromaDB and then for the
 * embedding model, and finally takes the same path as a manual rebuild. The shared task key keeps
 * the two from running side by side.
 */
#include "vector/rebuild.hpp"

#include <chrono>

#include "ai/ollama_client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "http/app.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"
#include "vector/vectorize_service.hpp"

namespace ordvena::vector {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("ordvena.vectorize"); }

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

boost::asio::awaitable<db::BackgroundTask> start_vector_rebuild(http::App& app, std::shared_ptr<VectorIndex> index) {
  // The work holds its own shared_ptr, so the index stays alive even if the caller drops its
  // reference while the task is running.
  tasks::TaskWork work = [index](tasks::TaskContext& ctx) -> boost::asio::awaitable<std::optional<Json>> {
    auto r = co_await index->vectorize_all_documents([&ctx](int processed, int total) -> boost::asio::awaitable<void> {
      std::optional<double> percent;
      // Integer division happens before the cast, so the percentage is whole: 1 of 3 gives 33.0.
      // With a total of 0 it stays empty, which avoids dividing by zero.
      if (total > 0) percent = static_cast<double>(processed * 100 / total);
      co_await ctx.report_progress(percent, std::to_string(processed) + " von " + std::to_string(total) +
                                                " Dokumenten verarbeitet");
    });
    // Documents without a single chunk count as a failure of the task; having no documents at all
    // is a success with zero counts.
    if (r.total > 0 && r.chunks == 0) throw tasks::TaskError(NOTHING_EMBEDDED);
    co_return Json{{"total", r.total}, {"processed", r.processed}, {"chunks", r.chunks}, {"failed", r.failed}};
  };
  co_return co_await tasks::start_task(app, REBUILD_TASK_KIND, std::move(work),
                                       tasks::TaskOptions::keyed(REBUILD_TASK_KEY, tasks::kinds::REBUILD_VECTORS_CONFLICT));
}

boost::asio::awaitable<std::optional<std::string>> run_initial_vectorize(http::App& app,
                                                                         std::shared_ptr<VectorIndex> index) {
  Clock& clock = app.clock();
  co_await clock.sleep_for(seconds(INITIAL_VECTORIZE_DELAY_SECONDS));
  std::optional<std::int64_t> count;
  // Ends at the first count received. An empty optional means no answer, whereas 0 is a valid
  // count and leads on to the rebuild.
  for (int attempt = 0; attempt < INITIAL_COUNT_ATTEMPTS && !count; ++attempt) {
    if (attempt > 0) co_await clock.sleep_for(seconds(INITIAL_VECTORIZE_DELAY_SECONDS));
    count = co_await index->get_collection_count();
  }
  if (!count) {
    logger()->warn("ChromaDB nicht erreichbar — initiale Vektorisierung uebersprungen");
    co_return std::nullopt;
  }
  if (*count > 0) {
    logger()->info("ChromaDB enthaelt {} Eintraege, ueberspringe initiale Vektorisierung", *count);
    co_return std::nullopt;
  }
  const auto& settings = index->settings();
  bool logged = false;
  // Waits without a time limit until the model is available; the reason is logged only on the
  // first failed probe, so the log does not fill up.
  for (;;) {
    auto probe = co_await index->ollama().probe_ollama(settings, std::vector<std::string>{settings.EMBEDDING_MODEL});
    if (probe.ok()) break;
    if (!logged) {
      logger()->info("Initiale Vektorisierung wartet auf Embedding-Modell '{}': {}", settings.EMBEDDING_MODEL,
                     probe.message().value_or(""));
      logged = true;
    }
    co_await clock.sleep_for(seconds(MODEL_WAIT_POLL_SECONDS));
  }
  try {
    auto task = co_await start_vector_rebuild(app, index);
    logger()->info("Initiale Vektorisierung gestartet (Vorgang {})", task.id);
    co_return task.id;
  } catch (const tasks::TaskConflictError&) {
    logger()->info("Vektor-Rebuild laeuft bereits — initiale Vektorisierung uebersprungen");
  }
  co_return std::nullopt;
}

}  // namespace ordvena::vector
