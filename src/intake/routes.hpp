#pragma once
#include "core/forward.hpp"

namespace ordvena::intake {

// POST /api/documents/upload and GET /api/documents/{job_id}/status.
inline constexpr int MULTIPART_HEADROOM_MB = 5;

class QueueControl;

// The upload takes bodies up to MAX_UPLOAD_SIZE_MB plus MULTIPART_HEADROOM_MB; a committed job wakes
// the queue worker.
void register_intake_routes(http::Router& router, const Runtime& rt, QueueControl& queue);

}  // namespace ordvena::intake
