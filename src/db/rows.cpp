/*
 * Moves values between C++ row types and SQLite. The bind helpers write optionals as statement
 * parameters, the column helpers turn result columns back into optionals, and the readers build
 * whole rows from those. The find functions run the full path: prepare through the Session, bind
 * the id, step once, and hand the statement to a reader. Readers fetch by column name, so the
 * column order of a table does not matter, but its names must match. A reader neither steps nor
 * resets its statement, so a caller looping over rows has to step before each call.
 */
#include "db/rows.hpp"

#include "db/database.hpp"

namespace ordvena::db {

// The one-argument bind(i) stores NULL explicitly instead of skipping the parameter. SQLite keeps
// bindings across a reset, so in a reused statement a skipped value would leave the previous row's
// value in place. Parameter positions count from 1.
void bind_opt(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) q.bind(i, *v);
  else q.bind(i);
}
// A bare nullopt converts equally well to each bind_opt overload and does not compile, so callers
// pass a typed optional.
void bind_opt(SQLite::Statement& q, int i, const std::optional<std::int64_t>& v) {
  if (v) q.bind(i, static_cast<int64_t>(*v));
  else q.bind(i);
}
void bind_opt(SQLite::Statement& q, int i, const std::optional<int>& v) {
  if (v) q.bind(i, static_cast<int32_t>(*v));
  else q.bind(i);
}
void bind_opt(SQLite::Statement& q, int i, const std::optional<double>& v) {
  if (v) q.bind(i, *v);
  else q.bind(i);
}
void bind_time(SQLite::Statement& q, int i, const std::optional<UtcTime>& v) {
  if (v) q.bind(i, v->to_db());
  else q.bind(i);
}
void bind_date(SQLite::Statement& q, int i, const std::optional<Date>& v) {
  if (v) q.bind(i, date_to_db(*v));
  else q.bind(i);
}
void bind_money(SQLite::Statement& q, int i, const std::optional<Money>& v) {
  if (v) q.bind(i, v->to_db_number());
  else q.bind(i);
}
void bind_bool(SQLite::Statement& q, int i, bool v) { q.bind(i, static_cast<int32_t>(v ? 1 : 0)); }

// The NULL test has to come first here and in the readers below: SQLite's getters turn NULL into
// empty text or 0, which could no longer be told from a stored empty text or 0.
std::optional<std::string> opt_string(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
std::optional<std::int64_t> opt_int64(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}
std::optional<int> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt();
}
std::optional<double> opt_double(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}
// Any non-zero integer counts as true, not just the 1 that bind_bool writes.
bool get_bool(const SQLite::Column& c) { return !c.isNull() && c.getInt64() != 0; }
std::optional<UtcTime> opt_time(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return UtcTime::parse(c.getString());
}
std::optional<Date> opt_date(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return date_from_db(c.getString());
}
// The branch follows the storage class of the single value, not the declared column type. A
// NUMERIC column keeps 12.00 as INTEGER 12 and 12.50 as REAL 12.5, so both forms occur in the same
// column.
std::optional<Money> opt_money(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  // An INTEGER holds whole currency units, not cents: a stored 12 becomes 1200 cents.
  if (c.isInteger()) return Money::from_cents(c.getInt64() * 100);
  if (c.isText()) return Money::parse(c.getString());
  return Money::from_db_number(c.getDouble());
}

namespace {
// For fields that are plain strings: NULL becomes an empty string, so the caller cannot tell the
// two apart. Use opt_string where the difference matters.
std::string text(SQLite::Statement& q, const char* name) {
  auto c = q.getColumn(name);
  return c.isNull() ? std::string() : c.getString();
}
template <class E>
E enum_or(SQLite::Statement& q, const char* name, E fallback) {
  return opt_enum<E>(q.getColumn(name)).value_or(fallback);
}
}  // namespace

Document read_document(SQLite::Statement& q) {
  Document d;
  d.id = text(q, "id");
  d.original_filename = text(q, "original_filename");
  d.stored_filename = text(q, "stored_filename");
  d.file_path = text(q, "file_path");
  d.thumbnail_path = opt_string(q.getColumn("thumbnail_path"));
  d.file_type = text(q, "file_type");
  // Read without a NULL check because the schema declares the column NOT NULL; SQLite would return
  // 0 for a NULL.
  d.file_size_bytes = q.getColumn("file_size_bytes").getInt64();
  d.file_hash = text(q, "file_hash");
  d.document_type = enum_or(q, "document_type", DocumentType::SONSTIGES);
  d.title = text(q, "title");
  d.document_date = opt_date(q.getColumn("document_date"));
  d.amount = opt_money(q.getColumn("amount"));
  d.currency = text(q, "currency");
  d.issuer = opt_string(q.getColumn("issuer"));
  d.recipient = opt_string(q.getColumn("recipient"));
  d.reference_number = opt_string(q.getColumn("reference_number"));
  d.summary = opt_string(q.getColumn("summary"));
  d.ocr_text = text(q, "ocr_text");
  d.ocr_confidence = q.getColumn("ocr_confidence").getDouble();
  d.tax_relevant = get_bool(q.getColumn("tax_relevant"));
  d.tax_year = opt_int(q.getColumn("tax_year"));
  // No fallback here, unlike document_type: an unknown category reads as no category instead of
  // being filed under a wrong one.
  d.tax_category = opt_enum<TaxCategory>(q.getColumn("tax_category"));
  d.filing_scope_id = opt_string(q.getColumn("filing_scope_id"));
  d.split_batch_id = opt_string(q.getColumn("split_batch_id"));
  d.split_part_index = opt_int(q.getColumn("split_part_index"));
  d.source_pages = opt_string(q.getColumn("source_pages"));
  d.analysis_model = opt_string(q.getColumn("analysis_model"));
  d.status = enum_or(q, "status", DocumentStatus::ACTIVE);
  d.review_status = enum_or(q, "review_status", ReviewStatus::OK);
  d.ai_confidence = q.getColumn("ai_confidence").getDouble();
  d.created_at = opt_time(q.getColumn("created_at"));
  d.updated_at = opt_time(q.getColumn("updated_at"));
  d.scanned_at = opt_time(q.getColumn("scanned_at"));
  return d;
}

FilingScope read_filing_scope(SQLite::Statement& q) {
  FilingScope s;
  s.id = text(q, "id");
  s.name = text(q, "name");
  s.slug = text(q, "slug");
  s.description = opt_string(q.getColumn("description"));
  s.keywords = opt_string(q.getColumn("keywords"));
  s.is_default = get_bool(q.getColumn("is_default"));
  s.color = opt_string(q.getColumn("color"));
  s.created_at = opt_time(q.getColumn("created_at"));
  return s;
}

Tag read_tag(SQLite::Statement& q) {
  Tag t;
  t.id = q.getColumn("id").getInt64();
  t.name = text(q, "name");
  t.category = opt_string(q.getColumn("category"));
  t.is_auto_generated = get_bool(q.getColumn("is_auto_generated"));
  t.created_at = opt_time(q.getColumn("created_at"));
  return t;
}

WarrantyInfo read_warranty_info(SQLite::Statement& q) {
  WarrantyInfo w;
  w.id = text(q, "id");
  w.document_id = text(q, "document_id");
  w.product_name = text(q, "product_name");
  w.product_category = opt_string(q.getColumn("product_category"));
  // The field is not optional, so NULL or an unreadable date ends up as a default-constructed
  // Date. Code that calculates with the two dates may have to expect that value.
  w.purchase_date = opt_date(q.getColumn("purchase_date")).value_or(Date{});
  w.warranty_end_date = opt_date(q.getColumn("warranty_end_date")).value_or(Date{});
  // Goes through the checked conversion without naming a fallback, unlike the enum_or fields of
  // the other readers. A NULL arrives there as an empty string.
  w.warranty_type = enum_from_db_checked<WarrantyType>(text(q, "warranty_type"));
  w.warranty_duration_months = q.getColumn("warranty_duration_months").getInt();
  w.retailer = opt_string(q.getColumn("retailer"));
  w.reminder_sent = get_bool(q.getColumn("reminder_sent"));
  w.reminder_90d_sent = get_bool(q.getColumn("reminder_90d_sent"));
  w.reminder_30d_sent = get_bool(q.getColumn("reminder_30d_sent"));
  w.reminder_0d_sent = get_bool(q.getColumn("reminder_0d_sent"));
  w.notes = opt_string(q.getColumn("notes"));
  w.created_at = opt_time(q.getColumn("created_at"));
  return w;
}

Notification read_notification(SQLite::Statement& q) {
  Notification n;
  n.id = text(q, "id");
  n.type = enum_or(q, "type", NotificationType::SYSTEM);
  n.title = text(q, "title");
  n.message = text(q, "message");
  n.document_id = opt_string(q.getColumn("document_id"));
  n.is_read = get_bool(q.getColumn("is_read"));
  n.created_at = opt_time(q.getColumn("created_at"));
  return n;
}

ProcessingJob read_processing_job(SQLite::Statement& q) {
  ProcessingJob j;
  j.id = text(q, "id");
  j.original_filename = text(q, "original_filename");
  j.stored_filename = text(q, "stored_filename");
  j.file_path = text(q, "file_path");
  j.file_type = text(q, "file_type");
  j.file_size_bytes = q.getColumn("file_size_bytes").getInt64();
  j.source = enum_or(q, "source", JobSource::UPLOAD);
  j.status = enum_or(q, "status", JobStatus::PENDING);
  j.error_message = opt_string(q.getColumn("error_message"));
  j.error_code = opt_string(q.getColumn("error_code"));
  j.retry_count = q.getColumn("retry_count").getInt();
  j.processing_started_at = opt_time(q.getColumn("processing_started_at"));
  j.email_account_id = opt_int64(q.getColumn("email_account_id"));
  j.document_id = opt_string(q.getColumn("document_id"));
  j.split_batch_id = opt_string(q.getColumn("split_batch_id"));
  j.split_role = opt_enum<SplitRole>(q.getColumn("split_role"));
  j.split_part_index = opt_int(q.getColumn("split_part_index"));
  j.page_from = opt_int(q.getColumn("page_from"));
  j.page_to = opt_int(q.getColumn("page_to"));
  j.split_mode = enum_or(q, "split_mode", SplitMode::AUTO);
  j.page_ocr = opt_string(q.getColumn("page_ocr"));
  j.ocr_text = opt_string(q.getColumn("ocr_text"));
  // Optional here, while read_document reads a plain double: the jobs column is nullable, so a
  // missing confidence stays distinct from 0.0.
  j.ocr_confidence = opt_double(q.getColumn("ocr_confidence"));
  j.analysis_result = opt_string(q.getColumn("analysis_result"));
  j.created_at = opt_time(q.getColumn("created_at"));
  j.updated_at = opt_time(q.getColumn("updated_at"));
  return j;
}

BackgroundTask read_background_task(SQLite::Statement& q) {
  BackgroundTask t;
  t.id = text(q, "id");
  t.kind = text(q, "kind");
  t.key = opt_string(q.getColumn("key"));
  t.status = enum_or(q, "status", TaskStatus::PENDING);
  t.progress_percent = opt_int(q.getColumn("progress_percent"));
  t.progress_text = opt_string(q.getColumn("progress_text"));
  t.result = opt_string(q.getColumn("result"));
  t.error = opt_string(q.getColumn("error"));
  // created_at is the one time in this row that is not optional; NULL or unreadable text gives a
  // default-constructed UtcTime.
  t.created_at = opt_time(q.getColumn("created_at")).value_or(UtcTime{});
  t.started_at = opt_time(q.getColumn("started_at"));
  t.finished_at = opt_time(q.getColumn("finished_at"));
  return t;
}

// Returns soft-deleted documents too; find_active_document filters them out. The id is the primary
// key, so one step finds the only possible row.
std::optional<Document> find_document(Session& s, const std::string& id) {
  auto q = s.statement("SELECT * FROM documents WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_document(q);
}

// Filters after reading instead of in SQL, so it judges the status as read_document decoded it.
// Only DELETED is held back; a status text that is not recognised reads as ACTIVE and passes.
std::optional<Document> find_active_document(Session& s, const std::string& id) {
  auto d = find_document(s, id);
  if (!d || d->status == DocumentStatus::DELETED) return std::nullopt;
  return d;
}

std::optional<ProcessingJob> find_processing_job(Session& s, const std::string& id) {
  auto q = s.statement("SELECT * FROM processing_jobs WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_processing_job(q);
}

}  // namespace ordvena::db
