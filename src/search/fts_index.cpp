#include "search/fts_index.hpp"

#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::search {

namespace {

// ---- documents_meta: definition ----

struct MetaColumn {
  std::string_view name;
  std::string_view type;
};

// The copied columns, declared with the types of `documents` so that stored values and comparisons
// (affinity) behave alike. "year" is derived: the first four characters of document_date, as the
// year facet counts them.
constexpr MetaColumn kMetaColumns[] = {
    {"status", "VARCHAR(8)"},        {"review_status", "VARCHAR(12)"}, {"document_type", "VARCHAR(19)"},
    {"title", "VARCHAR(500)"},       {"document_date", "DATE"},        {"year", "TEXT"},
    {"amount", "NUMERIC(12, 2)"},    {"currency", "VARCHAR(3)"},       {"issuer", "VARCHAR(500)"},
    {"tax_relevant", "BOOLEAN"},     {"tax_year", "INTEGER"},          {"tax_category", "VARCHAR(30)"},
    {"filing_scope_id", "VARCHAR(36)"}, {"ai_confidence", "FLOAT"},    {"created_at", "DATETIME"},
};

// The value of a meta column taken from a documents row (`row` is "NEW." or "d.").
std::string meta_source(std::string_view column, std::string_view row) {
  if (column == "year") return "substr(" + std::string(row) + "document_date, 1, 4)";
  return std::string(row) + std::string(column);
}

template <class F>
std::string joined(F piece) {
  std::string out;
  for (const auto& c : kMetaColumns) out += (out.empty() ? "" : ", ") + piece(c);
  return out;
}

std::string meta_table_sql() {
  return "CREATE TABLE documents_meta (fts_rowid INTEGER PRIMARY KEY AUTOINCREMENT, doc_id VARCHAR(36) NOT NULL "
         "UNIQUE, " +
         joined([](const MetaColumn& c) { return std::string(c.name) + " " + std::string(c.type); }) + ")";
}

// Inserts the meta row of each document the SELECT part yields, or brings an existing one up to date
// (keeping its fts_rowid). `tail` is the rest of "SELECT ... FROM documents d" and must contain a WHERE.
std::string meta_upsert_sql(std::string_view tail) {
  return "INSERT INTO documents_meta (doc_id, " + joined([](const MetaColumn& c) { return std::string(c.name); }) +
         ") SELECT d.id, " + joined([](const MetaColumn& c) { return meta_source(c.name, "d."); }) +
         " FROM documents d " + std::string(tail) + " ON CONFLICT (doc_id) DO UPDATE SET " +
         joined([](const MetaColumn& c) { return std::string(c.name) + " = excluded." + std::string(c.name); });
}

struct SchemaObject {
  std::string name;
  std::string sql;
};

// The triggers that keep documents_meta equal to `documents`. A deleted document row also takes its
// full-text row along (the index holds no row for a document that does not exist).
std::vector<SchemaObject> meta_triggers() {
  std::string source_columns = "id";
  for (const auto& c : kMetaColumns)
    if (c.name != "year") source_columns += ", " + std::string(c.name);
  return {
      {"documents_meta_insert",
       "CREATE TRIGGER documents_meta_insert AFTER INSERT ON documents BEGIN INSERT INTO documents_meta (doc_id, " +
           joined([](const MetaColumn& c) { return std::string(c.name); }) + ") VALUES (NEW.id, " +
           joined([](const MetaColumn& c) { return meta_source(c.name, "NEW."); }) +
           ") ON CONFLICT (doc_id) DO UPDATE SET " +
           joined([](const MetaColumn& c) { return std::string(c.name) + " = excluded." + std::string(c.name); }) +
           "; END"},
      {"documents_meta_update",
       "CREATE TRIGGER documents_meta_update AFTER UPDATE OF " + source_columns +
           " ON documents BEGIN UPDATE documents_meta SET doc_id = NEW.id, " +
           joined([](const MetaColumn& c) { return std::string(c.name) + " = " + meta_source(c.name, "NEW."); }) +
           " WHERE doc_id = OLD.id; END"},
      {"documents_meta_delete",
       "CREATE TRIGGER documents_meta_delete AFTER DELETE ON documents BEGIN "
       "DELETE FROM documents_fts WHERE rowid = (SELECT fts_rowid FROM documents_meta WHERE doc_id = OLD.id); "
       "DELETE FROM documents_meta WHERE doc_id = OLD.id; END"},
  };
}

// Partial indexes over the live documents: one per sort key of the document list, with the id that
// breaks ties; the issuers; the open reviews of the dashboard.
std::vector<SchemaObject> meta_indexes() {
  std::vector<SchemaObject> out;
  for (const char* c : {"created_at", "document_date", "title", "amount", "document_type"}) {
    const std::string name = std::string("ix_documents_meta_") + c;
    out.push_back({name, "CREATE INDEX " + name + " ON documents_meta (" + c + ", doc_id) WHERE status != 'DELETED'"});
  }
  // Lists narrowed to a filing scope (and often a type): without it SQLite walks the type index and
  // reads every candidate row at random for its scope. It carries the default order (created_at, id), so
  // a list of one scope and one type reads its index entries in order up to the page, and status,
  // because SQLite still tests the partial index's condition on the row: with the column here, the
  // count of such a list (and the count of all live documents, which scans this index) reads no table
  // row.
  out.push_back({"ix_documents_meta_scope_type",
                 "CREATE INDEX ix_documents_meta_scope_type ON documents_meta (filing_scope_id, document_type, "
                 "created_at, doc_id, status) WHERE status != 'DELETED'"});
  // The issuer suggestions read the distinct issuers in order from here and stop at ten.
  out.push_back({"ix_documents_meta_issuer",
                 "CREATE INDEX ix_documents_meta_issuer ON documents_meta (issuer) WHERE status != 'DELETED'"});
  out.push_back({"ix_documents_meta_review_status",
                 "CREATE INDEX ix_documents_meta_review_status ON documents_meta (review_status) "
                 "WHERE status != 'DELETED'"});
  return out;
}

// ---- full-text rows ----

// The columns of one full-text row, read from documents d; tag names in name order, joined by blanks.
constexpr std::string_view kFtsRowColumns =
    "d.id, COALESCE(d.title, ''), COALESCE(d.ocr_text, ''), COALESCE(d.issuer, ''), COALESCE(d.summary, ''), "
    "COALESCE((SELECT group_concat(name, ' ') FROM (SELECT t.name AS name FROM document_tags dt "
    "JOIN tags t ON t.id = dt.tag_id WHERE dt.document_id = d.id ORDER BY t.name)), '')";

// Full-text rows of the live documents, each under the fts_rowid of its meta row; append " AND ..." to
// narrow it.
std::string fts_insert_sql() {
  return "INSERT INTO documents_fts (rowid, doc_id, title, ocr_text, issuer, summary, tags) SELECT m.fts_rowid, " +
         std::string(kFtsRowColumns) +
         " FROM documents d JOIN documents_meta m ON m.doc_id = d.id WHERE d.status != 'DELETED'";
}

// The columns of the table FTS_CREATE_SQL creates, in order.
constexpr const char* FTS_COLUMNS[] = {"doc_id", "title", "ocr_text", "issuer", "summary", "tags"};

// The columns of an existing full-text table, in order; empty when there is none.
std::vector<std::string> fts_columns(SQLite::Database& conn) {
  std::vector<std::string> out;
  SQLite::Statement q(conn, "SELECT name FROM pragma_table_info('documents_fts') ORDER BY cid");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

bool table_exists(SQLite::Database& conn, const char* name) {
  SQLite::Statement q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  return q.executeStep();
}

// ---- maintenance steps (no commit) ----

// Every document gets its meta row, every meta row its document's current values; rows of documents
// that no longer exist go, and so do full-text rows that pair with no meta row of their document.
void sync_meta(SQLite::Database& conn) {
  conn.exec(meta_upsert_sql("WHERE true"));
  conn.exec("DELETE FROM documents_meta WHERE doc_id NOT IN (SELECT id FROM documents)");
  conn.exec("DELETE FROM documents_fts WHERE rowid IN (SELECT f.rowid FROM documents_fts f LEFT JOIN documents_meta m "
            "ON m.fts_rowid = f.rowid WHERE m.doc_id IS NULL OR m.doc_id != f.doc_id)");
}

// Creates what is missing or out of date of documents_meta, its indexes and triggers. A new table is
// seeded with the rowids of the existing full-text rows (one per document), so that an index built
// before the table existed stays usable; a new table or a missing trigger means writes may have
// happened unseen, so the rows are brought up to date (returns true then). The full-text table must
// exist.
bool ensure_meta(SQLite::Database& conn) {
  std::map<std::string, std::string> stored;
  {
    SQLite::Statement q(conn, "SELECT name, sql FROM sqlite_master WHERE name = 'documents_meta' OR "
                              "(type = 'index' AND tbl_name = 'documents_meta') OR "
                              "(type = 'trigger' AND name LIKE 'documents\\_meta\\_%' ESCAPE '\\')");
    while (q.executeStep()) stored[q.getColumn(0).getString()] = q.getColumn(1).isNull() ? "" : q.getColumn(1).getString();
  }
  auto current = [&](const std::string& name, const std::string& sql) {
    auto it = stored.find(name);
    return it != stored.end() && it->second == sql;
  };
  bool fresh = false;
  bool stale = false;
  const std::string table_sql = meta_table_sql();
  if (!current("documents_meta", table_sql)) {
    if (stored.count("documents_meta")) {
      logging::get("ordvena.search")->warn("Tabelle documents_meta mit anderem Aufbau wird neu angelegt");
      conn.exec("DROP TABLE documents_meta");  // its indexes go with it
    }
    conn.exec(table_sql);
    fresh = true;
  }
  for (const auto& ix : meta_indexes()) {
    if (!fresh && current(ix.name, ix.sql)) continue;
    conn.exec("DROP INDEX IF EXISTS " + ix.name);
    conn.exec(ix.sql);
  }
  for (const auto& tr : meta_triggers()) {
    if (current(tr.name, tr.sql)) continue;
    conn.exec("DROP TRIGGER IF EXISTS " + tr.name);
    conn.exec(tr.sql);
    stale = true;
  }
  if (fresh) {
    conn.exec("INSERT INTO documents_meta (fts_rowid, doc_id) SELECT min(f.rowid), f.doc_id FROM documents_fts f "
              "WHERE f.doc_id IN (SELECT id FROM documents) GROUP BY f.doc_id");
  }
  if (fresh || stale) sync_meta(conn);
  return fresh || stale;
}

// Replaces the full-text table and fills it from the documents. Returns the number of rows.
int rebuild_on(SQLite::Database& conn) {
  // Dropping is faster than deleting row by row (which reads every old text) and also clears an
  // index that is damaged.
  conn.exec("DROP TABLE IF EXISTS documents_fts");
  conn.exec(std::string(FTS_CREATE_SQL));
  if (!ensure_meta(conn)) sync_meta(conn);
  return conn.exec(fts_insert_sql());
}

}  // namespace

bool is_fts_document_field(std::string_view field) noexcept {
  for (auto f : FTS_DOCUMENT_FIELDS)
    if (f == field) return true;
  return false;
}

void ensure_fts_table(db::Session& s) {
  auto& conn = s.db();
  const auto existing = fts_columns(conn);
  const std::vector<std::string> wanted(std::begin(FTS_COLUMNS), std::end(FTS_COLUMNS));
  if (!existing.empty() && existing != wanted) {
    // A table of an older layout would survive CREATE ... IF NOT EXISTS and make every re-index fail:
    // replace it and fill it again from the documents.
    logging::get("ordvena.search")
        ->warn("FTS-Tabelle mit abweichenden Spalten ({}) wird neu aufgebaut", str::join(existing, ", "));
    (void)rebuild_fts_index(s);
    return;
  }
  conn.exec(std::string(FTS_CREATE_SQL));
  (void)ensure_meta(conn);
  s.commit();
}

int rebuild_fts_index(db::Session& s) {
  const int inserted = rebuild_on(s.db());
  s.commit();
  logging::get("ordvena.search")->info("FTS-Index neu aufgebaut ({} Dokumente)", inserted);
  return inserted;
}

void remove_document_from_index(db::Session& s, const std::string& document_id) {
  auto q = s.statement("DELETE FROM documents_fts WHERE rowid = (SELECT fts_rowid FROM documents_meta WHERE doc_id = ?)");
  q.bind(1, document_id);
  q.exec();
}

void reindex_document_fts(db::Session& s, const std::string& document_id) {
  // Statements of this session run at once, so the current state already includes its changes. The
  // meta row is normally there (the triggers write it); refreshing it here costs one lookup and makes
  // the full-text row's key certain.
  {
    auto q = s.statement(meta_upsert_sql("WHERE d.id = ?"));
    q.bind(1, document_id);
    q.exec();
  }
  remove_document_from_index(s, document_id);
  auto q = s.statement(fts_insert_sql() + " AND d.id = ?");
  q.bind(1, document_id);
  q.exec();
}

bool verify_fts_rowids(SQLite::Database& conn) {
  if (!table_exists(conn, "documents_fts") || !table_exists(conn, "documents_meta")) return true;
  std::int64_t strays = 0;
  {
    SQLite::Statement q(conn, "SELECT count(*) FROM documents_fts f LEFT JOIN documents_meta m ON m.fts_rowid = f.rowid "
                              "WHERE m.doc_id IS NULL OR m.doc_id != f.doc_id");
    if (q.executeStep()) strays = q.getColumn(0).getInt64();
  }
  if (strays == 0) return true;
  auto log = logging::get("ordvena.search");
  log->warn("{} FTS-Zeilen passen nicht zu ihren Dokumenten, Index wird neu aufgebaut", strays);
  SQLite::Transaction tx(conn);
  const int inserted = rebuild_on(conn);
  tx.commit();
  log->info("FTS-Index neu aufgebaut ({} Dokumente)", inserted);
  return false;
}

}  // namespace ordvena::search
