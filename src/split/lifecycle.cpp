#include "split/lifecycle.hpp"

#include <SQLiteCpp/Statement.h>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "db/ids.hpp"

namespace ordvena::split {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBatchColumns = "id, status, version, original_filename, file_path";

BatchSummary read_summary(SQLite::Statement& q) {
  BatchSummary b;
  b.id = q.getColumn(0).getString();
  b.status = db::enum_from_db_checked<db::SplitBatchStatus>(q.getColumn(1).getString());
  b.version = q.getColumn(2).getInt();
  b.original_filename = q.getColumn(3).getString();
  b.file_path = q.getColumn(4).getString();
  return b;
}

std::string resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal().string() : r.string();
}

void remove_dir_in(const fs::path& parent, const std::string& batch_id) {
  const fs::path root = resolved(parent);
  const fs::path dir = resolved(parent / batch_id);
  if (dir.parent_path() != root || dir.filename() != batch_id) return;
  std::error_code ec;
  if (fs::is_symlink(parent / batch_id, ec)) return;
  fs::remove_all(dir, ec);
  if (ec) logging::get("ordvena")->warn("Stapel-Ordner konnte nicht entfernt werden: {}", ec.message());
}

}  // namespace

std::optional<BatchSummary> find_split_duplicate(db::Session& s, const std::string& file_hash,
                                                 const std::optional<std::string>& exclude_batch_id) {
  auto q =
      s.statement(std::string("SELECT ") + kBatchColumns + " FROM split_batches WHERE file_hash = ? AND status IN " +
                  db::sql_in_list(db::DUPLICATE_BATCH_STATUSES) + " AND id != ? ORDER BY created_at LIMIT 1");
  q.bind(1, file_hash);
  q.bind(2, exclude_batch_id.value_or(""));
  if (!q.executeStep()) return std::nullopt;
  return read_summary(q);
}

std::string split_duplicate_message(const BatchSummary& batch) {
  if (batch.status == db::SplitBatchStatus::PROPOSED) {
    return "Dieser Stapel („" + batch.original_filename + "“) wartet bereits auf die Aufteilung.";
  }
  return "Dieser Stapel („" + batch.original_filename + "“) wurde bereits aufgeteilt.";
}

std::optional<BatchSummary> load_batch(db::Session& s, const std::string& batch_id) {
  auto q = s.statement(std::string("SELECT ") + kBatchColumns + " FROM split_batches WHERE id = ?");
  q.bind(1, batch_id);
  if (!q.executeStep()) return std::nullopt;
  return read_summary(q);
}

std::set<std::string> protected_source_paths(db::Session& s) {
  std::set<std::string> out;
  auto q =
      s.statement("SELECT file_path FROM split_batches WHERE status IN " + db::sql_in_list(db::ACTIVE_BATCH_STATUSES));
  while (q.executeStep()) out.insert(resolved(q.getColumn(0).getString()));
  return out;
}

bool is_protected(const fs::path& path, const std::set<std::string>& protected_paths) {
  return !protected_paths.empty() && protected_paths.count(resolved(path)) > 0;
}

void remove_batch_dirs(const std::string& batch_id, const config::Settings& settings) {
  if (!db::is_lower_uuid(batch_id)) return;
  remove_dir_in(settings.split_dir(), batch_id);
  remove_dir_in(settings.split_thumbnail_dir(), batch_id);
}

void discard(db::Session& s, const std::string& batch_id, int version, const config::Settings& settings,
             const UtcTime& now) {
  auto q = s.statement("UPDATE split_batches SET status = 'DISCARDED', version = version + 1, finished_at = ?, " +
                       std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ? AND status = 'PROPOSED' AND version = ?");
  q.bind(1, now.to_db());
  q.bind(2, batch_id);
  q.bind(3, version);
  if (q.exec() == 0) throw SplitConflictError();
  auto del = s.statement("DELETE FROM processing_jobs WHERE split_batch_id = ? AND split_role = 'SOURCE'");
  del.bind(1, batch_id);
  del.exec();
  s.commit();
  remove_batch_dirs(batch_id, settings);
  logging::get("ordvena")->info("Stapel {} verworfen", batch_id);
}

// Part jobs only come from a split confirmed in the batch editor, which closes its batches itself
// once all parts are archived; a part finishing here never retires an original.
std::optional<std::string> on_part_finished(db::Session& /*s*/, const std::string& /*batch_id*/) {
  return std::nullopt;
}

std::optional<std::string> on_job_failed(db::Session& s, const db::ProcessingJob& job, const UtcTime& now) {
  if (!job.split_batch_id) return std::nullopt;
  if (job.split_role == db::SplitRole::PART) return on_part_finished(s, *job.split_batch_id);
  auto q = s.statement(
      "UPDATE split_batches SET status = 'FAILED', version = version + 1, error_message = ?, "
      "finished_at = ?, " +
      std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ? AND status = 'DETECTING'");
  db::bind_opt(q, 1, job.error_message);
  q.bind(2, now.to_db());
  q.bind(3, *job.split_batch_id);
  q.exec();  // a batch that moved on meanwhile is left alone
  return std::nullopt;
}

std::optional<PartContext> part_context(db::Session& s, const db::ProcessingJob& job) {
  if (job.split_role != db::SplitRole::PART || !job.split_batch_id) return std::nullopt;
  auto q = s.statement("SELECT original_filename FROM split_batches WHERE id = ?");
  q.bind(1, *job.split_batch_id);
  if (!q.executeStep()) return std::nullopt;
  PartContext c;
  c.batch_id = *job.split_batch_id;
  c.part_index = job.split_part_index.value_or(1);
  c.source_filename = q.getColumn(0).getString();
  const int from = job.page_from.value_or(1);
  const int to = job.page_to.value_or(from);
  c.source_pages = from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
  auto n = s.statement("SELECT COUNT(*) FROM processing_jobs WHERE split_batch_id = ? AND split_role = 'PART'");
  n.bind(1, *job.split_batch_id);
  c.part_count = n.executeStep() ? std::max(1, n.getColumn(0).getInt()) : 1;
  return c;
}

}  // namespace ordvena::split
