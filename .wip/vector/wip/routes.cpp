/*
 * Offers the manual rebuild of the vector index over HTTP, answering with the started task without
 * waiting for it to finish.
 */
#include "vector/routes.hpp"

#include "http/app.hpp"
#include "http/router.hpp"
#include "tasks/task_store.hpp"
#include "vector/rebuild.hpp"

namespace ordvena::vector {

void register_vector_routes(http::Router& router, http::App& app, std::shared_ptr<VectorIndex> index) {
  auto& rebuild = router.post("/api/system/maintenance/rebuild-vectors",
                              [&app, index](http::Request&) -> boost::asio::awaitable<http::Response> {
                                // The handler owns a share of the index and passes it on to the
                                // task, which goes on after the answer.
                                auto task = co_await start_vector_rebuild(app, index);
                                co_return http::Response::json(tasks::task_response(task), 202);
                              });
  rebuild.doc = {"Vektor-Index neu aufbauen", "system", nullptr, {}};
}

}  // namespace ordvena::vector
