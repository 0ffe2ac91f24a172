/*
 * Holds the database layout as data and turns it into SQL. build_tables and build_indexes produce
 * the definitions, schema_tables and schema_indexes build each list once and share it, and the
 * lookups search those lists. create_table_sql renders one table definition, and create_all runs
 * the rendered tables and then the indexes in a single transaction. Several business rules live
 * here as partial unique indexes, so changing a status text means checking the WHERE clauses as
 * well.
 */
#include "db/schema.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <stdexcept>

#include "db/database.hpp"

namespace ordvena::db {
namespace {

// Shared column clauses.
constexpr const char* kId = "VARCHAR(36) NOT NULL";
// CURRENT_TIMESTAMP is UTC in whole seconds, such as 2024-05-01 10:00:00, so rows filled by this
// default carry no fraction, unlike times written through bind_time.
constexpr const char* kDbNow = "DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP)";
// Has no default, so an insert that leaves the column out fails on NOT NULL.
constexpr const char* kAppNow = "DATETIME NOT NULL";  // set by the application at insert
constexpr const char* kTime = "DATETIME";

std::vector<TableDef> build_tables() {
  std::vector<TableDef> t;

  // name is unique through the table constraint, slug through ix_filing_scopes_slug in
  // build_indexes.
  t.push_back({"filing_scopes",
               {{"id", kId},
                {"name", "VARCHAR(200) NOT NULL"},
                {"slug", "VARCHAR(200) NOT NULL"},
                {"description", "TEXT"},
                {"keywords", "TEXT"},
                {"is_default", "BOOLEAN NOT NULL DEFAULT 0"},
                {"color", "VARCHAR(7)"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)", "UNIQUE (name)"}});

  // The filing scope reference has no ON DELETE action, so with foreign keys enforced a scope
  // cannot be deleted while a document still points to it, even a document marked DELETED.
  // Deleting a split batch, by contrast, merely clears split_batch_id. The uniqueness of file_hash
  // is left to a partial index, because it must not apply to DELETED rows.
  t.push_back({"documents",
               {{"id", kId},
                {"original_filename", "VARCHAR(500) NOT NULL"},
                {"stored_filename", "VARCHAR(500) NOT NULL"},
                {"file_path", "VARCHAR(1000) NOT NULL"},
                {"thumbnail_path", "VARCHAR(1000)"},
                {"file_type", "VARCHAR(10) NOT NULL"},
                {"file_size_bytes", "INTEGER NOT NULL"},
                {"file_hash", "VARCHAR(64) NOT NULL"},
                {"document_type", "VARCHAR(19) NOT NULL DEFAULT 'SONSTIGES'"},
                {"title", "VARCHAR(500) NOT NULL DEFAULT 'Unbekanntes Dokument'"},
                {"document_date", "DATE"},
                {"amount", "NUMERIC(12, 2)"},
                {"currency", "VARCHAR(3) NOT NULL DEFAULT 'EUR'"},
                {"issuer", "VARCHAR(500)"},
                {"recipient", "VARCHAR(500)"},
                {"reference_number", "VARCHAR(200)"},
                {"summary", "TEXT"},
                {"ocr_text", "TEXT NOT NULL DEFAULT ''"},
                {"ocr_confidence", "FLOAT NOT NULL DEFAULT 0.0"},
                {"tax_relevant", "BOOLEAN NOT NULL DEFAULT 0"},
                {"tax_year", "INTEGER"},
                {"tax_category", "VARCHAR(30)"},
                {"filing_scope_id", "VARCHAR(36)"},
                {"split_batch_id", "VARCHAR(36)"},
                {"split_part_index", "INTEGER"},
                {"source_pages", "VARCHAR(40)"},
                {"analysis_model", "VARCHAR(200)"},
                {"status", "VARCHAR(8) NOT NULL DEFAULT 'ACTIVE'"},
                {"review_status", "VARCHAR(12) NOT NULL DEFAULT 'OK'"},
                {"ai_confidence", "FLOAT NOT NULL DEFAULT 0.0"},
                {"created_at", kDbNow},
                {"updated_at", kDbNow},
                {"scanned_at", kTime}},
               {"PRIMARY KEY (id)", "FOREIGN KEY(filing_scope_id) REFERENCES filing_scopes (id)",
                "FOREIGN KEY(split_batch_id) REFERENCES split_batches (id) ON DELETE SET NULL"}});

  // An INTEGER column that is the sole primary key is SQLite's rowid, so an insert without an id
  // gets one assigned. The VARCHAR ids of other tables have to be supplied by the caller.
  t.push_back({"tags",
               {{"id", "INTEGER NOT NULL"},
                {"name", "VARCHAR(100) NOT NULL"},
                {"category", "VARCHAR(100)"},
                {"is_auto_generated", "BOOLEAN NOT NULL DEFAULT 1"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)", "UNIQUE (name)"}});

  // The composite key allows a tag once per document; attaching it a second time violates the key.
  // Deleting either side removes the link but not the row on the other side.
  t.push_back({"document_tags",
               {{"document_id", "VARCHAR(36) NOT NULL"}, {"tag_id", "INTEGER NOT NULL"}},
               {"PRIMARY KEY (document_id, tag_id)",
                "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE",
                "FOREIGN KEY(tag_id) REFERENCES tags (id) ON DELETE CASCADE"}});

  // UNIQUE (document_id) limits a document to one warranty row and also gives SQLite an index on
  // that column, which is why build_indexes adds none.
  t.push_back({"warranty_info",
               {{"id", kId},
                {"document_id", "VARCHAR(36) NOT NULL"},
                {"product_name", "VARCHAR(500) NOT NULL"},
                {"product_category", "VARCHAR(200)"},
                {"purchase_date", "DATE NOT NULL"},
                {"warranty_end_date", "DATE NOT NULL"},
                {"warranty_type", "VARCHAR(12) NOT NULL DEFAULT 'LEGAL'"},
                {"warranty_duration_months", "INTEGER NOT NULL DEFAULT 24"},
                {"retailer", "VARCHAR(500)"},
                {"reminder_sent", "BOOLEAN NOT NULL DEFAULT 0"},
                {"reminder_90d_sent", "BOOLEAN NOT NULL DEFAULT 0"},
                {"reminder_30d_sent", "BOOLEAN NOT NULL DEFAULT 0"},
                {"reminder_0d_sent", "BOOLEAN NOT NULL DEFAULT 0"},
                {"notes", "TEXT"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)", "UNIQUE (document_id)",
                "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE"}});

  t.push_back({"correction_mappings",
               {{"id", kId},
                {"field", "VARCHAR(100) NOT NULL"},
                {"original_value", "TEXT NOT NULL"},
                {"corrected_value", "TEXT NOT NULL"},
                {"occurrence_count", "INTEGER NOT NULL DEFAULT 1"},
                {"auto_apply", "BOOLEAN NOT NULL DEFAULT 0"},
                {"created_at", kDbNow},
                {"updated_at", kDbNow}},
               {"PRIMARY KEY (id)"}});

  t.push_back({"review_questions",
               {{"id", kId},
                {"document_id", "VARCHAR(36) NOT NULL"},
                {"question", "TEXT NOT NULL"},
                {"question_type", "VARCHAR(20)"},
                {"explanation", "TEXT"},
                {"answer", "TEXT"},
                {"field_affected", "VARCHAR(100)"},
                {"suggested_answers", "TEXT"},
                {"is_answered", "BOOLEAN NOT NULL DEFAULT 0"},
                {"priority", "INTEGER NOT NULL DEFAULT 0"},
                {"created_at", kDbNow},
                {"answered_at", kTime}},
               {"PRIMARY KEY (id)", "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE"}});

  // Entries outlive their document: deleting it sets document_id to NULL and keeps the row.
  // Whatever must remain identifiable afterwards belongs in details.
  t.push_back({"audit_log",
               {{"id", "INTEGER NOT NULL"},
                {"document_id", "VARCHAR(36)"},
                {"action", "VARCHAR(13) NOT NULL"},
                {"details", "TEXT"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)", "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE SET NULL"}});

  t.push_back({"chat_messages",
               {{"id", kId},
                {"role", "VARCHAR(9) NOT NULL"},
                {"content", "TEXT NOT NULL"},
                {"sources_json", "TEXT"},
                {"filing_scope_id", "VARCHAR(36)"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)",
                "FOREIGN KEY(filing_scope_id) REFERENCES filing_scopes (id) ON DELETE SET NULL"}});

  t.push_back({"saved_searches",
               {{"id", kId}, {"name", "VARCHAR(200) NOT NULL"}, {"query_params", "TEXT NOT NULL"}, {"created_at", kDbNow}},
               {"PRIMARY KEY (id)"}});

  t.push_back({"notifications",
               {{"id", kId},
                {"type", "VARCHAR(17) NOT NULL"},
                {"title", "VARCHAR(500) NOT NULL"},
                {"message", "TEXT NOT NULL"},
                {"document_id", "VARCHAR(36)"},
                {"is_read", "BOOLEAN NOT NULL DEFAULT 0"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)", "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE SET NULL"}});

  // NOT NULL on the key is needed although it is the primary key, because SQLite accepts NULL in
  // primary keys that are not INTEGER. The same holds for the kId columns.
  t.push_back({"system_settings",
               {{"key", "TEXT NOT NULL"}, {"value", "TEXT"}, {"updated_at", kTime}},
               {"PRIMARY KEY (key)"}});

  // The three references are cleared, not cascaded, so a job row survives the removal of its mail
  // account, document or split batch. Code reading a job must therefore expect any of these ids to
  // be empty.
  t.push_back({"processing_jobs",
               {{"id", kId},
                {"original_filename", "VARCHAR(500) NOT NULL"},
                {"stored_filename", "VARCHAR(500) NOT NULL"},
                {"file_path", "VARCHAR(1000) NOT NULL"},
                {"file_type", "VARCHAR(10) NOT NULL"},
                {"file_size_bytes", "INTEGER NOT NULL"},
                {"source", "VARCHAR(13) NOT NULL"},
                {"status", "VARCHAR(14) NOT NULL DEFAULT 'PENDING'"},
                {"error_message", "TEXT"},
                {"error_code", "VARCHAR(30)"},
                {"retry_count", "INTEGER NOT NULL DEFAULT 0"},
                {"processing_started_at", kTime},
                {"email_account_id", "INTEGER"},
                {"document_id", "VARCHAR(36)"},
                {"split_batch_id", "VARCHAR(36)"},
                {"split_role", "VARCHAR(10)"},
                {"split_part_index", "INTEGER"},
                {"page_from", "INTEGER"},
                {"page_to", "INTEGER"},
                {"split_mode", "VARCHAR(10) NOT NULL DEFAULT 'AUTO'"},
                {"page_ocr", "TEXT"},
                {"ocr_text", "TEXT"},
                {"ocr_confidence", "FLOAT"},
                {"analysis_result", "TEXT"},
                {"created_at", kDbNow},
                {"updated_at", kDbNow}},
               {"PRIMARY KEY (id)",
                "FOREIGN KEY(email_account_id) REFERENCES email_accounts (id) ON DELETE SET NULL",
                "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE SET NULL",
                "FOREIGN KEY(split_batch_id) REFERENCES split_batches (id) ON DELETE SET NULL"}});

  // A NULL key marks a task that may run several times side by side; the unique index on kind and
  // key skips such rows. The JSON type has NUMERIC affinity in SQLite: text of an object or array
  // stays text, but a bare number such as 12 is stored as an integer.
  t.push_back({"background_tasks",
               {{"id", kId},
                {"kind", "VARCHAR(50) NOT NULL"},
                {"key", "VARCHAR(200)"},
                {"status", "VARCHAR(9) NOT NULL DEFAULT 'PENDING'"},
                {"progress_percent", "INTEGER"},
                {"progress_text", "VARCHAR(500)"},
                {"result", "JSON"},
                {"error", "TEXT"},
                {"created_at", kAppNow},
                {"started_at", kTime},
                {"finished_at", kTime}},
               {"PRIMARY KEY (id)"}});

  // source_job_id, source_document_id and email_account_id are plain columns without foreign keys.
  // They keep their value when the row they name is deleted, so a lookup through them can come
  // back empty.
  t.push_back({"split_batches",
               {{"id", kId},
                {"origin", "VARCHAR(6) NOT NULL"},
                {"status", "VARCHAR(16) NOT NULL DEFAULT 'DETECTING'"},
                {"version", "INTEGER NOT NULL DEFAULT 0"},
                {"source_job_id", "VARCHAR(36)"},
                {"source_document_id", "VARCHAR(36)"},
                {"email_account_id", "INTEGER"},
                {"job_source", "VARCHAR(20) NOT NULL"},
                {"original_filename", "VARCHAR(500) NOT NULL"},
                {"file_path", "VARCHAR(1000) NOT NULL"},
                {"file_hash", "VARCHAR(64) NOT NULL"},
                {"page_count", "INTEGER NOT NULL DEFAULT 0"},
                {"pages_done", "INTEGER NOT NULL DEFAULT 0"},
                {"pages", "TEXT"},
                {"proposal", "TEXT"},
                {"final_parts", "TEXT"},
                {"detector_version", "VARCHAR(20)"},
                {"llm_used", "BOOLEAN NOT NULL DEFAULT 0"},
                {"detection_ms", "INTEGER"},
                {"error_message", "TEXT"},
                {"created_at", kDbNow},
                {"updated_at", kDbNow},
                {"confirmed_at", kTime},
                {"finished_at", kTime}},
               {"PRIMARY KEY (id)"}});

  // At most one proposal per document: a second insert for the same document fails unless the old
  // row is replaced or removed first. run_id has no foreign key, so deleting a run leaves its
  // proposals in place.
  t.push_back({"reanalysis_proposals",
               {{"id", kId},
                {"document_id", "VARCHAR(36) NOT NULL"},
                {"model", "VARCHAR(200) NOT NULL"},
                {"with_ocr", "BOOLEAN NOT NULL DEFAULT 0"},
                {"analysis", "JSON NOT NULL"},
                {"ocr_text", "TEXT"},
                {"ocr_confidence", "FLOAT"},
                {"ocr_note", "VARCHAR(40)"},
                {"run_id", "VARCHAR(36)"},
                {"created_at", kAppNow}},
               {"PRIMARY KEY (id)", "UNIQUE (document_id)",
                "FOREIGN KEY(document_id) REFERENCES documents (id) ON DELETE CASCADE"}});

  t.push_back({"reanalysis_runs",
               {{"id", kId},
                {"status", "VARCHAR(10) NOT NULL DEFAULT 'RUNNING'"},
                {"model", "VARCHAR(200) NOT NULL"},
                {"with_ocr", "BOOLEAN NOT NULL DEFAULT 0"},
                {"total", "INTEGER NOT NULL DEFAULT 0"},
                {"created_at", kAppNow},
                {"finished_at", kTime},
                {"last_error", "TEXT"}},
               {"PRIMARY KEY (id)"}});

  // Items disappear with their run. document_id has no foreign key, so an item can still name a
  // document that has since been deleted.
  t.push_back({"reanalysis_run_items",
               {{"id", "INTEGER NOT NULL"},
                {"run_id", "VARCHAR(36) NOT NULL"},
                {"document_id", "VARCHAR(36) NOT NULL"},
                {"position", "INTEGER NOT NULL"},
                {"status", "VARCHAR(10) NOT NULL DEFAULT 'PENDING'"},
                {"error", "TEXT"}},
               {"PRIMARY KEY (id)", "FOREIGN KEY(run_id) REFERENCES reanalysis_runs (id) ON DELETE CASCADE"}});

  // Deleting an account removes its processed_emails rows, while its processing_jobs remain with
  // an empty email_account_id.
  t.push_back({"email_accounts",
               {{"id", "INTEGER NOT NULL"},
                {"name", "VARCHAR(200) NOT NULL"},
                {"imap_host", "VARCHAR(500) NOT NULL"},
                {"imap_port", "INTEGER NOT NULL DEFAULT 993"},
                {"use_ssl", "BOOLEAN NOT NULL DEFAULT 1"},
                {"username", "VARCHAR(500) NOT NULL"},
                {"encrypted_password", "TEXT NOT NULL"},
                {"folder_inbox", "VARCHAR(500) NOT NULL DEFAULT 'INBOX'"},
                {"folder_processed", "VARCHAR(500) NOT NULL DEFAULT 'Ordvena/Verarbeitet'"},
                {"schedule_type", "VARCHAR(6) NOT NULL DEFAULT 'MANUAL'"},
                {"cron_expression", "VARCHAR(100)"},
                {"is_active", "BOOLEAN NOT NULL DEFAULT 1"},
                {"last_checked_at", kTime},
                {"last_error", "TEXT"},
                {"filing_scope_id", "VARCHAR(36)"},
                {"created_at", kDbNow},
                {"updated_at", kDbNow}},
               {"PRIMARY KEY (id)",
                "FOREIGN KEY(filing_scope_id) REFERENCES filing_scopes (id) ON DELETE SET NULL"}});

  // The constraint covers the pair, so the same message_id can be recorded once for each account
  // but not twice for one. Deleting a job clears processing_job_id and keeps the row, so the
  // message still counts as recorded.
  t.push_back({"processed_emails",
               {{"id", "INTEGER NOT NULL"},
                {"email_account_id", "INTEGER NOT NULL"},
                {"message_id", "VARCHAR(1000) NOT NULL"},
                {"subject", "VARCHAR(1000)"},
                {"sender", "VARCHAR(500)"},
                {"received_at", kTime},
                {"status", "VARCHAR(10) NOT NULL"},
                {"relevance_reason", "VARCHAR(500)"},
                {"processing_job_id", "VARCHAR(36)"},
                {"created_at", kDbNow}},
               {"PRIMARY KEY (id)", "CONSTRAINT uq_account_message UNIQUE (email_account_id, message_id)",
                "FOREIGN KEY(email_account_id) REFERENCES email_accounts (id) ON DELETE CASCADE",
                "FOREIGN KEY(processing_job_id) REFERENCES processing_jobs (id) ON DELETE SET NULL"}});
  return t;
}

// Builds a one-column, non-unique index whose name follows from its target: documents and issuer
// give ix_documents_issuer. The names go into the SQL unquoted, so they must be valid bare
// identifiers.
IndexDef plain(const std::string& table, const std::string& column) {
  std::string name = "ix_" + table + "_" + column;
  return {name, table, "CREATE INDEX " + name + " ON " + table + " (" + column + ")"};
}

// Covers only the explicit indexes; those that SQLite creates itself for PRIMARY KEY and UNIQUE
// constraints are not listed. SQLite uses a partial index for a query only when the query's own
// WHERE clause implies the index condition.
std::vector<IndexDef> build_indexes() {
  std::vector<IndexDef> ix;
  for (const char* c : {"document_type", "document_date", "issuer", "tax_relevant", "tax_year", "filing_scope_id",
                        "split_batch_id", "status", "review_status"})
    ix.push_back(plain("documents", c));
  // The same file may exist once among documents that are not DELETED. Deleting a document
  // therefore frees its hash for a new upload, and setting the old row back to another status
  // fails while a newer one holds that hash.
  ix.push_back({"ux_documents_file_hash_active", "documents",
                "CREATE UNIQUE INDEX ux_documents_file_hash_active ON documents (file_hash) WHERE status != 'DELETED'"});
  // Within a batch each part index belongs to at most one live document. If part 2 of a batch is
  // stored, a second part 2 is rejected until the first is marked DELETED. SQLite treats NULLs as
  // distinct in unique indexes, so rows without a part index never collide.
  ix.push_back({"ux_documents_split_part_active", "documents",
                "CREATE UNIQUE INDEX ux_documents_split_part_active ON documents (split_batch_id, split_part_index) "
                "WHERE status != 'DELETED' AND split_batch_id IS NOT NULL"});
  // The slug is unique and indexed: one unique index serves both.
  ix.push_back({"ix_filing_scopes_slug", "filing_scopes",
                "CREATE UNIQUE INDEX ix_filing_scopes_slug ON filing_scopes (slug)"});
  ix.push_back(plain("warranty_info", "warranty_end_date"));
  ix.push_back(plain("correction_mappings", "field"));
  ix.push_back(plain("review_questions", "document_id"));
  ix.push_back(plain("review_questions", "is_answered"));
  ix.push_back(plain("audit_log", "document_id"));
  ix.push_back(plain("chat_messages", "filing_scope_id"));
  ix.push_back(plain("chat_messages", "created_at"));
  ix.push_back(plain("notifications", "is_read"));
  for (const char* c : {"status", "email_account_id", "document_id", "split_batch_id", "created_at"})
    ix.push_back(plain("processing_jobs", c));
  // Prevents two PART jobs for the same part of a batch. Jobs with another role or none are
  // outside the index and may share the pair.
  ix.push_back({"ux_processing_jobs_split_part", "processing_jobs",
                "CREATE UNIQUE INDEX ux_processing_jobs_split_part ON processing_jobs (split_batch_id, split_part_index) "
                "WHERE split_role = 'PART'"});
  ix.push_back(plain("background_tasks", "kind"));
  ix.push_back(plain("background_tasks", "status"));
  // Works as a lock in the database: while a task with a given kind and key is PENDING or RUNNING,
  // inserting another fails. Once it leaves those two states the pair is free again, so finished
  // tasks can pile up under the same key.
  ix.push_back({"ux_background_tasks_active_kind_key", "background_tasks",
                "CREATE UNIQUE INDEX ux_background_tasks_active_kind_key ON background_tasks (kind, key) "
                "WHERE status IN ('PENDING', 'RUNNING') AND key IS NOT NULL"});
  for (const char* c : {"status", "source_job_id", "source_document_id", "file_hash"})
    ix.push_back(plain("split_batches", c));
  // Status comes first so that a query for one status can read its batches already ordered by
  // created_at, without a separate sort.
  ix.push_back({"ix_split_batches_status_created", "split_batches",
                "CREATE INDEX ix_split_batches_status_created ON split_batches (status, created_at)"});
  // The indexed value is the constant 1, so all rows matching the WHERE clause share one key and
  // only one of them can exist. That allows a single run across the three listed states in the
  // whole table. A new state that should also count as active has to be added to this list.
  ix.push_back({"ux_reanalysis_runs_active", "reanalysis_runs",
                "CREATE UNIQUE INDEX ux_reanalysis_runs_active ON reanalysis_runs ((1)) "
                "WHERE status IN ('RUNNING', 'PAUSED', 'WAITING_AI')"});
  // With run_id and status fixed, the entries are already in position order, so the next item of a
  // run in a given status is found without sorting.
  ix.push_back({"ix_reanalysis_run_items_run_status_pos", "reanalysis_run_items",
                "CREATE INDEX ix_reanalysis_run_items_run_status_pos ON reanalysis_run_items (run_id, status, position)"});
  ix.push_back(plain("email_accounts", "filing_scope_id"));
  ix.push_back(plain("processed_emails", "email_account_id"));
  ix.push_back(plain("processed_emails", "processing_job_id"));
  return ix;
}

}  // namespace

// Built on the first call and kept until the program ends; C++ guarantees that concurrent first
// calls initialise it once. References into the list stay valid because it is never changed
// afterwards.
const std::vector<TableDef>& schema_tables() {
  static const std::vector<TableDef> tables = build_tables();
  return tables;
}

const std::vector<IndexDef>& schema_indexes() {
  static const std::vector<IndexDef> indexes = build_indexes();
  return indexes;
}

// Matches the exact, case-sensitive name. The returned reference points into the shared list, so
// it may be kept; an unknown name throws instead of returning an empty definition.
const TableDef& table_def(std::string_view name) {
  for (const auto& t : schema_tables())
    if (t.name == name) return t;
  throw std::out_of_range("Unbekannte Tabelle: " + std::string(name));
}

// Returns copies in definition order. An unknown table gives an empty list, the same as a table
// without explicit indexes, where table_def would throw.
std::vector<IndexDef> indexes_of(std::string_view table) {
  std::vector<IndexDef> out;
  for (const auto& ix : schema_indexes())
    if (ix.table == table) out.push_back(ix);
  return out;
}

// A non-empty as_name replaces only the table name, giving the same layout under another name;
// columns and constraints stay as defined. Indexes are not part of the result and have to be
// created separately.
std::string create_table_sql(const TableDef& def, std::string_view as_name) {
  std::string sql = "CREATE TABLE " + (as_name.empty() ? def.name : std::string(as_name)) + " (\n";
  bool first = true;
  for (const auto& c : def.columns) {
    // The separator goes before each column except the first, so no trailing comma is left. For
    // document_tags this yields document_id, a comma, then tag_id, each on its own tabbed line.
    sql += (first ? "\t" : ",\n\t") + c.name + " " + c.definition;
    first = false;
  }
  // Each constraint starts with a comma, which relies on at least one column having been written
  // before it.
  for (const auto& k : def.constraints) sql += ",\n\t" + k;
  sql += "\n)";
  return sql;
}

// Tables come first because an index needs its table to exist. The statements have no IF NOT
// EXISTS, so a table that is already there makes exec throw; the transaction then rolls back on
// destruction and none of the new tables remain.
void create_all(SQLite::Database& conn) {
  SQLite::Transaction tx(conn);
  for (const auto& t : schema_tables()) conn.exec(create_table_sql(t));
  for (const auto& ix : schema_indexes()) conn.exec(ix.sql);
  tx.commit();
}

// Meant for a database without these tables, since create_all fails on the first one that already
// exists. Errors from opening or creating pass through to the caller.
void create_fresh_schema(const std::string& db_path) {
  auto conn = open_connection(db_path, true);
  create_all(*conn);
}

}  // namespace ordvena::db
