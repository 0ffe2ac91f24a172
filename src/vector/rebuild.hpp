#pragma once
// The full rebuild of the vector index as a background task, and the one-time initial vectorisation
// at start when the collection of the configured embedding model is empty. Both share one guard (task
// kind "rebuild_vectors", key "global"), so at most one rebuild runs.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/models.hpp"

namespace ordvena {
class Clock;
}
namespace ordvena::tasks {
class TaskRunner;
}

namespace ordvena::vector {

class VectorIndex;

inline constexpr const char* REBUILD_TASK_KIND = "rebuild_vectors";
inline constexpr const char* REBUILD_TASK_KEY = "global";
inline constexpr double INITIAL_VECTORIZE_DELAY_SECONDS = 5.0;
inline constexpr int INITIAL_COUNT_ATTEMPTS = 3;
inline constexpr double MODEL_WAIT_POLL_SECONDS = 30.0;
inline constexpr const char* NOTHING_EMBEDDED =
    "Es wurden keine Abschnitte eingebettet. Ist das Embedding-Modell in Ollama verfügbar?";

// Starts the rebuild task; raises the task conflict (409 "Der Vektor-Index wird bereits neu
// aufgebaut.") while one runs. Result {"total", "processed", "chunks", "failed"}; the task fails when
// documents exist but not a single chunk was embedded.
boost::asio::awaitable<db::BackgroundTask> start_vector_rebuild(tasks::TaskRunner& runner, VectorIndex& index);

// The initial vectorisation, run once after start: waits INITIAL_VECTORIZE_DELAY_SECONDS, asks for the
// collection count (3 attempts, 5 s apart), and when the collection is empty waits for the embedding
// model (every MODEL_WAIT_POLL_SECONDS) and starts the rebuild. All waits go through `clock`. Returns
// the id of the started task, or nothing.
boost::asio::awaitable<std::optional<std::string>> run_initial_vectorize(Clock& clock, tasks::TaskRunner& runner,
                                                                         VectorIndex& index);

}  // namespace ordvena::vector
