/*
 * Keeps each batch of a multi-page scan as one database row plus two folders named after its id,
 * one for files and one for page images. A batch starts in create_batch, which copies the job's
 * file and commits row and job together; later status changes go through transition, whose WHERE
 * clause makes a stale caller fail instead of overwriting newer data. Page records, proposal and
 * final split are stored as JSON text and read back tolerantly, so damaged text becomes an empty
 * value. The remaining functions derive names and paths, and delete or serve files only after
 * checking that the id and the resolved path stay inside the configured folders.
 */
#include "split/batches.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "db/settings_store.hpp"
#include "intake/upload.hpp"

namespace ordvena::split {

namespace fs = std::filesystem;
using db::SplitBatchStatus;

namespace {

auto logger() { return logging::get("ordvena"); }

// Columns a state change may write besides status and version.
constexpr std::array<std::string_view, 18> kWritableColumns{
    "source_job_id", "source_document_id", "email_account_id", "original_filename", "file_path", "file_hash",
    "page_count",    "pages_done",         "pages",            "proposal",          "final_parts", "detector_version",
    "llm_used",      "detection_ms",       "error_message",    "confirmed_at",      "finished_at", "job_source"};

// Follows symbolic links in the part of the path that exists and normalises the rest, so a path
// that does not exist yet can still be compared. When resolving fails, only the text of the path
// is normalised and links stay unresolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

// Removes parent/<id> when it is a real folder directly inside the resolved parent.
void remove_dir_in(const fs::path& parent, const std::string& batch_id) {
  // An empty id would make the joined path the parent itself, and one with separators could point
  // elsewhere; the UUID check rules out both before anything is deleted.
  if (!db::is_lower_uuid(batch_id)) return;
  const fs::path root = resolved(parent);
  const fs::path link = fs::path(parent) / batch_id;
  std::error_code ec;
  // Must look at the unresolved path: resolved() follows the link, after which it could no longer
  // be recognised as one.
  if (fs::is_symlink(link, ec)) return;
  const fs::path dir = resolved(link);
  if (dir.parent_path() != root || dir.filename() != batch_id) return;
  if (!fs::exists(dir, ec)) return;
  fs::remove_all(dir, ec);
  if (ec) logger()->warn("Stapel-Ordner {} konnte nicht entfernt werden: {}", dir.string(), ec.message());
}

// The fallback also sets the accepted JSON type: with an array as fallback, the stored text "{}"
// or "null" gives the empty array, so callers can iterate without checking the type.
Json parse_or(const std::optional<std::string>& text, Json fallback) {
  if (!text || text->empty()) return fallback;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || j.type() != fallback.type()) return fallback;
  return j;
}

// `index` counts from 1, as SQLite parameters do. The last branch takes the one alternative left,
// UtcTime; a further type in ColumnValue needs its own branch unless it has to_db().
void bind_value(SQLite::Statement& q, int index, const ColumnValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          q.bind(index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          q.bind(index, static_cast<int64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          q.bind(index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          q.bind(index, x);
        } else {
          q.bind(index, x.to_db());
        }
      },
      v);
}

// The page records with every sig.header emptied; none when the stored text is unreadable.
std::optional<std::string> pages_without_headers(const std::optional<std::string>& text) {
  // An empty result means "nothing to write": no text, unreadable text, or records whose headers
  // are all empty already. The caller then skips its second UPDATE.
  if (!text || text->empty()) return std::nullopt;
  Json pages = Json::parse(*text, nullptr, false);
  if (pages.is_discarded() || !pages.is_array()) return std::nullopt;
  bool changed = false;
  for (auto& page : pages) {
    if (!page.is_object() || !page.contains("sig") || !page["sig"].is_object()) continue;
    auto& sig = page["sig"];
    if (sig.contains("header") && !(sig["header"].is_array() && sig["header"].empty())) {
      sig["header"] = Json::array();
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  // Invalid UTF-8 is replaced, because the default handler would throw here, after the status
  // UPDATE of transition has already run.
  return pages.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Succeeds only when the whole text is one integer that fits: "12" passes, while "12a", " 12",
// "+12" and an overflowing number fail.
bool parse_int(std::string_view text, int& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// ---- status groups ----

bool is_active(SplitBatchStatus s) { return db::contains(db::ACTIVE_BATCH_STATUSES, s); }

bool is_terminal(SplitBatchStatus s) {
  return s == SplitBatchStatus::DONE || s == SplitBatchStatus::DONE_WITH_ERRORS || s == SplitBatchStatus::KEPT_WHOLE ||
         s == SplitBatchStatus::DISCARDED || s == SplitBatchStatus::UNDONE || s == SplitBatchStatus::FAILED;
}

// The terminal statuses without DONE_WITH_ERRORS: such a batch is finished but does not expire.
bool is_expiring(SplitBatchStatus s) {
  return s == SplitBatchStatus::DONE || s == SplitBatchStatus::KEPT_WHOLE || s == SplitBatchStatus::FAILED ||
         s == SplitBatchStatus::DISCARDED || s == SplitBatchStatus::UNDONE;
}

bool is_undoable(SplitBatchStatus s) { return s == SplitBatchStatus::DONE || s == SplitBatchStatus::DONE_WITH_ERRORS; }

bool is_part_job_finished(db::JobStatus s) {
  return s == db::JobStatus::COMPLETED || s == db::JobStatus::NEEDS_REVIEW || s == db::JobStatus::FAILED;
}

// ---- the batch row ----

SplitBatch read_split_batch(SQLite::Statement& q) {
  // Reads NULL as an empty string, for the fields that are not optional.
  auto text = [&](const char* name) {
    auto c = q.getColumn(name);
    return c.isNull() ? std::string() : c.getString();
  };
  SplitBatch b;
  b.id = text("id");
  // A missing origin falls back to AUTO, and job_source below to UPLOAD; status has no such
  // default, since every guarded change depends on it.
  b.origin = db::opt_enum<db::SplitOrigin>(q.getColumn("origin")).value_or(db::SplitOrigin::AUTO);
  b.status = db::enum_from_db_checked<SplitBatchStatus>(text("status"));
  b.version = q.getColumn("version").getInt();
  b.source_job_id = db::opt_string(q.getColumn("source_job_id"));
  b.source_document_id = db::opt_string(q.getColumn("source_document_id"));
  b.email_account_id = db::opt_int64(q.getColumn("email_account_id"));
  b.job_source = db::opt_enum<db::JobSource>(q.getColumn("job_source")).value_or(db::JobSource::UPLOAD);
  b.original_filename = text("original_filename");
  b.file_path = text("file_path");
  b.file_hash = text("file_hash");
  b.page_count = q.getColumn("page_count").getInt();
  b.pages_done = q.getColumn("pages_done").getInt();
  b.pages = db::opt_string(q.getColumn("pages"));
  b.proposal = db::opt_string(q.getColumn("proposal"));
  b.final_parts = db::opt_string(q.getColumn("final_parts"));
  b.detector_version = db::opt_string(q.getColumn("detector_version"));
  b.llm_used = db::get_bool(q.getColumn("llm_used"));
  b.detection_ms = db::opt_int64(q.getColumn("detection_ms"));
  b.error_message = db::opt_string(q.getColumn("error_message"));
  b.created_at = db::opt_time(q.getColumn("created_at"));
  b.updated_at = db::opt_time(q.getColumn("updated_at"));
  b.confirmed_at = db::opt_time(q.getColumn("confirmed_at"));
  b.finished_at = db::opt_time(q.getColumn("finished_at"));
  return b;
}

std::optional<SplitBatch> get_batch(db::Session& s, const std::string& batch_id) {
  auto q = s.statement("SELECT * FROM split_batches WHERE id = ?");
  q.bind(1, batch_id);
  if (!q.executeStep()) return std::nullopt;
  return read_split_batch(q);
}

SplitBatch require_batch(db::Session& s, const std::string& batch_id) {
  auto b = get_batch(s, batch_id);
  if (!b) throw SplitNotFoundError();
  return std::move(*b);
}

Json load_pages(const SplitBatch& batch) { return parse_or(batch.pages, Json::array()); }
Json load_proposal(const SplitBatch& batch) { return parse_or(batch.proposal, Json::object()); }
Json load_final_parts(const SplitBatch& batch) { return parse_or(batch.final_parts, Json::object()); }

// ---- state changes ----

void transition(db::Session& s, const std::string& batch_id, const std::vector<SplitBatchStatus>& expected,
                SplitBatchStatus to, std::optional<int> version, const ColumnValues& values) {
  // With no expected status no row could match, so this is reported as the same conflict as an
  // UPDATE that changes nothing.
  if (expected.empty()) throw SplitConflictError();
  bool sets_pages = false;
  std::string sql = "UPDATE split_batches SET status = ?, version = version + 1, " +
                    std::string(db::SET_UPDATED_AT_NOW);
  for (const auto& [column, value] : values) {
    // Column names cannot be bound and go into the SQL text itself, so only names from the fixed
    // list may pass. Status, version and id are not in it and cannot be set through `values`.
    if (std::find(kWritableColumns.begin(), kWritableColumns.end(), column) == kWritableColumns.end()) {
      throw std::invalid_argument("Unbekannte Stapel-Spalte: " + column);
    }
    if (column == "pages") sets_pages = true;
    sql += ", " + column + " = ?";
  }
  sql += " WHERE id = ? AND status IN (";
  for (std::size_t i = 0; i < expected.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  if (version) sql += " AND version = ?";

  auto q = s.statement(sql);
  // The binding order must follow the placeholders: new status, values, id, expected statuses,
  // version. With one value, two expected statuses and a version these are 1, 2, 3, 4 to 5 and 6.
  // The updated_at fragment takes no parameter.
  int i = 1;
  q.bind(i++, std::string(db::to_db(to)));
  for (const auto& [column, value] : values) bind_value(q, i++, value);
  q.bind(i++, batch_id);
  for (auto st : expected) q.bind(i++, std::string(db::to_db(st)));
  if (version) q.bind(i++, *version);
  // Zero changed rows covers an unknown id, another status and another version alike; the caller
  // cannot tell them apart from this error.
  if (q.exec() == 0) throw SplitConflictError();

  // Runs after the guarded UPDATE, so a conflict throws before the page records are touched.
  // Records passed in `values` are stored as given, headers included.
  if (is_terminal(to) && !sets_pages) {
    auto r = s.statement("SELECT pages FROM split_batches WHERE id = ?");
    r.bind(1, batch_id);
    std::optional<std::string> stored;
    if (r.executeStep()) stored = db::opt_string(r.getColumn(0));
    if (auto cleaned = pages_without_headers(stored)) {
      // Leaves the version alone, so one transition raises it by exactly one and a caller can
      // count on its known version plus one.
      auto u = s.statement("UPDATE split_batches SET pages = ? WHERE id = ?");
      u.bind(1, *cleaned);
      u.bind(2, batch_id);
      u.exec();
    }
  }
}

// ---- effective split settings ----

SplitSettings load_split_settings(db::Session& s, const config::Settings& settings) {
  SplitSettings out{settings.SPLIT_AUTO_ENABLED, settings.SPLIT_MIN_PAGES, settings.SPLIT_USE_LLM};
  const std::string auto_enabled = db::get_db_setting(s, db::KEY_SPLIT_AUTO_ENABLED);
  if (!auto_enabled.empty()) out.auto_enabled = auto_enabled == "true";
  const std::string min_pages = db::get_db_setting(s, db::KEY_SPLIT_MIN_PAGES);
  if (!min_pages.empty()) {
    int n = 0;
    // A stored "1" becomes 2 and "5" stays 5, while "5 Seiten" gives the static setting.
    out.min_pages = parse_int(min_pages, n) ? std::max(2, n) : settings.SPLIT_MIN_PAGES;
  }
  const std::string use_llm = db::get_db_setting(s, db::KEY_SPLIT_USE_LLM);
  if (!use_llm.empty()) out.use_llm = use_llm == "true";
  return out;
}

// Writes the number as given; the minimum of 2 is applied on loading.
void save_split_settings(db::Session& s, const SplitSettings& value) {
  db::set_db_setting(s, db::KEY_SPLIT_AUTO_ENABLED, value.auto_enabled ? "true" : "false");
  db::set_db_setting(s, db::KEY_SPLIT_MIN_PAGES, std::to_string(value.min_pages));
  db::set_db_setting(s, db::KEY_SPLIT_USE_LLM, value.use_llm ? "true" : "false");
}

// ---- folders and files ----

fs::path batch_dir(const config::Settings& settings, const std::string& batch_id) {
  // Only joins the path: the folder is neither created nor checked, and the id is not validated
  // here.
  return fs::path(settings.split_dir()) / batch_id;
}

fs::path batch_thumbnail_dir(const config::Settings& settings, const std::string& batch_id) {
  return fs::path(settings.split_thumbnail_dir()) / batch_id;
}

fs::path part_file_path(const config::Settings& settings, const std::string& batch_id, int index) {
  char name[32];
  // Index 7 gives "teil-07.pdf" and 120 gives "teil-120.pdf". The pattern must stay in step with
  // is_part_file_name, or leftover parts are no longer found for removal.
  std::snprintf(name, sizeof name, "teil-%02d.pdf", index);
  return batch_dir(settings, batch_id) / name;
}

bool is_part_file_name(const std::string& name) {
  if (name.rfind("teil-", 0) != 0) return false;
  // Starts behind the five characters of "teil-". For "teil-07.pdf.tmp" the loop counts two digits
  // and leaves ".pdf.tmp"; "teil-7.pdf" fails with one digit.
  std::size_t i = 5;
  std::size_t digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++digits;
  if (digits < 2 || digits > 3) return false;
  const std::string rest = name.substr(i);
  return rest == ".pdf" || rest == ".pdf.tmp";
}

// Each folder is checked on its own, so a refusal or error for the first does not keep the second
// from being removed.
void remove_batch_dirs(const std::string& batch_id, const config::Settings& settings) {
  remove_dir_in(settings.split_dir(), batch_id);
  remove_dir_in(settings.split_thumbnail_dir(), batch_id);
}

void remove_batch_thumbnails(const std::string& batch_id, const config::Settings& settings) {
  remove_dir_in(settings.split_thumbnail_dir(), batch_id);
}

int remove_part_files(const std::string& batch_id, const config::Settings& settings) {
  if (!db::is_lower_uuid(batch_id)) return 0;
  const fs::path dir = batch_dir(settings, batch_id);
  std::error_code ec;
  if (fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec)) return 0;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code fec;
    // The name filter keeps source.pdf, which lies in the same folder and is still needed to cut
    // the parts again.
    if (!is_part_file_name(name) || entry.is_directory(fec)) continue;
    if (fs::remove(entry.path(), fec)) ++removed;
  }
  return removed;
}

std::optional<fs::path> page_image_path(const config::Settings& settings, const std::string& batch_id, int page,
                                        bool preview) {
  // The upper limit keeps the formatted name well within the 32-byte buffer.
  if (!db::is_lower_uuid(batch_id) || page < 1 || page > 999999) return std::nullopt;
  char name[32];
  // Page 7 gives "v007.jpg" or "p007.png"; page numbers above 999 simply get longer.
  std::snprintf(name, sizeof name, preview ? "v%03d.jpg" : "p%03d.png", page);
  const fs::path root = resolved(settings.split_thumbnail_dir());
  const fs::path path = resolved(batch_thumbnail_dir(settings, batch_id) / name);
  const auto rel = path.lexically_relative(root);
  // Both paths are resolved, so a link leading out of the page-image folder shows up as a leading
  // ".." and is refused. An empty result means the two paths have no relative form.
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// ---- texts ----

std::string format_page_ranges(std::vector<int> pages) {
  if (pages.empty()) return "";
  std::sort(pages.begin(), pages.end());
  // unique drops only neighbouring duplicates and so relies on the sort before it. From 7,3,4,5,4
  // this leaves 3,4,5,7, which the loop turns into "3-5,7".
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  std::string out;
  std::size_t i = 0;
  while (i < pages.size()) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(pages[i]);
    if (j > i) out += "-" + std::to_string(pages[j]);
    i = j + 1;
  }
  // The short form hides gaps: the odd pages 1 to 29 take 39 characters and are listed, those up
  // to 31 take 42 and become "1-31".
  if (out.size() > 40) {
    out = std::to_string(pages.front());
    if (pages.back() != pages.front()) out += "-" + std::to_string(pages.back());
  }
  return out;
}

std::string part_filename(const std::string& original_filename, int index, int count) {
  // Drops only the last extension: "scan.2.pdf" as part 2 of 5 becomes "scan.2 (Teil 2 von
  // 5).pdf".
  std::string stem = fs::path(original_filename).stem().string();
  if (stem.empty()) stem = "Dokument";
  return stem + " (Teil " + std::to_string(index) + " von " + std::to_string(count) + ").pdf";
}

// ---- the batch of an incoming job ----

std::string create_batch(db::Session& s, db::ProcessingJob& job, int page_count, const config::Settings& settings) {
  const std::string id = db::new_uuid();
  const fs::path target = batch_dir(settings, id) / "source.pdf";
  // Kept because job.file_path is overwritten before the old file is removed.
  const std::string old_path = job.file_path;
  try {
    const std::string hash = archive::file_sha256(old_path);
    archive::copy_with_times(old_path, target);
    auto ins = s.statement(
        "INSERT INTO split_batches (id, origin, status, version, source_job_id, email_account_id, job_source, "
        "original_filename, file_path, file_hash, page_count) VALUES (?, 'AUTO', 'DETECTING', 0, ?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, job.id);
    db::bind_opt(ins, 3, job.email_account_id);
    ins.bind(4, std::string(db::to_db(job.source)));
    ins.bind(5, job.original_filename);
    ins.bind(6, target.string());
    ins.bind(7, hash);
    ins.bind(8, page_count);
    ins.exec();
    // Shares one commit with the INSERT, so no job row ever points to a batch that was not stored.
    auto upd = s.statement("UPDATE processing_jobs SET split_batch_id = ?, split_role = 'SOURCE', file_path = ?, " +
                           std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
    upd.bind(1, id);
    upd.bind(2, target.string());
    upd.bind(3, job.id);
    upd.exec();
    s.commit();
  } catch (...) {
    // `job` has not been changed yet and the old file still exists, so after the rollback the
    // caller holds the job as it was before the call.
    s.rollback();
    remove_batch_dirs(id, settings);
    throw;
  }
  job.split_batch_id = id;
  job.split_role = db::SplitRole::SOURCE;
  job.file_path = target.string();
  // Deleting only after the commit matters: until then the stored job row still names the old
  // file. Comparing resolved paths keeps two spellings of the same file from deleting the new
  // source. The result is ignored, as the batch is already valid.
  if (resolved(old_path) != resolved(target)) (void)intake::remove_job_file(old_path, settings);
  logger()->info("Stapel {} fuer Job {} angelegt ({} Seiten)", id, job.id, page_count);
  return id;
}

}  // namespace ordvena::split
