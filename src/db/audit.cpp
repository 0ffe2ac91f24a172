/*
 * Binds one audit row and inserts it inside the session's transaction, opened here if none is
 * open, so the row lands or vanishes with the caller's change.
 */
#include "db/audit.hpp"

#include <SQLiteCpp/Statement.h>

#include "db/database.hpp"

namespace ordvena::db {

void write_audit(Session& s, const std::string& document_id, AuditAction action, const std::optional<Json>& details) {
  SQLite::Statement q(s.db(), "INSERT INTO audit_log (document_id, action, details) VALUES (?, ?, ?)");
  q.bind(1, document_id);
  q.bind(2, std::string(to_db(action)));
  if (details) {
    q.bind(3, details->dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    q.bind(3);
  }
  q.exec();
}

}  // namespace ordvena::db
