#pragma once
// What the system page needs from the vector index: the number of stored chunks for the health report
// and the start of a full rebuild. The composition root hands in the vector index's implementation;
// until the index is part of the program a stand-in answers honestly (no count, a rebuild task that
// fails with VECTOR_INDEX_UNAVAILABLE instead of reporting work it did not do).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "db/models.hpp"

namespace ordvena::tasks {
class TaskRunner;
}

namespace ordvena::admin {

inline constexpr const char* VECTOR_INDEX_UNAVAILABLE =
    "Der Vektor-Index ist in dieser Version noch nicht verfügbar.";

class VectorMaintenance {
 public:
  virtual ~VectorMaintenance() = default;
  // Entries of the current vector collection, or nothing when the store gave no count. Runs on the
  // event loop (blocking parts are offloaded by the implementation); never throws for store failures.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> collection_count() = 0;
  // Starts the background task "rebuild_vectors" (key "global", shared with the initial
  // vectorisation) and returns its record; throws tasks::TaskConflictError while one is active.
  virtual boost::asio::awaitable<db::BackgroundTask> start_rebuild() = 0;
};

[[nodiscard]] std::shared_ptr<VectorMaintenance> no_vector_maintenance(tasks::TaskRunner& runner);

}  // namespace ordvena::admin
