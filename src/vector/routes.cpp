/*
 * Exposes the vector rebuild over HTTP by starting the background task and answering at once with
 * its description.
 */
#include "vector/routes.hpp"

#include "http/router.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"
#include "vector/rebuild.hpp"

namespace ordvena::vector {

namespace {

boost::asio::awaitable<http::Response> rebuild_route(tasks::TaskRunner& runner, VectorIndex& index) {
  // A conflict with a running rebuild is not caught here but leaves as an exception.
  auto task = co_await start_vector_rebuild(runner, index);
  co_return http::Response::json(tasks::task_response(task), 202);
}

}  // namespace

void register_vector_routes(http::Router& router, tasks::TaskRunner& runner, VectorIndex& index) {
  // The handler keeps references, so runner and index must outlive the router.
  auto& rebuild = router.post("/api/system/maintenance/rebuild-vectors",
                              [&runner, &index](http::Request&) { return rebuild_route(runner, index); });
  rebuild.doc = {"Vektor-Index neu aufbauen", "system", nullptr, {}};
}

}  // namespace ordvena::vector
