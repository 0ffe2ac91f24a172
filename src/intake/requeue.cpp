/*
 * Resets one processing_jobs row with a single UPDATE keyed on the id alone, so the previous
 * status does not matter and an unknown id changes nothing.
 */
#include "intake/requeue.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/database.hpp"
#include "db/models.hpp"

namespace ordvena::intake {

void requeue_job(db::Session& s, const std::string& job_id) {
  auto q = s.statement(
      "UPDATE processing_jobs SET status = 'PENDING', error_message = NULL, error_code = NULL, "
      "processing_started_at = NULL, retry_count = 0, " +
      std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
  q.bind(1, job_id);
  q.exec();
}

}  // namespace ordvena::intake
