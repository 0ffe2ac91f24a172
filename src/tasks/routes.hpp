#pragma once
// GET /api/tasks and GET /api/tasks/{task_id}.
#include "core/forward.hpp"

namespace ordvena::tasks {

void register_task_routes(http::Router& router, const Runtime& rt);

}  // namespace ordvena::tasks
