#pragma once
// A processing job put back into the queue.
#include <string>

namespace ordvena::db {
class Session;
}

namespace ordvena::intake {

// Back to PENDING for a fresh start: no error, no start time, no earlier attempts. Added to the
// caller's session, not committed; after the commit the caller wakes the worker.
void requeue_job(db::Session& s, const std::string& job_id);

}  // namespace ordvena::intake
