/*
 * Reads and writes single rows of system_settings on the caller's session, so a value set here
 * becomes permanent with the caller's commit and is lost with its rollback.
 */
#include "db/settings_store.hpp"

#include "core/utc_time.hpp"
#include "db/database.hpp"

namespace ordvena::db {

std::string get_db_setting(Session& s, std::string_view key, std::string_view fallback) {
  SQLite::Statement q(s.db(), "SELECT value FROM system_settings WHERE key = ?");
  q.bind(1, std::string(key));
  // Only a missing row or NULL gives the fallback; a stored empty text is returned as it is.
  if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
  return std::string(fallback);
}

void set_db_setting(Session& s, std::string_view key, std::string_view value) {
  SQLite::Statement q(s.db(),
                      "INSERT INTO system_settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  q.bind(1, std::string(key));
  q.bind(2, std::string(value));
  q.exec();
}

}  // namespace ordvena::db
