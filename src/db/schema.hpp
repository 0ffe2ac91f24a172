#pragma once
// The one definition of the database schema: every table, index, partial unique index and
// composite index. create_fresh_schema and the migration steps both build from these definitions.
// The full-text table documents_fts is not part of it (the search area creates it at start).
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace ordvena::db {

struct ColumnDef {
  std::string name;
  std::string definition;  // type and clauses, e.g. "VARCHAR(36) NOT NULL"
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::string> constraints;  // table constraints: PRIMARY KEY, FOREIGN KEY, UNIQUE
};

struct IndexDef {
  std::string name;
  std::string table;
  std::string sql;  // the complete CREATE [UNIQUE] INDEX statement
};

[[nodiscard]] const std::vector<TableDef>& schema_tables();
[[nodiscard]] const std::vector<IndexDef>& schema_indexes();
// Throws std::out_of_range for an unknown table.
[[nodiscard]] const TableDef& table_def(std::string_view name);
[[nodiscard]] std::vector<IndexDef> indexes_of(std::string_view table);

// CREATE TABLE statement of the definition, optionally under another name (used by table rebuilds).
[[nodiscard]] std::string create_table_sql(const TableDef& def, std::string_view as_name = {});

// Creates every table and index on the open connection, inside one transaction.
void create_all(SQLite::Database& conn);

// Creates the complete fresh schema in the database file through a configured connection
// (foreign keys on), then closes it. Blocking.
void create_fresh_schema(const std::string& db_path);

}  // namespace ordvena::db
