#pragma once
// /api/jobs: the job list, the pause switch, retrying and dismissing jobs.
namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::queue {

inline constexpr const char* JOB_NOT_FOUND_DETAIL = "Job nicht gefunden";

void register_job_routes(http::Router& router, http::App& app);

}  // namespace ordvena::queue
