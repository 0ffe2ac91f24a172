#pragma once
// GET /api/tasks and GET /api/tasks/{task_id}.
namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::tasks {

void register_task_routes(http::Router& router, http::App& app);

}  // namespace ordvena::tasks
