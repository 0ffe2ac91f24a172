// Schema creation, stamping and the revision steps: every listed legacy revision must end identical in
// structure to a freshly created schema.
#include <gtest/gtest.h>

#include <SQLiteCpp/Transaction.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "core/log.hpp"
#include "db/schema.hpp"
#include "db_fixture.hpp"

namespace ordvena::db {
namespace {

using test::scalar;
namespace fs = std::filesystem;

// Tables, columns, foreign keys and indexes of a database, as comparable texts. The full-text table and
// its shadow tables belong to the search area and are left out.
std::map<std::string, std::string> structure(const std::string& path) {
  // Builds one text per table, so two databases can be compared with a plain map comparison. Lists
  // whose order has no meaning are sorted first, while column order is kept and does count. The
  // file is opened read-only, so taking the picture cannot alter it.
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  std::map<std::string, std::string> out;
  std::vector<std::string> tables;
  {
    SQLite::Statement q(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "AND name NOT LIKE 'documents_fts%' ORDER BY name");
    while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
  }
  for (const auto& t : tables) {
    std::string s;
    // cid comes first in each line, so a column at another position is a difference even if its
    // name and type agree. A missing default is written as <null>, which keeps it apart from an
    // empty one.
    SQLite::Statement cols(c, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    cols.bind(1, t);
    while (cols.executeStep()) {
      for (int i = 0; i < 6; ++i) s += (cols.getColumn(i).isNull() ? "<null>" : cols.getColumn(i).getString()) + "|";
      s += "\n";
    }
    // Sorted by target table and column, because SQLite lists foreign keys in an order that
    // depends on how the table was declared.
    SQLite::Statement fks(c, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?) "
                             "ORDER BY \"table\", \"from\"");
    fks.bind(1, t);
    while (fks.executeStep()) {
      s += "fk:";
      for (int i = 0; i < 5; ++i) s += fks.getColumn(i).getString() + "|";
      s += "\n";
    }
    std::vector<std::string> idx;
    // The join brings in the CREATE INDEX text, so the WHERE clause of a partial index is compared
    // too. Indexes that SQLite makes for constraints have no such text and yield NULL there.
    SQLite::Statement ix(c, "SELECT il.name, il.\"unique\", il.origin, il.partial, m.sql FROM pragma_index_list(?) il "
                            "LEFT JOIN sqlite_master m ON m.name = il.name");
    ix.bind(1, t);
    while (ix.executeStep()) {
      std::string name = ix.getColumn(0).getString();
      // Automatic index names end in a running number, which depends on the order of the
      // constraints. They are reduced to "auto" and told apart by their flags and columns.
      std::string line = "ix:" + (name.rfind("sqlite_autoindex", 0) == 0 ? std::string("auto") : name) + "|" +
                         ix.getColumn(1).getString() + "|" + ix.getColumn(2).getString() + "|" +
                         ix.getColumn(3).getString() + "|" + (ix.getColumn(4).isNull() ? "" : ix.getColumn(4).getString());
      // Uses the real index name, not the shortened one from the line above. The order of columns
      // matters in an index, so it is kept; an expression has no column name and is written as
      // <expr>.
      SQLite::Statement info(c, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
      info.bind(1, name);
      while (info.executeStep()) line += "|" + (info.getColumn(0).isNull() ? std::string("<expr>") : info.getColumn(0).getString());
      idx.push_back(line);
    }
    // The index list follows the order of creation, which differs between an upgraded and a fresh
    // database.
    std::sort(idx.begin(), idx.end());
    for (auto& l : idx) s += l + "\n";
    out[t] = s;
  }
  return out;
}

// ---- legacy databases: the defined schema with the features of later revisions removed ----

struct LegacySchema {
  // Begins as a full copy of today's definitions, from which features are taken away. A new column
  // in the schema therefore shows up in the legacy databases as well unless remove_revision()
  // removes it.
  std::vector<TableDef> tables = schema_tables();
  std::set<std::string> skip_indexes;
  // An empty table name means that the statement always runs; otherwise it runs only if that table
  // is still part of the schema when the database is created.
  std::vector<std::pair<std::string, std::string>> extra_sql;  // (table, statement)

  // The pointer leads into the vector and must not be kept across drop_table(), which moves
  // elements. A table that has been dropped gives nullptr.
  TableDef* find(const std::string& name) {
    for (auto& t : tables)
      if (t.name == name) return &t;
    return nullptr;
  }
  // Does nothing if the table is absent. Its indexes need no separate handling, as create() skips
  // those whose table is gone.
  void drop_table(const std::string& name) {
    tables.erase(std::remove_if(tables.begin(), tables.end(), [&](const TableDef& t) { return t.name == name; }),
                 tables.end());
  }
  void drop_columns(const std::string& table, std::initializer_list<const char*> cols) {
    TableDef* t = find(table);
    // In a void helper this records the failure and returns, so the null pointer is not used
    // below. The calling test carries on.
    ASSERT_NE(t, nullptr) << table;
    for (const char* col : cols) {
      auto& cs = t->columns;
      cs.erase(std::remove_if(cs.begin(), cs.end(), [&](const ColumnDef& c) { return c.name == col; }), cs.end());
      // A foreign key on a column that no longer exists would make the CREATE TABLE fail, so it
      // goes together with its column.
      drop_constraint(table, std::string("FOREIGN KEY(") + col + ")");
    }
  }
  // Removes every constraint of the table that contains the given text, so the text must be
  // specific enough and spelled as in the definition. The table must still be in the list.
  void drop_constraint(const std::string& table, const std::string& part) {
    TableDef* t = find(table);
    auto& ks = t->constraints;
    ks.erase(std::remove_if(ks.begin(), ks.end(), [&](const std::string& k) { return k.find(part) != std::string::npos; }),
             ks.end());
  }
  // Replaces the whole definition, so NOT NULL or a default would have to be given again. The
  // table must still exist.
  void set_type(const std::string& table, const std::string& col, const std::string& def) {
    for (auto& c : find(table)->columns)
      if (c.name == col) c.definition = def;
  }

  void create(const std::string& path) {
    SQLite::Database c(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Tables come first, then indexes, then the extra statements, since the latter two refer to
    // tables. The file is new, so nothing needs dropping.
    for (const auto& t : tables) c.exec(create_table_sql(t));
    for (const auto& ix : schema_indexes()) {
      // An index is left out either because the revision being imitated did not have it or because
      // its table is missing.
      if (skip_indexes.count(ix.name) || !find(ix.table)) continue;
      try {
        c.exec(ix.sql);
      } catch (const SQLite::Exception&) {
        // The index names a column that this revision does not have yet.
      }
    }
    for (const auto& [table, sql] : extra_sql)
      if (table.empty() || find(table)) c.exec(sql);
  }
};

// Removes the features that revision `rev` introduced.
void remove_revision(LegacySchema& l, std::string_view rev) {
  // Each branch undoes one revision and relies on all later ones being undone already. A name
  // without a branch leaves the schema unchanged.
  if (rev == "019_reanalysis") {
    for (const char* t : {"reanalysis_proposals", "reanalysis_runs", "reanalysis_run_items"}) l.drop_table(t);
  } else if (rev == "018_document_split") {
    l.drop_table("split_batches");
    l.drop_columns("documents", {"split_batch_id", "split_part_index", "source_pages"});
    l.drop_columns("processing_jobs", {"split_batch_id", "split_role", "split_part_index", "page_from", "page_to",
                                       "split_mode", "page_ocr"});
  } else if (rev == "016_schema_consistency") {
    // Before this revision the file hash had an ordinary index, so duplicates were possible. The
    // unique index is skipped and the plain one is put in its place.
    l.skip_indexes.insert("ux_documents_file_hash_active");
    l.extra_sql.emplace_back("documents", "CREATE INDEX ix_documents_file_hash ON documents (file_hash)");  // replaced by 016
  } else if (rev == "015_job_document_id") {
    l.drop_columns("processing_jobs", {"document_id"});
  } else if (rev == "014_background_tasks") {
    l.drop_table("background_tasks");
  } else if (rev == "013_fk_indexes_consistency") {
    // Only the constraint goes; the column stays, because chat messages already had a scope column
    // without a foreign key.
    l.drop_constraint("chat_messages", "FOREIGN KEY(filing_scope_id)");
    for (const char* ix : {"ix_chat_messages_filing_scope_id", "ix_documents_filing_scope_id", "ix_email_accounts_filing_scope_id"})
      l.skip_indexes.insert(ix);
  } else if (rev == "012_add_processing_started_at") {
    l.drop_columns("processing_jobs", {"processing_started_at"});
  } else if (rev == "011_add_performance_indexes") {
    for (const char* ix : {"ix_notifications_is_read", "ix_chat_messages_created_at", "ix_processing_jobs_created_at",
                           "ix_review_questions_is_answered"})
      l.skip_indexes.insert(ix);
  } else if (rev == "010_fix_email_filing_scope_fk_type") {
    // In this older form the column held a number, while scope ids are texts. The upgrade has to
    // deal with values that cannot match any scope.
    l.set_type("email_accounts", "filing_scope_id", "INTEGER");
  } else if (rev == "009_add_email_accounts") {
    l.drop_table("email_accounts");
    l.drop_table("processed_emails");
    l.drop_columns("processing_jobs", {"email_account_id"});
  } else if (rev == "008_add_warranty_reminder_flags") {
    l.drop_columns("warranty_info", {"reminder_90d_sent", "reminder_30d_sent", "reminder_0d_sent"});
  } else if (rev == "007_add_system_settings") {
    l.drop_table("system_settings");
  } else if (rev == "006_add_chat_messages") {
    l.drop_table("chat_messages");
  } else if (rev == "005_add_filing_scopes") {
    // By the time this branch runs, the mail accounts and chat messages that also refer to scopes
    // are gone, removed by the branches for 009 and 006. Only documents still carry a reference.
    l.drop_table("filing_scopes");
    l.drop_columns("documents", {"filing_scope_id"});
  } else if (rev == "004_notifications_corrections") {
    l.drop_table("notifications");
    l.drop_table("correction_mappings");
  } else if (rev == "003_add_fts5_saved") {
    l.drop_table("saved_searches");
  } else if (rev == "002_add_document_models") {
    for (const char* t : {"documents", "tags", "document_tags", "warranty_info", "review_questions", "audit_log"})
      l.drop_table(t);
  } else if (rev == "001_add_ocr_analysis") {
    // processing_jobs is never dropped, so it exists even in the oldest legacy database and can
    // carry a test row through the whole chain of upgrades.
    l.drop_columns("processing_jobs", {"ocr_text", "ocr_confidence", "analysis_result"});
  }
}

// Legacy schema of revision `rev` ("" for a database older than the first revision).
LegacySchema legacy_schema(std::string_view rev) {
  LegacySchema l;
  // Goes from the newest revision backwards and stops before undoing rev itself. For
  // "018_document_split" only 019 is removed; the empty name matches nothing, so all revisions are
  // undone.
  for (auto it = REVISIONS.rbegin(); it != REVISIONS.rend() && *it != rev; ++it) remove_revision(l, *it);
  // Revision 003 brought the full-text table: it exists in every later legacy database.
  if (!rev.empty() && rev >= std::string_view("003")) l.extra_sql.emplace_back("", "CREATE VIRTUAL TABLE documents_fts USING fts5(document_id UNINDEXED, title, ocr_text)");
  return l;
}

// Collects log output for as long as the object lives. Create it right before the call under test,
// since messages written earlier are not included. The destructor takes the sink out again, so
// later tests do not write into a stream that no longer exists.
class CapturedLog {
public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { logging::add_sink(sink_); }
  ~CapturedLog() { logging::remove_sink(sink_); }
  [[nodiscard]] std::string text() const { return out_.str(); }

private:
  // Must be declared before the sink, which refers to it: members are built in this order and
  // destroyed in reverse.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Each test has its own temporary folder. Several databases can live in it under different names,
// and path() without an argument always means the same file.
class MigrationTest : public ::testing::Test {
protected:
  ordvena::test::TempDir dir;
  std::string path(const std::string& name = "ordvena.db") { return (dir / name).string(); }
};

TEST_F(MigrationTest, EmptyFileBecomesCompleteSchemaStampedHeadWithDefaultScope) {
  CapturedLog log;
  const std::string p = (dir / "sub" / "dir" / "ordvena.db").string();  // folder is created
  run_migrations(p);
  SQLite::Database c(p);
  EXPECT_EQ(scalar(c, "SELECT version_num FROM alembic_version"), "019_reanalysis");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM alembic_version"), "1");
  for (const auto& t : schema_tables()) EXPECT_TRUE(table_exists(c, t.name)) << t.name;
  for (const auto& ix : schema_indexes()) EXPECT_TRUE(index_exists(c, ix.name)) << ix.name;
  // The full-text table is not made by the migrations of a fresh database; it comes from
  // elsewhere, which is also why structure() leaves it out.
  EXPECT_FALSE(table_exists(c, "documents_fts"));
  // Joining with || gives NULL as soon as one part is NULL, so an unset column would turn the
  // whole result into "<null>" and fail the comparison.
  EXPECT_EQ(scalar(c, "SELECT name || '|' || slug || '|' || description || '|' || keywords || '|' || is_default || '|' || color "
                      "FROM filing_scopes"),
            "Privat|privat|Privater Haushalt|[]|1|#3B82F6");
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(scalar(c, "SELECT length(id) FROM filing_scopes"), "36");
  EXPECT_EQ(scalar(c, "SELECT sql FROM sqlite_master WHERE name = 'alembic_version'"),
            "CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL, CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num))");
  EXPECT_NE(log.text().find("[migrate] Frisches Schema stamping auf 019_reanalysis"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("[migrate] Default-Ablagebereich 'Privat' angelegt"), std::string::npos);
}

TEST_F(MigrationTest, SecondRunChangesNothing) {
  run_migrations(path());
  auto before = structure(path());
  std::string scopes_before;
  {
    SQLite::Database c(path());
    // The name of the scope would look the same if the row had been deleted and inserted again. Id
    // and creation time show that it is still the same row.
    scopes_before = scalar(c, "SELECT group_concat(id || created_at) FROM filing_scopes");
  }
  // Starts after the first run, whose stamping and scope messages would otherwise make the two
  // checks at the end fail.
  CapturedLog log;
  run_migrations(path());
  EXPECT_EQ(structure(path()), before);
  SQLite::Database c(path());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM filing_scopes"), "1");
  EXPECT_EQ(scalar(c, "SELECT group_concat(id || created_at) FROM filing_scopes"), scopes_before);
  EXPECT_EQ(log.text().find("stamping"), std::string::npos);
  EXPECT_EQ(log.text().find("Default-Ablagebereich"), std::string::npos);
}

TEST_F(MigrationTest, OnlyVersionTableCountsAsFreshAndRemovedScopesComeBack) {
  {
    SQLite::Database c(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Creates the version table but no row in it. Such a file has no application tables, so it
    // takes the path of a new database and not that of a legacy one.
    c.exec(CREATE_VERSION_TABLE_SQL);
    EXPECT_TRUE(is_fresh_db(c));
  }
  run_migrations(path());
  {
    SQLite::Database c(path(), SQLite::OPEN_READWRITE);
    EXPECT_FALSE(is_fresh_db(c));
    EXPECT_EQ(scalar(c, "SELECT version_num FROM alembic_version"), "019_reanalysis");
    // The default scope is checked on each run and not only when the schema is created, so the
    // next run adds it again.
    c.exec("DELETE FROM filing_scopes");
  }
  run_migrations(path());
  SQLite::Database c(path());
  EXPECT_EQ(scalar(c, "SELECT name FROM filing_scopes"), "Privat");
}

TEST_F(MigrationTest, EveryLegacyRevisionUpgradesToTheFreshStructure) {
  run_migrations(path("fresh.db"));
  const auto fresh = structure(path("fresh.db"));
  std::vector<std::string_view> revs(REVISIONS.begin(), REVISIONS.end());
  revs.insert(revs.begin(), "");  // older than the first revision: no feature recognised
  for (auto rev : revs) {
    SCOPED_TRACE(std::string("revision ") + std::string(rev));
    const std::string p = path("legacy_" + std::string(rev.empty() ? "none" : rev) + ".db");
    legacy_schema(rev).create(p);
    {
      SQLite::Database c(p, SQLite::OPEN_READWRITE);
      auto stamp = detect_stamp(c);
      // Nothing is recorded in these files, so the revision has to be recognised from the
      // structure alone. The oldest form has no recognisable feature and gives an empty result.
      EXPECT_EQ(stamp.value_or(""), rev);
      // Rows that must survive the table rebuilds.
      c.exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
             "source, status) VALUES ('job-1', 'Rechnung.pdf', 's.pdf', '/u/s.pdf', 'pdf', 7, 'UPLOAD', 'COMPLETED')");
      // Documents exist from revision 002 on. The tag gets the explicit id 5, so a rebuild that
      // numbered rows anew would break the join checked later.
      if (table_exists(c, "documents")) {
        c.exec("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
               "file_hash, title, amount) VALUES ('doc-1', 'a.pdf', 'a.pdf', '/a/a.pdf', 'pdf', 1, 'h', 'Stromrechnung', 19.99)");
        c.exec("INSERT INTO tags (id, name) VALUES (5, 'strom')");
        c.exec("INSERT INTO document_tags (document_id, tag_id) VALUES ('doc-1', 5)");
      }
      if (table_exists(c, "email_accounts")) {
        // At revision 009 the scope column is still a number, and 7 matches no scope. The insert
        // works because this plain connection does not enforce foreign keys. The upgrade must
        // clear the value, so all cases end with NULL.
        c.exec("INSERT INTO email_accounts (id, name, imap_host, username, encrypted_password, filing_scope_id) "
               "VALUES (3, 'Post', 'imap', 'u', 'tok', " + std::string(rev == "009_add_email_accounts" ? "7" : "NULL") + ")");
      }
    }
    CapturedLog log;
    ASSERT_NO_THROW(run_migrations(p));
    if (!rev.empty()) {
      EXPECT_NE(log.text().find("[migrate] Legacy-DB stamping auf " + std::string(rev)), std::string::npos) << log.text();
    }
    // The central check: whatever revision the file started from, columns, defaults, foreign keys
    // and indexes now equal those of a new database.
    EXPECT_EQ(structure(p), fresh);
    SQLite::Database c(p);
    EXPECT_EQ(scalar(c, "SELECT version_num FROM alembic_version"), "019_reanalysis");
    // Name and status are from the row inserted above, while split_mode and retry_count were not
    // given there and must have received their defaults.
    EXPECT_EQ(scalar(c, "SELECT original_filename || '|' || status || '|' || split_mode || '|' || retry_count FROM processing_jobs"),
              "Rechnung.pdf|COMPLETED|AUTO|0");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM filing_scopes WHERE name = 'Privat' AND is_default = 1"), "1");
    // Compares texts: "002_add_document_models" is greater than "002" because it continues it, and
    // the empty name is smaller than both. The limits below work in the same way.
    if (rev >= std::string_view("002")) {
      EXPECT_EQ(scalar(c, "SELECT d.title || '|' || t.name || '|' || d.amount FROM documents d JOIN document_tags dt "
                          "ON dt.document_id = d.id JOIN tags t ON t.id = dt.tag_id"),
                "Stromrechnung|strom|19.99");
    }
    if (rev >= std::string_view("009")) {
      EXPECT_EQ(scalar(c, "SELECT name || '|' || ifnull(filing_scope_id, 'NULL') FROM email_accounts"), "Post|NULL");
    }
    // This check looks at all stored rows and works even on a connection that does not enforce
    // foreign keys. Each violation would be one row.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
    if (rev >= std::string_view("003")) {
      EXPECT_TRUE(table_exists(c, "documents_fts"));
    }
  }
}

TEST_F(MigrationTest, FailedRevisionKeepsRecordedRevisionAndChangesNothing) {
  const std::string p = path();
  // With 018 as the starting point a single revision is left to run, so the failure can be
  // assigned to 019.
  legacy_schema("018_document_split").create(p);
  {
    SQLite::Database c(p, SQLite::OPEN_READWRITE);
    // Tables and views share their names in SQLite, so the CREATE TABLE for reanalysis_runs fails
    // in the middle of the revision.
    c.exec("CREATE VIEW reanalysis_runs AS SELECT 1 AS id");  // blocks the creation of the table
  }
  EXPECT_THROW(run_migrations(p), MigrationError);
  SQLite::Database c(p);
  // The file had no recorded revision before. The detected one is written before the steps run and
  // survives the failure, so the next start continues from there.
  EXPECT_EQ(scalar(c, "SELECT version_num FROM alembic_version"), "018_document_split");
  EXPECT_FALSE(table_exists(c, "reanalysis_run_items"));
}

TEST_F(MigrationTest, NewForeignKeyViolationAfterRevisionsFails) {
  // A legacy documents table without its scope foreign key, one document naming a scope that is gone:
  // the rebuild adds the key, the check afterwards finds the new violation, nothing is changed.
  const std::string p = path();
  auto legacy = legacy_schema("012_add_processing_started_at");
  legacy.drop_constraint("documents", "FOREIGN KEY(filing_scope_id)");
  legacy.create(p);
  {
    SQLite::Database c(p, SQLite::OPEN_READWRITE);
    // The scope does not exist. Neither the table, whose key was removed, nor this connection
    // objects, so the bad reference gets into the file.
    c.exec("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
           "file_hash, filing_scope_id) VALUES ('d', 'a.pdf', 'a.pdf', '/a.pdf', 'pdf', 1, 'h', 'no-such-scope')");
  }
  EXPECT_THROW(run_migrations(p), MigrationError);
  SQLite::Database c(p);
  // The steps after 012 had run before the check found the violation. That the old number is still
  // recorded and the key is missing shows that they were taken back together.
  EXPECT_EQ(scalar(c, "SELECT version_num FROM alembic_version"), "012_add_processing_started_at");
  EXPECT_FALSE(has_foreign_key(c, "documents", "filing_scope_id", "filing_scopes"));
}

// Revision 013 adds the scope foreign key of chat messages; a message that names a scope deleted long
// ago loses only that reference (as revision 010 does for mail accounts), and the database starts.
TEST_F(MigrationTest, OrphanedChatScopeIsClearedByTheForeignKeyRevision) {
  const std::string p = path();
  legacy_schema("012_add_processing_started_at").create(p);
  {
    SQLite::Database c(p, SQLite::OPEN_READWRITE);
    // The legacy table has no foreign key on this column yet, so the orphaned reference can be
    // stored.
    c.exec("INSERT INTO chat_messages (id, role, content, filing_scope_id) VALUES ('c', 'USER', 'x', 'no-such-scope')");
  }
  CapturedLog log;
  ASSERT_NO_THROW(run_migrations(p));
  SQLite::Database c(p);
  EXPECT_EQ(scalar(c, "SELECT version_num FROM alembic_version"), "019_reanalysis");
  EXPECT_TRUE(has_foreign_key(c, "chat_messages", "filing_scope_id", "filing_scopes"));
  // The message text is kept and only the scope becomes NULL, in contrast to the document in the
  // previous test, whose orphaned scope stops the upgrade.
  EXPECT_EQ(scalar(c, "SELECT content || '|' || ifnull(filing_scope_id, 'NULL') FROM chat_messages"), "x|NULL");
  EXPECT_NE(log.text().find("1 Chat-Nachricht(en) mit nicht mehr vorhandenem Ablagebereich"), std::string::npos)
      << log.text();
}

// A column the schema does not know (added by hand or by another version) is never dropped silently by a
// table rebuild: it is named in the log and kept with its data, and later runs leave the table alone.
TEST_F(MigrationTest, RebuildKeepsUnknownColumnsAndNamesThem) {
  const std::string p = path();
  // Starting at 015 leaves the split columns of processing_jobs to be added, so the table cannot
  // simply be passed over.
  legacy_schema("015_job_document_id").create(p);
  {
    SQLite::Database c(p, SQLite::OPEN_READWRITE);
    c.exec("ALTER TABLE processing_jobs ADD COLUMN eigene_notiz VARCHAR(50)");
    c.exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
           "source, status, eigene_notiz) VALUES ('job-1', 'a.pdf', 's.pdf', '/u/s.pdf', 'pdf', 7, 'UPLOAD', 'PENDING', "
           "'bitte behalten')");
  }
  CapturedLog log;
  ASSERT_NO_THROW(run_migrations(p));
  EXPECT_NE(log.text().find("[migrate] Tabelle processing_jobs: Spalte 'eigene_notiz' ist im Schema unbekannt und "
                            "bleibt mit ihren Daten erhalten"),
            std::string::npos)
      << log.text();
  {
    SQLite::Database c(p);
    EXPECT_EQ(scalar(c, "SELECT eigene_notiz || '|' || split_mode FROM processing_jobs"), "bitte behalten|AUTO");
    // cid is the position of the column. The unknown one is placed behind all columns of the
    // schema, so the known ones keep their defined order.
    EXPECT_EQ(scalar(c, "SELECT name FROM pragma_table_info('processing_jobs') ORDER BY cid DESC LIMIT 1"),
              "eigene_notiz");
  }
  // The table is current now: a sync leaves it as it is.
  const auto before = structure(p);
  {
    // Foreign keys have to be off before the transaction begins, because SQLite ignores a change
    // of that setting inside one.
    auto c = open_connection(p, false);
    SQLite::Transaction tx(*c);
    sync_table(*c, "processing_jobs");
    tx.commit();
  }
  EXPECT_EQ(structure(p), before);
}

// Hand-written databases of older versions (stored SQL scripts, not generated from the current
// definitions): each is recognised, upgraded to exactly the fresh structure, and keeps its rows. Rows
// that collide under unique rules of today are resolved without losing one.
TEST_F(MigrationTest, HandWrittenLegacyDatabasesUpgrade) {
  run_migrations(path("fresh.db"));
  const auto fresh = structure(path("fresh.db"));
  // The scripts are read from the source tree, so the variable must point to its root. Without it
  // the test fails with a message instead of being skipped.
  const char* source_dir = std::getenv("ORDVENA_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "ORDVENA_SOURCE_DIR is not set";
  struct Case {
    std::string script;
    // Revision that detect_stamp() must recognise; empty if the file is older than the first one.
    std::string stamp;
    std::vector<std::pair<std::string, std::string>> checks;  // (query, expected first value)
    // Parts of log lines that must appear, used where the upgrade has to change rows and must say
    // so.
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"none.sql",
       "",
       {{"SELECT original_filename || '|' || status || '|' || retry_count || '|' || split_mode FROM processing_jobs",
         "Rechnung.pdf|COMPLETED|0|AUTO"},
        {"SELECT COUNT(*) FROM filing_scopes WHERE is_default = 1", "1"}},
       {}},
      {"002_add_document_models.sql",
       "002_add_document_models",
       {{"SELECT group_concat(id || ':' || status, ' ') FROM (SELECT id, status FROM documents ORDER BY id)",
         "doc-alt:ACTIVE doc-neu:DELETED doc-weg:DELETED"},
        {"SELECT title || '|' || document_type || '|' || currency || '|' || tax_relevant || '|' || amount || '|' || "
         "review_status FROM documents WHERE id = 'doc-alt'",
         "Stromrechnung|SONSTIGES|EUR|0|19.99|OK"},
        {"SELECT COUNT(*) FROM document_tags", "2"},
        {"SELECT product_name || '|' || reminder_90d_sent || '|' || warranty_duration_months FROM warranty_info",
         "Zaehler|0|24"},
        {"SELECT ocr_text FROM processing_jobs", "Abschlag"}},
       {"[migrate] Dokument doc-neu doppelt zu doc-alt (file_hash): in den Papierkorb verschoben"}},
      {"009_add_email_accounts.sql",
       "009_add_email_accounts",
       {{"SELECT group_concat(id || ':' || slug, ' ') FROM (SELECT id, slug FROM filing_scopes ORDER BY id)",
         "scope-firma:arbeit scope-job:arbeit-2 scope-privat:privat"},
        {"SELECT group_concat(id || ':' || ifnull(filing_scope_id, 'NULL'), ' ') FROM (SELECT * FROM chat_messages "
         "ORDER BY id)",
         "chat-1:NULL chat-2:scope-privat"},
        {"SELECT name || '|' || ifnull(filing_scope_id, 'NULL') || '|' || folder_inbox FROM email_accounts",
         "Post|NULL|INBOX"},
        {"SELECT email_account_id FROM processing_jobs WHERE id = 'job-mail'", "3"},
        {"SELECT filing_scope_id FROM documents", "scope-job"},
        {"SELECT COUNT(*) FROM filing_scopes", "3"},
        {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'documents_fts'", "1"}},
       {"[migrate] filing_scopes.slug: doppelter Wert 'arbeit' umbenannt in 'arbeit-2'"}},
  };
  for (const auto& c : cases) {
    // Adds the script name to each failure in this round, as the checks are the same for all
    // cases.
    SCOPED_TRACE(c.script);
    const fs::path script = fs::path(source_dir) / "tests/db/legacy" / c.script;
    std::ifstream in(script);
    ASSERT_TRUE(in) << script;
    // The extra parentheses keep this from being read as a function declaration. The whole file
    // becomes one string, which exec() runs statement by statement.
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string p = path("hand_" + c.script + ".db");
    {
      SQLite::Database db(p, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(sql);
      // Checked before the migration, while the structure is still the old one. The block then
      // closes the connection, so it holds no lock during the upgrade.
      EXPECT_EQ(detect_stamp(db).value_or(""), c.stamp);
    }
    CapturedLog log;
    ASSERT_NO_THROW(run_migrations(p)) << log.text();
    EXPECT_EQ(structure(p), fresh);
    SQLite::Database db(p);
    EXPECT_EQ(scalar(db, "SELECT version_num FROM alembic_version"), "019_reanalysis");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
    // Queries that cover several rows join them into one text in a sorted subquery, because
    // scalar() returns just the first value. Such a text shows lost rows as well as changed ones,
    // as with the three documents of which two end as DELETED.
    for (const auto& [query, expected] : c.checks) EXPECT_EQ(scalar(db, query), expected) << query;
    for (const auto& line : c.logged) EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
}

TEST_F(MigrationTest, UnknownRecordedRevisionIsAnError) {
  run_migrations(path());
  {
    SQLite::Database c(path(), SQLite::OPEN_READWRITE);
    // A recorded number that is not in the list of revisions is refused. It is not replaced by one
    // detected from the structure, although the structure here is complete.
    c.exec("UPDATE alembic_version SET version_num = '099_future'");
  }
  EXPECT_THROW(run_migrations(path()), MigrationError);
}

TEST_F(MigrationTest, SchemaProbes) {
  run_migrations(path());
  SQLite::Database c(path());
  using Cols = std::vector<std::vector<std::string>>;
  // One inner list for each unique constraint, so a rule over two columns appears as a single
  // entry with both names.
  EXPECT_EQ(unique_constraint_columns(c, "processed_emails"), (Cols{{"email_account_id", "message_id"}}));
  EXPECT_EQ(unique_constraint_columns(c, "warranty_info"), (Cols{{"document_id"}}));
  EXPECT_EQ(unique_constraint_columns(c, "documents"), Cols{});  // partial unique indexes are not constraints
  EXPECT_TRUE(has_foreign_key(c, "chat_messages", "filing_scope_id", "filing_scopes"));
  // The probe checks column and target together: the column has a foreign key, but to a different
  // table.
  EXPECT_FALSE(has_foreign_key(c, "chat_messages", "filing_scope_id", "documents"));
  EXPECT_FALSE(has_foreign_key(c, "document_tags", "document_id", "tags"));
  EXPECT_TRUE(has_foreign_key(c, "document_tags", "tag_id", "tags"));
  EXPECT_TRUE(is_nullable(c, "documents", "amount"));
  EXPECT_FALSE(is_nullable(c, "documents", "file_hash"));
  // Written out instead of using EXPECT_THROW because the message is compared as well. It names
  // table and column, which is what helps when an upgrade stops here.
  try {
    (void)is_nullable(c, "documents", "colour");
    FAIL() << "expected an error";
  } catch (const MigrationError& e) {
    EXPECT_STREQ(e.what(), "documents.colour nicht gefunden");
  }
}

TEST_F(MigrationTest, SyncTableOnTheDefinedSchemaDoesNothing) {
  run_migrations(path());
  const auto before = structure(path());
  {
    auto c = open_connection(path(), false);
    SQLite::Transaction tx(*c);
    // Runs over all tables in one transaction. If the comparison of a table with its definition
    // saw a difference where there is none, each start would rebuild that table for nothing.
    for (const auto& t : schema_tables()) sync_table(*c, t.name);  // nothing to do
    tx.commit();
  }
  EXPECT_EQ(structure(path()), before);
}

}  // namespace
}  // namespace ordvena::db
