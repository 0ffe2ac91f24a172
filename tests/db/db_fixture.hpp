#pragma once
// A migrated database file in a temporary folder.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>

#include "db/database.hpp"
#include "db/migrations.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::db::test {

class DbFixture {
public:
  DbFixture() : path_((dir_ / "data" / "ordvena.db").string()) {
    run_migrations(path_);
    db_ = std::make_unique<Database>(path_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] Database& db() { return *db_; }

private:
  ordvena::test::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

// First column of the first row as text (empty for no row, "<null>" for NULL).
inline std::string scalar(SQLite::Database& c, const std::string& sql) {
  SQLite::Statement q(c, sql);
  if (!q.executeStep()) return "";
  return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
}

}  // namespace ordvena::db::test
