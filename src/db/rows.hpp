#pragma once
// Binding and reading column values, and row readers for the row types of models.hpp. Readers take
// a statement positioned on a row whose result columns carry the table's column names (SELECT * or
// SELECT t.* ...); missing columns throw SQLite::Exception.
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/models.hpp"

namespace ordvena::db {

class Session;

// ---- binding (nullopt binds NULL) ----
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& v);
void bind_opt(SQLite::Statement& q, int index, const std::optional<std::int64_t>& v);
void bind_opt(SQLite::Statement& q, int index, const std::optional<int>& v);
void bind_opt(SQLite::Statement& q, int index, const std::optional<double>& v);
void bind_time(SQLite::Statement& q, int index, const std::optional<UtcTime>& v);  // six-digit stored form
void bind_date(SQLite::Statement& q, int index, const std::optional<Date>& v);     // "YYYY-MM-DD"
void bind_money(SQLite::Statement& q, int index, const std::optional<Money>& v);   // SQLite number
void bind_bool(SQLite::Statement& q, int index, bool v);                           // 0/1
template <class E>
void bind_enum(SQLite::Statement& q, int index, std::optional<E> v) {
  if (v) q.bind(index, std::string(to_db(*v)));
  else q.bind(index);
}

// ---- reading ----
[[nodiscard]] std::optional<std::string> opt_string(const SQLite::Column& c);
[[nodiscard]] std::optional<std::int64_t> opt_int64(const SQLite::Column& c);
[[nodiscard]] std::optional<int> opt_int(const SQLite::Column& c);
[[nodiscard]] std::optional<double> opt_double(const SQLite::Column& c);
[[nodiscard]] bool get_bool(const SQLite::Column& c);  // NULL reads as false
// Both stored forms; a value with offset is converted to UTC; NULL or unreadable text gives nullopt.
[[nodiscard]] std::optional<UtcTime> opt_time(const SQLite::Column& c);
[[nodiscard]] std::optional<Date> opt_date(const SQLite::Column& c);
// INTEGER, REAL or TEXT storage, rounded to whole cents.
[[nodiscard]] std::optional<Money> opt_money(const SQLite::Column& c);
// Unknown texts read as nullopt.
template <class E>
[[nodiscard]] std::optional<E> opt_enum(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return enum_from_db<E>(c.getString());
}

[[nodiscard]] Document read_document(SQLite::Statement& q);
[[nodiscard]] FilingScope read_filing_scope(SQLite::Statement& q);
[[nodiscard]] Tag read_tag(SQLite::Statement& q);
[[nodiscard]] WarrantyInfo read_warranty_info(SQLite::Statement& q);
[[nodiscard]] Notification read_notification(SQLite::Statement& q);
[[nodiscard]] ProcessingJob read_processing_job(SQLite::Statement& q);
[[nodiscard]] BackgroundTask read_background_task(SQLite::Statement& q);

// ---- one row by id (none when there is no such row) ----
[[nodiscard]] std::optional<Document> find_document(Session& s, const std::string& id);
// Unless it is DELETED.
[[nodiscard]] std::optional<Document> find_active_document(Session& s, const std::string& id);
[[nodiscard]] std::optional<ProcessingJob> find_processing_job(Session& s, const std::string& id);

}  // namespace ordvena::db
