#pragma once
// Schema creation and migration at start.
//
// run_migrations(path) brings any database file to the head revision: an empty file gets the fresh
// schema (stamped with head), a legacy file without version row is stamped by detect_stamp, then every
// newer revision step runs (foreign keys off, one transaction, PRAGMA foreign_key_check before the
// commit), and finally the default filing scope "Privat" is ensured. Blocking; throws MigrationError
// (or the underlying SQLite error) on failure, keeping the recorded revision.
//
// The revision steps are idempotent: each step brings the tables its revision touched to the schema
// definition (creating missing tables, rebuilding tables whose columns, foreign keys or unique
// constraints differ, replacing indexes that differ), so re-running a step on a changed schema does
// nothing.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace ordvena::db {

class MigrationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Known revisions, oldest first (there is no 017). The last one is head.
inline constexpr std::array<std::string_view, 18> REVISIONS{
    "001_add_ocr_analysis",          "002_add_document_models",        "003_add_fts5_saved",
    "004_notifications_corrections", "005_add_filing_scopes",          "006_add_chat_messages",
    "007_add_system_settings",       "008_add_warranty_reminder_flags", "009_add_email_accounts",
    "010_fix_email_filing_scope_fk_type", "011_add_performance_indexes", "012_add_processing_started_at",
    "013_fk_indexes_consistency",    "014_background_tasks",           "015_job_document_id",
    "016_schema_consistency",        "018_document_split",             "019_reanalysis"};
[[nodiscard]] constexpr std::string_view head_revision() { return REVISIONS.back(); }

inline constexpr const char* CREATE_VERSION_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS alembic_version (version_num VARCHAR(32) NOT NULL, "
    "CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num))";

// The whole start-up migration (see above). Creates the folder of the file if needed.
void run_migrations(const std::string& db_path);

// True if the database has no table except SQLite's own (sqlite_*) and alembic_version.
[[nodiscard]] bool is_fresh_db(SQLite::Database& conn);
// Revision of a database without version row, by its schema features (newest first); nullopt if none.
[[nodiscard]] std::optional<std::string> detect_stamp(SQLite::Database& conn);
// The recorded revision (nullopt without version table or row).
[[nodiscard]] std::optional<std::string> current_revision(SQLite::Database& conn);
// Inserts the scope "Privat" when filing_scopes exists and is empty; true if inserted. No commit.
bool ensure_default_filing_scope(SQLite::Database& conn);

// Applies every revision after the recorded one up to head on a migration connection (foreign keys
// off), in one transaction with the foreign-key check before the commit. Returns the revisions applied.
std::vector<std::string> upgrade_to_head(const std::string& db_path);

// ---- schema probes (idempotent rebuild steps) ----

// Column lists of the table's UNIQUE constraints (index origin 'u'), each in index order.
[[nodiscard]] std::vector<std::vector<std::string>> unique_constraint_columns(SQLite::Database& conn,
                                                                              std::string_view table);
// Whether the table has a single-column foreign key on `column` pointing at `ref_table`.
[[nodiscard]] bool has_foreign_key(SQLite::Database& conn, std::string_view table, std::string_view column,
                                   std::string_view ref_table);
// Whether the column allows NULL; throws MigrationError "<table>.<column> nicht gefunden" if missing.
[[nodiscard]] bool is_nullable(SQLite::Database& conn, std::string_view table, std::string_view column);

[[nodiscard]] bool table_exists(SQLite::Database& conn, std::string_view table);
[[nodiscard]] bool column_exists(SQLite::Database& conn, std::string_view table, std::string_view column);
[[nodiscard]] bool index_exists(SQLite::Database& conn, std::string_view index);

// Brings one table to its definition (create, or rebuild when its structure differs) and its indexes
// to the definition's index set. Used by the revision steps; exposed for tests.
void sync_table(SQLite::Database& conn, std::string_view table);

}  // namespace ordvena::db
