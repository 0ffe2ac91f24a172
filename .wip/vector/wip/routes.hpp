#pragma once
#include <memory>

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::vector {

class VectorIndex;

// POST /api/system/maintenance/rebuild-vectors: 202 with the rebuild task, 409 while one runs.
void register_vector_routes(http::Router& router, http::App& app, std::shared_ptr<VectorIndex> index);

}  // namespace ordvena::vector
