/*
 * Runs a full re-embedding as a background task and decides once at start whether one is needed.
 * The startup path waits, reads the collection count, leaves if the count is unknown or above
 * zero, then polls the embedding model until it answers and goes through the same start function
 * as the maintenance route. Inside the task, progress flows from the index through a callback into
 * the task context, and the totals become the task's result.
 */
#include "vector/rebuild.hpp"

#include <chrono>

#include "ai/ollama_client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"
#include "vector/vectorize_service.hpp"

namespace ordvena::vector {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("ordvena.vectorize"); }

Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

// The division is on integers, so 1 of 3 documents reports 33. With a total of 0 the percentage
// stays empty and only the text is sent.
boost::asio::awaitable<void> report(tasks::TaskContext& ctx, int processed, int total) {
  std::optional<double> percent;
  if (total > 0) percent = static_cast<double>(processed * 100 / total);
  std::optional<std::string> text = std::to_string(processed) + " von " + std::to_string(total) +
                                    " Dokumenten verarbeitet";
  co_await ctx.report_progress(percent, std::move(text));
}

boost::asio::awaitable<std::optional<Json>> rebuild_work(tasks::TaskContext& ctx, VectorIndex& index) {
  // The callback holds ctx by reference. That is sound because the rebuild is awaited here, so ctx
  // outlives each call.
  VectorIndex::Progress progress = [&ctx](int processed, int total) { return report(ctx, processed, total); };
  const RebuildResult r = co_await index.vectorize_all_documents(std::move(progress));
  // Documents but not one embedded chunk: the model is missing, which must not look like success.
  if (r.total > 0 && r.chunks == 0) throw tasks::TaskError(NOTHING_EMBEDDED);
  Json result = {{"total", r.total}, {"processed", r.processed}, {"chunks", r.chunks}, {"failed", r.failed}};
  co_return result;
}

}  // namespace

boost::asio::awaitable<db::BackgroundTask> start_vector_rebuild(tasks::TaskRunner& runner, VectorIndex& index) {
  // The work runs after this coroutine may have returned and keeps only a pointer, so the index
  // must outlive the task.
  VectorIndex* idx = &index;
  tasks::TaskWork work = [idx](tasks::TaskContext& ctx) { return rebuild_work(ctx, *idx); };
  tasks::TaskOptions options = tasks::TaskOptions::keyed(REBUILD_TASK_KEY, tasks::kinds::REBUILD_VECTORS_CONFLICT);
  std::string kind = REBUILD_TASK_KIND;
  co_return co_await tasks::start_task(runner, std::move(kind), std::move(work), std::move(options));
}

boost::asio::awaitable<std::optional<std::string>> run_initial_vectorize(Clock& clock, tasks::TaskRunner& runner,
                                                                         VectorIndex& index) {
  // A vector store container may be starting at the same time.
  co_await clock.sleep_for(seconds(INITIAL_VECTORIZE_DELAY_SECONDS));
  std::optional<std::int64_t> count;
  // A count of 0 is an answer and ends the loop; only an empty optional is retried. With the first
  // wait included, the attempts start after roughly 5, 10 and 15 seconds.
  for (int attempt = 0; attempt < INITIAL_COUNT_ATTEMPTS && !count; ++attempt) {
    if (attempt > 0) co_await clock.sleep_for(seconds(INITIAL_VECTORIZE_DELAY_SECONDS));
    count = co_await index.get_collection_count();
  }
  if (!count) {
    // A broken store must not send every document through the embedding model at each start.
    logger()->warn("ChromaDB nicht erreichbar — initiale Vektorisierung uebersprungen");
    co_return std::nullopt;
  }
  if (*count > 0) {
    logger()->info("ChromaDB enthaelt {} Eintraege, ueberspringe initiale Vektorisierung", *count);
    co_return std::nullopt;
  }
  const auto& settings = index.settings();
  bool logged = false;
  // There is no limit on the rounds: the loop ends when the probe succeeds or an exception, such
  // as a cancellation, leaves it. The waiting message is logged in the first failed round only.
  for (;;) {
    std::optional<std::vector<std::string>> required = std::vector<std::string>{settings.EMBEDDING_MODEL};
    auto probe = co_await index.ollama().probe_ollama(settings, std::move(required));
    if (probe.ok()) break;
    if (!logged) {
      logger()->info("Initiale Vektorisierung wartet auf Embedding-Modell '{}': {}", settings.EMBEDDING_MODEL,
                     probe.message().value_or(""));
      logged = true;
    }
    co_await clock.sleep_for(seconds(MODEL_WAIT_POLL_SECONDS));
  }
  try {
    auto task = co_await start_vector_rebuild(runner, index);
    logger()->info("Initiale Vektorisierung gestartet (Vorgang {})", task.id);
    co_return task.id;
  } catch (const tasks::TaskConflictError&) {
    logger()->info("Vektor-Rebuild laeuft bereits — initiale Vektorisierung uebersprungen");
  }
  co_return std::nullopt;
}

}  // namespace ordvena::vector
