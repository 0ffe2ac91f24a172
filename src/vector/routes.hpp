#pragma once
// The maintenance route of the vector index.
namespace ordvena::http {
class Router;
}
namespace ordvena::tasks {
class TaskRunner;
}

namespace ordvena::vector {

class VectorIndex;

// POST /api/system/maintenance/rebuild-vectors: 202 with the rebuild task, 409 while one runs.
void register_vector_routes(http::Router& router, tasks::TaskRunner& runner, VectorIndex& index);

}  // namespace ordvena::vector
