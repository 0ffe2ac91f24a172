#pragma once
// /api/jobs: the job list, the pause switch, retrying and dismissing jobs.
#include "core/forward.hpp"

namespace ordvena::queue {

inline constexpr const char* JOB_NOT_FOUND_DETAIL = "Job nicht gefunden";

void register_job_routes(http::Router& router, const Runtime& rt, intake::QueueControl& control);

}  // namespace ordvena::queue
