#pragma once
// The JSON shapes of processing jobs: the lean list item and the status answer, with the split
// progress of jobs whose batch is still being examined.
#include <vector>

#include "core/json.hpp"
#include "db/models.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::intake {

// JobListItem for each job, in order; split progress read for all jobs in one query.
[[nodiscard]] std::vector<Json> job_list_items(db::Session& session, const std::vector<db::ProcessingJob>& jobs);
// JobStatusResponse: the list item plus ocr_text, ocr_confidence, analysis_result.
[[nodiscard]] Json job_status_response(db::Session& session, const db::ProcessingJob& job);

}  // namespace ordvena::intake
