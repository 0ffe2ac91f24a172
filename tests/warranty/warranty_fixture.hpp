/*
 * Writes a document with its warranty through plain SQL and reads the reminder flags back, so
 * tests can set up states without going through the service. Dates are built with day and moved
 * with shift.
 */
#pragma once
// Documents with warranties in a real database, dates relative to a fixed "today".
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/models.hpp"

namespace ordvena::warranty::test {

inline db::Date day(int y, unsigned m, unsigned d) {
  return db::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}
// Counts through sys_days, so month ends are crossed correctly: 15 June 2026 plus 31 gives 16
// July. A negative n goes back.
inline db::Date shift(db::Date d, int n) {
  return db::Date{std::chrono::sys_days{d} + std::chrono::days{n}};
}

// Tests fill this by field name, and C++ requires those names in the order of declaration, so
// moving a field breaks the callers. The months are stored as given and not checked against
// purchase and end.
struct SeedWarranty {
  std::string id;
  db::Date end;
  db::Date purchase = day(2024, 1, 1);
  std::optional<db::Date> recorded{};  // created_at (UTC noon of that day); db now when absent
  std::string product = "Waschmaschine";
  std::string doc_status = "ACTIVE";
  std::string doc_title = "Rechnung Elektromarkt";
  bool flag90 = false;
  bool flag30 = false;
  bool flag0 = false;
  int months = 24;
};

inline void seed_warranty(db::Session& s, const SeedWarranty& w) {
  // The document is inserted first because the warranty row refers to it. Its id and hash come
  // from the warranty id, so each seeded id must be new.
  const std::string doc = "doc-" + w.id;
  SQLite::Statement d(s.db(),
                      "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                      "file_size_bytes, file_hash, title, status) VALUES (?, 'a.pdf', 'a.pdf', '/x/a.pdf', 'pdf', 1, ?, ?, ?)");
  d.bind(1, doc);
  d.bind(2, "hash-" + w.id);
  d.bind(3, w.doc_title);
  d.bind(4, w.doc_status);
  d.exec();
  SQLite::Statement q(s.db(),
                      "INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date, "
                      "warranty_duration_months, reminder_90d_sent, reminder_30d_sent, reminder_0d_sent, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, coalesce(?, CURRENT_TIMESTAMP))");
  q.bind(1, w.id);
  q.bind(2, doc);
  q.bind(3, w.product);
  q.bind(4, db::date_to_db(w.purchase));
  q.bind(5, db::date_to_db(w.end));
  q.bind(6, w.months);
  q.bind(7, w.flag90 ? 1 : 0);
  q.bind(8, w.flag30 ? 1 : 0);
  q.bind(9, w.flag0 ? 1 : 0);
  // Noon UTC falls on the same calendar day in Berlin, in summer and in winter.
  if (w.recorded) q.bind(10, db::date_to_db(*w.recorded) + " 12:00:00.000000");
  else q.bind(10);
  q.exec();
  s.commit();
}

struct Flags {
  // The order matches the columns selected in flags_of; expected values are written by position.
  bool sent, f90, f30, f0;
  bool operator==(const Flags&) const = default;
};

inline Flags flags_of(db::Session& s, const std::string& id) {
  SQLite::Statement q(s.db(),
                      "SELECT reminder_sent, reminder_90d_sent, reminder_30d_sent, reminder_0d_sent FROM warranty_info "
                      "WHERE id = ?");
  q.bind(1, id);
  // Expects the id to exist, since the columns are read straight after this step.
  q.executeStep();
  return Flags{q.getColumn(0).getInt() != 0, q.getColumn(1).getInt() != 0, q.getColumn(2).getInt() != 0,
               q.getColumn(3).getInt() != 0};
}

}  // namespace ordvena::warranty::test
