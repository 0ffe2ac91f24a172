/*
 * Turns processing job rows into JSON objects. A list is built in two passes: the first collects
 * the split batches of the running jobs and reads their page counts in one query, the second
 * builds an object per job and looks its batch up in that map. The status answer for a single job
 * takes the same list path and then adds the larger text and result fields, so the two shapes
 * cannot drift apart in their common keys.
 */
#include "intake/job_views.hpp"

#include <map>
#include <set>

#include "core/utc_time.hpp"
#include "db/database.hpp"

namespace ordvena::intake {
namespace {

// An absent value becomes JSON null, while a present empty string or 0 is kept, so the key appears
// in the object either way.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }
Json time_json(const std::optional<UtcTime>& t) { return t ? Json(t->to_iso()) : Json(nullptr); }

// pages_done / page_count of the batches that are still in detection, by batch id.
std::map<std::string, Json> detecting_progress(db::Session& session, const std::vector<db::ProcessingJob>& jobs) {
  // The set folds several jobs of one batch into a single id, so each batch is bound once.
  std::set<std::string> ids;
  for (const auto& j : jobs) {
    if (j.status == db::JobStatus::PROCESSING && j.split_batch_id) ids.insert(*j.split_batch_id);
  }
  std::map<std::string, Json> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT id, pages_done, page_count FROM split_batches WHERE status = 'DETECTING' AND id IN (";
  // One placeholder per id: three ids give ?,?,? and the binds below count from 1.
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  auto q = session.statement(sql);
  int index = 1;
  for (const auto& id : ids) q.bind(index++, id);
  while (q.executeStep()) {
    Json progress = Json::object();
    progress["pages_done"] = q.getColumn(1).getInt();
    progress["page_count"] = q.getColumn(2).getInt();
    out[q.getColumn(0).getString()] = progress;
  }
  return out;
}

Json list_item(const db::ProcessingJob& j, const std::map<std::string, Json>& progress) {
  Json item = Json::object();
  item["id"] = j.id;
  item["original_filename"] = j.original_filename;
  item["file_type"] = j.file_type;
  item["file_size_bytes"] = j.file_size_bytes;
  item["source"] = std::string(db::to_db(j.source));
  item["status"] = std::string(db::to_db(j.status));
  item["error_message"] = opt_json(j.error_message);
  item["error_code"] = opt_json(j.error_code);
  item["retry_count"] = j.retry_count;
  item["document_id"] = opt_json(j.document_id);
  item["split_batch_id"] = opt_json(j.split_batch_id);
  item["split_role"] = j.split_role ? Json(std::string(db::to_db(*j.split_role))) : Json(nullptr);
  item["page_from"] = opt_json(j.page_from);
  item["page_to"] = opt_json(j.page_to);
  Json split_progress = nullptr;
  // A batch that has left DETECTING has no entry in the map, so its job shows null here even while
  // it is still PROCESSING.
  if (j.status == db::JobStatus::PROCESSING && j.split_batch_id) {
    if (auto it = progress.find(*j.split_batch_id); it != progress.end()) split_progress = it->second;
  }
  item["split_progress"] = split_progress;
  item["created_at"] = time_json(j.created_at);
  item["updated_at"] = time_json(j.updated_at);
  return item;
}

}  // namespace

std::vector<Json> job_list_items(db::Session& session, const std::vector<db::ProcessingJob>& jobs) {
  auto progress = detecting_progress(session, jobs);
  std::vector<Json> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(list_item(j, progress));
  return out;
}

Json job_status_response(db::Session& session, const db::ProcessingJob& job) {
  // One job in gives exactly one item out, so front() always has an element.
  auto item = job_list_items(session, {job}).front();
  item["ocr_text"] = opt_json(job.ocr_text);
  item["ocr_confidence"] = job.ocr_confidence ? Json(*job.ocr_confidence) : Json(nullptr);
  item["analysis_result"] = opt_json(job.analysis_result);
  return item;
}

}  // namespace ordvena::intake
