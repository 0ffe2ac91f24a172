#include "admin/vector_maintenance.hpp"

#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "core/json.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::admin {

namespace {

// The vector index is not part of the program: nothing to count, and a started rebuild ends as failed
// with a clear text (under the same kind and key as the real one, so the 409 rule already holds).
class NoVectorMaintenance final : public VectorMaintenance {
 public:
  explicit NoVectorMaintenance(tasks::TaskRunner& runner) : runner_(runner) {}

  boost::asio::awaitable<std::optional<std::int64_t>> collection_count() override { co_return std::nullopt; }

  boost::asio::awaitable<db::BackgroundTask> start_rebuild() override {
    tasks::TaskWork work = [](tasks::TaskContext&) -> boost::asio::awaitable<std::optional<Json>> {
      throw tasks::TaskError(VECTOR_INDEX_UNAVAILABLE);
      co_return std::nullopt;
    };
    tasks::TaskOptions options =
        tasks::TaskOptions::keyed(tasks::kinds::GLOBAL_KEY, tasks::kinds::REBUILD_VECTORS_CONFLICT);
    co_return co_await tasks::start_task(runner_, tasks::kinds::REBUILD_VECTORS, work, options);
  }

 private:
  tasks::TaskRunner& runner_;
};

}  // namespace

std::shared_ptr<VectorMaintenance> no_vector_maintenance(tasks::TaskRunner& runner) {
  return std::make_shared<NoVectorMaintenance>(runner);
}

}  // namespace ordvena::admin
