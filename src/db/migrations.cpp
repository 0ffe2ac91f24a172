/*
 * Brings a SQLite file to the defined schema and records how far it got in alembic_version.
 * run_migrations creates the tables of an empty file, stamps a file that has no recorded revision,
 * and hands over to upgrade_to_head, which runs the outstanding steps in order inside one
 * transaction. Most steps just list tables for sync_table: it compares the live structure with the
 * definition, rebuilds the table on a difference, then resolves duplicates and aligns the indexes.
 * Rebuilding drops tables, so the upgrade connection has foreign keys off, and violations are
 * counted before and after instead.
 */
#include "db/migrations.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/schema.hpp"

namespace ordvena::db {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena"); }

// Doubles embedded quotes, so a column named a"b becomes "a""b" and stays one identifier. Names
// read from an old file may hold any character.
std::string quote_ident(std::string_view name) {
  return "\"" + str::replace_all(name, "\"", "\"\"") + "\"";
}

// Declared type of a column, upper-cased; nullopt if the column does not exist.
std::optional<std::string> column_type(SQLite::Database& conn, std::string_view table, std::string_view column) {
  SQLite::Statement q(conn, "SELECT type FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, std::string(table));
  q.bind(2, std::string(column));
  if (!q.executeStep()) return std::nullopt;
  return str::to_upper_ascii(q.getColumn(0).getString());
}

// A text describing the structure that matters for equality with the definition: columns in order
// (name, type, not null, default, primary key position), foreign keys, unique constraints.
//
// With `known` (the defined column names), columns outside it are left out as long as they all come
// after the defined ones: such a table keeps a legacy column of its own without being rebuilt again.
std::string table_signature(SQLite::Database& conn, std::string_view table,
                            const std::set<std::string>* known = nullptr) {
  // CHECK clauses and collations do not enter the text, so a change in these alone triggers no
  // rebuild.
  std::string sig;
  {
    SQLite::Statement q(conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, std::string(table));
    bool unknown_seen = false;
    while (q.executeStep()) {
      // With a and b defined, the order a, b, old compares equal to the definition. The order a,
      // old, b gets the extra line, differs, and is rebuilt once, which moves old to the end.
      if (known) {
        if (!known->count(q.getColumn(0).getString())) {
          unknown_seen = true;
          continue;
        }
        if (unknown_seen) sig += "order:unknown-before-known\n";
      }
      sig += "col:" + q.getColumn(0).getString() + "|" + str::to_upper_ascii(q.getColumn(1).getString()) + "|" +
             q.getColumn(2).getString() + "|" + (q.getColumn(3).isNull() ? "<null>" : q.getColumn(3).getString()) +
             "|" + q.getColumn(4).getString() + "\n";
    }
  }
  {
    SQLite::Statement q(conn,
                        "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?)");
    q.bind(1, std::string(table));
    std::map<int, std::string> fks;
    while (q.executeStep()) {
      // A composite key arrives as several rows with the same id, so its column pairs are joined
      // per id.
      auto& fk = fks[q.getColumn(0).getInt()];
      fk += q.getColumn(2).getString() + "(" + q.getColumn(3).getString() + "->" +
            (q.getColumn(4).isNull() ? std::string("<pk>") : q.getColumn(4).getString()) + ")" +
            q.getColumn(5).getString() + "/" + q.getColumn(6).getString() + ";";
    }
    // The ids follow the order of declaration and are dropped here. Sorting and lower-casing make
    // the same keys compare equal whatever their order or spelling in the CREATE statement.
    std::vector<std::string> list;
    for (auto& [id, text] : fks) list.push_back(str::to_lower_ascii(text));
    std::sort(list.begin(), list.end());
    for (auto& fk : list) sig += "fk:" + fk + "\n";
  }
  // Column order inside a constraint counts (a,b differs from b,a); the order of the constraints
  // and their index names do not.
  auto uniques = unique_constraint_columns(conn, table);
  std::vector<std::string> list;
  for (auto& cols : uniques) list.push_back(str::join(cols, ","));
  std::sort(list.begin(), list.end());
  for (auto& u : list) sig += "uq:" + u + "\n";
  return sig;
}

// Signatures of the defined tables, computed once from an in-memory database.
const std::map<std::string, std::string>& head_signatures() {
  static const std::map<std::string, std::string> sigs = [] {
    SQLite::Database mem(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    std::map<std::string, std::string> out;
    for (const auto& t : schema_tables()) mem.exec(create_table_sql(t));
    for (const auto& t : schema_tables()) out[t.name] = table_signature(mem, t.name);
    return out;
  }();
  return sigs;
}

// A column as the definition declares it. dflt holds the default as SQL text, with the quotes of a
// string literal, so it can be pasted into an expression; nullopt means no default.
struct HeadColumn {
  std::string name;
  bool not_null;
  std::optional<std::string> dflt;
};

// Creates the one table in a throwaway database. Foreign keys to tables absent there do no harm,
// because SQLite does not look for the parent table at CREATE.
std::vector<HeadColumn> head_columns(std::string_view table) {
  SQLite::Database mem(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  mem.exec(create_table_sql(table_def(table)));
  SQLite::Statement q(mem, "SELECT name, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid");
  q.bind(1, std::string(table));
  std::vector<HeadColumn> out;
  while (q.executeStep()) {
    out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt() != 0,
                   q.getColumn(2).isNull() ? std::nullopt : std::optional<std::string>(q.getColumn(2).getString())});
  }
  return out;
}

// The defined column names of a table (computed once per table).
const std::set<std::string>& head_column_names(std::string_view table) {
  static const std::map<std::string, std::set<std::string>> names = [] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& t : schema_tables())
      for (const auto& c : head_columns(t.name)) out[t.name].insert(c.name);
    return out;
  }();
  // A table outside the definition throws std::out_of_range here.
  return names.at(std::string(table));
}

// A declared type usable in ALTER TABLE ... ADD COLUMN; anything unusual is dropped (no type).
std::string plain_type(const std::string& type) {
  // One odd character discards the whole type: VARCHAR(36) passes, while a type with a hyphen
  // comes back empty. The type goes into the SQL unquoted, so it must not carry further syntax.
  // The cast keeps isalnum defined for bytes above 127.
  for (char ch : type) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == ' ' || c == '(' || c == ')' || c == ',' || c == '_')) return "";
  }
  return type;
}

// Rebuild: create the defined table under a temporary name, copy the rows of the columns both share
// (NULLs in columns that became NOT NULL take the column default), drop the old table, rename.
// Columns the definition does not know (added by hand or by a newer version) are never dropped
// silently: each is logged by name and kept with its data at the end of the table, without constraints.
void rebuild_table(SQLite::Database& conn, std::string_view table) {
  // Needs a connection with foreign keys off and a transaction held by the caller: a stop between
  // the DROP and the RENAME would otherwise leave the rows under the temporary name.
  const TableDef& def = table_def(table);
  const std::string tmp = def.name + "__rebuild";
  conn.exec("DROP TABLE IF EXISTS " + quote_ident(tmp));
  conn.exec(create_table_sql(def, quote_ident(tmp)));
  std::vector<std::string> cols;
  std::vector<std::string> exprs;
  for (const auto& c : head_columns(table)) {
    // A defined column that the old table lacks stays out of the list, so existing rows take its
    // default. If it is NOT NULL without a default, the INSERT fails as soon as there is a row to
    // copy.
    if (!column_exists(conn, table, c.name)) continue;
    cols.push_back(quote_ident(c.name));
    // For a NOT NULL column k with default '[]' the copy reads COALESCE("k", '[]'). Without a
    // default the NULL is copied as it is and the INSERT fails.
    if (c.not_null && c.dflt) exprs.push_back("COALESCE(" + quote_ident(c.name) + ", " + *c.dflt + ")");
    else exprs.push_back(quote_ident(c.name));
  }
  const auto& known = head_column_names(table);
  {
    SQLite::Statement q(conn, "SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
    q.bind(1, def.name);
    std::vector<std::pair<std::string, std::string>> unknown;
    while (q.executeStep()) {
      if (!known.count(q.getColumn(0).getString())) unknown.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    }
    for (const auto& [name, type] : unknown) {
      log()->warn("[migrate] Tabelle {}: Spalte {} ist im Schema unbekannt und bleibt mit ihren Daten erhalten", def.name,
                  str::quoted(name));
      const std::string declared = plain_type(type);
      // Comes after the defined columns, the one place where table_signature tolerates unknown
      // ones, so the next sync finds a match. NOT NULL is not carried over; SQLite refuses it in
      // ADD COLUMN unless a non-null default is given.
      conn.exec("ALTER TABLE " + quote_ident(tmp) + " ADD COLUMN " + quote_ident(name) +
                (declared.empty() ? std::string() : " " + declared));
      cols.push_back(quote_ident(name));
      exprs.push_back(quote_ident(name));
    }
  }
  if (!cols.empty()) {
    conn.exec("INSERT INTO " + quote_ident(tmp) + " (" + str::join(cols, ", ") + ") SELECT " + str::join(exprs, ", ") +
              " FROM " + quote_ident(def.name));
  }
  // The old name must be free before the rename. With foreign keys on, DROP TABLE would first
  // delete the rows and so set off ON DELETE CASCADE in child tables. It also removes the table's
  // indexes, which is why sync_indexes has to run afterwards.
  conn.exec("DROP TABLE " + quote_ident(def.name));
  conn.exec("ALTER TABLE " + quote_ident(tmp) + " RENAME TO " + quote_ident(def.name));
}

// ---- legacy duplicates under unique rules of the definition ----
//
// Older versions did not enforce every unique rule. Rows that collide are resolved by rules that keep
// every row (the oldest keeps its value, later ones are renamed or moved to the recycle bin), and each
// resolution is logged.

// Later rows of a group with the same value get "<value><sep>2", "<value><sep>3" ... (a free value).
void rename_duplicates(SQLite::Database& conn, const std::string& table, const std::string& column,
                       const std::string& sep) {
  if (!table_exists(conn, table) || !column_exists(conn, table, column)) return;
  const std::string t = quote_ident(table);
  const std::string c = quote_ident(column);
  std::vector<std::pair<std::int64_t, std::string>> later;
  {
    // A row is listed when a lower rowid holds the same value, so the first of each group is left
    // alone; rowid stands for age here. The list is complete before the updates start, because
    // changing a column that a running SELECT reads can make it skip or repeat rows.
    SQLite::Statement q(conn, "SELECT rowid, " + c + " FROM " + t + " x WHERE " + c + " IS NOT NULL AND EXISTS (SELECT 1 FROM " +
                                  t + " y WHERE y." + c + " = x." + c + " AND y.rowid < x.rowid) ORDER BY rowid");
    while (q.executeStep()) later.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
  }
  for (const auto& [rowid, value] : later) {
    std::string candidate;
    // With the values A, A and "A 2" and a space as separator, the second A tries "A 2", finds it
    // taken and becomes "A 3". The lookup sees the updates already made, so two renamed rows
    // cannot end up with the same value.
    for (int n = 2;; ++n) {
      candidate = value + sep + std::to_string(n);
      SQLite::Statement taken(conn, "SELECT 1 FROM " + t + " WHERE " + c + " = ?");
      taken.bind(1, candidate);
      if (!taken.executeStep()) break;
    }
    SQLite::Statement u(conn, "UPDATE " + t + " SET " + c + " = ? WHERE rowid = ?");
    u.bind(1, candidate);
    u.bind(2, rowid);
    u.exec();
    log()->warn("[migrate] {}.{}: doppelter Wert {} umbenannt in {}", table, column, str::quoted(value),
                str::quoted(candidate));
  }
}

// Live documents that share a value under a partial unique index: the oldest stays, later ones go to
// the recycle bin (status DELETED) with their file and data untouched.
void retire_duplicate_documents(SQLite::Database& conn, const std::vector<std::string>& key) {
  if (!table_exists(conn, "documents") || !column_exists(conn, "documents", "status")) return;
  for (const auto& k : key)
    if (!column_exists(conn, "documents", k)) return;
  // Condition for a document that can collide. NULLs are distinct in a unique index, so a row with
  // a NULL in a key column is neither kept nor retired, and the same goes for one already in the
  // recycle bin.
  auto live = [&](const char* alias) {
    std::string out = std::string(alias) + ".status != 'DELETED'";
    for (const auto& k : key) out += std::string(" AND ") + alias + "." + quote_ident(k) + " IS NOT NULL";
    return out;
  };
  std::string same;
  for (const auto& k : key) same += " AND y." + quote_ident(k) + " = x." + quote_ident(k);
  // A missing creation time counts as an empty text, which sorts before a real one, so such a
  // document is taken as the oldest. A plain comparison with NULL would be true in neither
  // direction.
  const std::string x_created = "COALESCE(x.created_at, '')";
  const std::string y_created = "COALESCE(y.created_at, '')";
  std::vector<std::pair<std::string, std::string>> later;  // (id, the kept document's id)
  {
    // Both subqueries order by creation time and then rowid, so the kept document is never in the
    // list itself. With times 10:00, 09:00 and 09:00 at rowids 1, 2 and 3, row 2 stays; rows 1 and
    // 3 are listed with row 2 as the one kept.
    SQLite::Statement q(conn, "SELECT x.id, (SELECT y.id FROM documents y WHERE " + live("y") + same + " ORDER BY " +
                                  y_created + ", y.rowid LIMIT 1) FROM documents x WHERE " + live("x") +
                                  " AND EXISTS (SELECT 1 FROM documents y WHERE " + live("y") + same + " AND (" + y_created +
                                  " < " + x_created + " OR (" + y_created + " = " + x_created + " AND y.rowid < x.rowid)))");
    while (q.executeStep()) later.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  }
  for (const auto& [id, kept] : later) {
    SQLite::Statement u(conn, "UPDATE documents SET status = 'DELETED' WHERE id = ?");
    u.bind(1, id);
    u.exec();
    log()->warn("[migrate] Dokument {} doppelt zu {} ({}): in den Papierkorb verschoben", id, kept, str::join(key, ", "));
  }
}

// Before a rebuild copies rows into a table with UNIQUE constraints.
void resolve_duplicates_before_rebuild(SQLite::Database& conn, std::string_view table) {
  // Runs on the old table while it still lacks the constraint; a duplicate left in place would
  // make the INSERT of rebuild_table fail.
  if (table == "filing_scopes" || table == "tags") rename_duplicates(conn, std::string(table), "name", " ");
}

// Before the unique indexes of the definition are created.
void resolve_duplicates_before_indexes(SQLite::Database& conn, std::string_view table) {
  // A second slug "privat" becomes "privat-2".
  if (table == "filing_scopes") rename_duplicates(conn, "filing_scopes", "slug", "-");
  if (table == "documents") {
    // The order has an effect: a document retired over its file hash is already DELETED when the
    // split key is checked and no longer competes there.
    retire_duplicate_documents(conn, {"file_hash"});
    retire_duplicate_documents(conn, {"split_batch_id", "split_part_index"});
  }
}

void sync_indexes(SQLite::Database& conn, std::string_view table) {
  std::map<std::string, std::string> existing;
  {
    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no sql text. They cannot be
    // dropped on their own, so they must stay out of this comparison.
    SQLite::Statement q(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL");
    q.bind(1, std::string(table));
    while (q.executeStep()) existing[q.getColumn(0).getString()] = q.getColumn(1).getString();
  }
  auto wanted = indexes_of(table);
  for (const auto& [name, sql] : existing) {
    // An index with another prefix, perhaps added by hand, survives this clean-up. It does not
    // survive a rebuild, since DROP TABLE takes it along and only the defined indexes are created
    // again.
    bool ours = name.rfind("ix_", 0) == 0 || name.rfind("ux_", 0) == 0 || name.rfind("uq_", 0) == 0;
    bool defined = std::any_of(wanted.begin(), wanted.end(), [&](const IndexDef& d) { return d.name == name; });
    if (ours && !defined) conn.exec("DROP INDEX " + quote_ident(name));
  }
  for (const auto& ix : wanted) {
    auto it = existing.find(ix.name);
    // Compared as stored text, so a different spelling in the definition is enough to recreate the
    // index, even when it covers the same columns.
    if (it != existing.end() && it->second == ix.sql) continue;
    // An index of the same name on another table would block the creation as well.
    conn.exec("DROP INDEX IF EXISTS " + quote_ident(ix.name));
    try {
      conn.exec(ix.sql);
    } catch (const SQLite::Exception& e) {
      throw MigrationError("Index " + ix.name + " kann nicht angelegt werden (doppelte Eintraege in " +
                           std::string(table) + "?): " + e.what());
    }
  }
}

using Step = std::function<void(SQLite::Database&)>;

// The returned step owns the names and does its work when called, in the order listed. With
// foreign keys off, a child table may come before its parent.
Step sync(std::vector<std::string> tables) {
  return [tables = std::move(tables)](SQLite::Database& conn) {
    for (const auto& t : tables) sync_table(conn, t);
  };
}

// Keys must cover REVISIONS, as upgrade_to_head looks them up with at() and a missing one ends the
// upgrade. The syncs aim at the current definition, not a historic one: 002 already gives an old
// documents table its latest columns, and later steps then find it matching and just check
// duplicates and indexes.
const std::map<std::string_view, Step>& revision_steps() {
  static const std::map<std::string_view, Step> steps = {
      {"001_add_ocr_analysis", sync({"processing_jobs"})},
      {"002_add_document_models",
       sync({"documents", "tags", "document_tags", "warranty_info", "review_questions", "audit_log"})},
      // The full-text table itself is created at application start.
      {"003_add_fts5_saved", sync({"saved_searches"})},
      {"004_notifications_corrections", sync({"notifications", "correction_mappings"})},
      {"005_add_filing_scopes",
       [](SQLite::Database& conn) {
         // Must precede the default row, whose INSERT names columns such as slug and color that an
         // older table may lack.
         sync_table(conn, "filing_scopes");
         sync_table(conn, "documents");
         ensure_default_filing_scope(conn);
       }},
      {"006_add_chat_messages", sync({"chat_messages"})},
      {"007_add_system_settings", sync({"system_settings"})},
      {"008_add_warranty_reminder_flags", sync({"warranty_info"})},
      {"009_add_email_accounts", sync({"email_accounts", "processed_emails", "processing_jobs"})},
      {"010_fix_email_filing_scope_fk_type",
       [](SQLite::Database& conn) {
         // An old value such as 3 matches no scope id and is cleared below. Left in place, it
         // could count as a new violation and stop the upgrade at its final check.
         sync_table(conn, "email_accounts");
         // Integer scope numbers from the old column type cannot name a scope (scope ids are UUID texts).
         conn.exec("UPDATE email_accounts SET filing_scope_id = NULL WHERE filing_scope_id IS NOT NULL "
                   "AND filing_scope_id NOT IN (SELECT id FROM filing_scopes)");
       }},
      {"011_add_performance_indexes",
       sync({"notifications", "chat_messages", "processing_jobs", "review_questions"})},
      {"012_add_processing_started_at", sync({"processing_jobs"})},
      {"013_fk_indexes_consistency",
       [](SQLite::Database& conn) {
         // The new foreign key may not find scopes deleted long ago: such messages lose the scope only.
         if (table_exists(conn, "chat_messages") && column_exists(conn, "chat_messages", "filing_scope_id")) {
           // Shared by the count and the UPDATE, so the number logged is the number of rows
           // changed.
           const std::string orphaned =
               " FROM chat_messages WHERE filing_scope_id IS NOT NULL AND filing_scope_id NOT IN (SELECT id FROM "
               "filing_scopes)";
           SQLite::Statement n(conn, "SELECT COUNT(*)" + orphaned);
           n.executeStep();
           if (const auto count = n.getColumn(0).getInt64(); count > 0) {
             conn.exec("UPDATE chat_messages SET filing_scope_id = NULL WHERE rowid IN (SELECT rowid" + orphaned + ")");
             log()->warn("[migrate] {} Chat-Nachricht(en) mit nicht mehr vorhandenem Ablagebereich: Zuordnung entfernt",
                         count);
           }
         }
         sync({"chat_messages", "documents", "email_accounts", "processing_jobs", "review_questions", "audit_log",
               "processed_emails"})(conn);
       }},
      {"014_background_tasks", sync({"background_tasks"})},
      {"015_job_document_id", sync({"processing_jobs"})},
      {"016_schema_consistency",
       sync({"filing_scopes", "documents", "tags", "document_tags", "warranty_info", "correction_mappings",
             "review_questions", "audit_log", "chat_messages", "saved_searches", "notifications", "system_settings",
             "processing_jobs", "background_tasks", "email_accounts", "processed_emails"})},
      {"018_document_split", sync({"split_batches", "documents", "processing_jobs"})},
      {"019_reanalysis", sync({"reanalysis_runs", "reanalysis_run_items", "reanalysis_proposals"})},
  };
  return steps;
}

using Violations = std::map<std::pair<std::string, std::string>, int>;

// Counts violations per pair of child table (column 0) and parent table (column 2). Row numbers
// are left out because a rebuild may assign new rowids, while the counts stay comparable. The
// check works with enforcement off.
Violations foreign_key_violations(SQLite::Database& conn) {
  Violations out;
  SQLite::Statement q(conn, "PRAGMA foreign_key_check");
  while (q.executeStep()) ++out[{q.getColumn(0).getString(), q.getColumn(2).getString()}];
  return out;
}

// Leaves exactly one row, which current_revision relies on when it reads just the first. The table
// must exist, and the caller's transaction keeps a stop between the two statements from losing the
// revision.
void write_revision(SQLite::Database& conn, std::string_view revision) {
  conn.exec("DELETE FROM alembic_version");
  SQLite::Statement ins(conn, "INSERT INTO alembic_version (version_num) VALUES (?)");
  ins.bind(1, std::string(revision));
  ins.exec();
}

}  // namespace

// ---- probes ----

bool table_exists(SQLite::Database& conn, std::string_view table) {
  // Virtual tables are listed with type 'table' as well, which lets detect_stamp find
  // documents_fts; views do not count.
  SQLite::Statement q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, std::string(table));
  return q.executeStep();
}

bool column_exists(SQLite::Database& conn, std::string_view table, std::string_view column) {
  return column_type(conn, table, column).has_value();
}

bool index_exists(SQLite::Database& conn, std::string_view index) {
  SQLite::Statement q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
  q.bind(1, std::string(index));
  return q.executeStep();
}

std::vector<std::vector<std::string>> unique_constraint_columns(SQLite::Database& conn, std::string_view table) {
  std::vector<std::string> names;
  {
    // Origin 'u' picks the indexes behind UNIQUE constraints. Those from CREATE INDEX or a primary
    // key are left out; the former are the business of sync_indexes.
    SQLite::Statement q(conn, "SELECT name FROM pragma_index_list(?) WHERE origin = 'u' ORDER BY seq");
    q.bind(1, std::string(table));
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& n : names) {
    SQLite::Statement q(conn, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    q.bind(1, n);
    std::vector<std::string> cols;
    while (q.executeStep()) cols.push_back(q.getColumn(0).getString());
    out.push_back(std::move(cols));
  }
  return out;
}

bool has_foreign_key(SQLite::Database& conn, std::string_view table, std::string_view column,
                     std::string_view ref_table) {
  SQLite::Statement q(conn, "SELECT id, \"table\", \"from\" FROM pragma_foreign_key_list(?)");
  q.bind(1, std::string(table));
  std::map<int, std::vector<std::pair<std::string, std::string>>> fks;
  while (q.executeStep()) fks[q.getColumn(0).getInt()].emplace_back(q.getColumn(1).getString(), q.getColumn(2).getString());
  for (const auto& [id, cols] : fks) {
    // A composite key that merely includes the column does not count, hence the size test.
    if (cols.size() == 1 && str::iequals_ascii(cols[0].first, ref_table) && str::iequals_ascii(cols[0].second, column))
      return true;
  }
  return false;
}

bool is_nullable(SQLite::Database& conn, std::string_view table, std::string_view column) {
  SQLite::Statement q(conn, "SELECT \"notnull\" FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, std::string(table));
  q.bind(2, std::string(column));
  if (!q.executeStep()) throw MigrationError(std::string(table) + "." + std::string(column) + " nicht gefunden");
  // Reports the declared NOT NULL and nothing else, so a primary key column without that clause
  // counts as nullable.
  return q.getColumn(0).getInt() == 0;
}

// Structure comes first, since a rebuild discards the indexes, and duplicates are settled before
// the unique indexes that would reject them. The last two calls also run for a table that matches,
// because an index can be missing from it. Call it inside a transaction with foreign keys off.
void sync_table(SQLite::Database& conn, std::string_view table) {
  const TableDef& def = table_def(table);
  if (!table_exists(conn, table)) {
    conn.exec(create_table_sql(def));
  } else {
    const auto& known = head_column_names(table);
    if (table_signature(conn, table, &known) != head_signatures().at(def.name)) {
      resolve_duplicates_before_rebuild(conn, table);
      rebuild_table(conn, table);
    }
  }
  resolve_duplicates_before_indexes(conn, table);
  sync_indexes(conn, table);
}

// ---- detection and stamping ----

bool is_fresh_db(SQLite::Database& conn) {
  // In LIKE a bare underscore matches any character, so it is escaped to match the literal prefix
  // of SQLite's internal tables. A file holding just alembic_version still counts as fresh.
  SQLite::Statement q(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                      "AND name != 'alembic_version'");
  q.executeStep();
  return q.getColumn(0).getInt64() == 0;
}

std::optional<std::string> detect_stamp(SQLite::Database& conn) {
  auto text_type = [](const std::string& t) {
    return t.find("VARCHAR") != std::string::npos || t.find("CHAR") != std::string::npos ||
           t.find("TEXT") != std::string::npos;
  };
  // Ordered from newest to oldest, since a newer file carries the older marks too; the first hit
  // wins and the rest are not probed. A file with background_tasks but none of the marks above it
  // is stamped 014, and the upgrade goes on from there.
  const std::vector<std::pair<std::string_view, std::function<bool()>>> features = {
      {"019_reanalysis", [&] { return table_exists(conn, "reanalysis_proposals"); }},
      {"018_document_split", [&] { return table_exists(conn, "split_batches"); }},
      {"016_schema_consistency", [&] { return index_exists(conn, "ux_documents_file_hash_active"); }},
      {"015_job_document_id", [&] { return column_exists(conn, "processing_jobs", "document_id"); }},
      {"014_background_tasks", [&] { return table_exists(conn, "background_tasks"); }},
      {"013_fk_indexes_consistency",
       [&] { return table_exists(conn, "chat_messages") && has_foreign_key(conn, "chat_messages", "filing_scope_id", "filing_scopes"); }},
      {"012_add_processing_started_at", [&] { return column_exists(conn, "processing_jobs", "processing_started_at"); }},
      {"011_add_performance_indexes", [&] { return index_exists(conn, "ix_notifications_is_read"); }},
      {"010_fix_email_filing_scope_fk_type",
       [&] {
         // This and the next entry read the same column: a text type means 010, while any other
         // type, or no such column in an existing table, falls through to 009.
         auto t = column_type(conn, "email_accounts", "filing_scope_id");
         return t && text_type(*t);
       }},
      {"009_add_email_accounts",
       [&] {
         if (!table_exists(conn, "email_accounts")) return false;
         auto t = column_type(conn, "email_accounts", "filing_scope_id");
         return !t || !text_type(*t);
       }},
      {"008_add_warranty_reminder_flags", [&] { return column_exists(conn, "warranty_info", "reminder_90d_sent"); }},
      {"007_add_system_settings", [&] { return table_exists(conn, "system_settings"); }},
      {"006_add_chat_messages", [&] { return table_exists(conn, "chat_messages"); }},
      {"005_add_filing_scopes", [&] { return table_exists(conn, "filing_scopes"); }},
      {"004_notifications_corrections", [&] { return table_exists(conn, "notifications"); }},
      {"003_add_fts5_saved", [&] { return table_exists(conn, "documents_fts"); }},
      {"002_add_document_models", [&] { return table_exists(conn, "documents"); }},
      {"001_add_ocr_analysis", [&] { return column_exists(conn, "processing_jobs", "ocr_text"); }},
  };
  for (const auto& [revision, present] : features)
    if (present()) return std::string(revision);
  return std::nullopt;
}

// An existing but empty version table gives nullopt as well, so run_migrations stamps such a file
// like one without the table.
std::optional<std::string> current_revision(SQLite::Database& conn) {
  if (!table_exists(conn, "alembic_version")) return std::nullopt;
  SQLite::Statement q(conn, "SELECT version_num FROM alembic_version");
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

bool ensure_default_filing_scope(SQLite::Database& conn) {
  if (!table_exists(conn, "filing_scopes")) return false;
  {
    SQLite::Statement q(conn, "SELECT 1 FROM filing_scopes LIMIT 1");
    // Any scope at all stops the insert, default or not, so a deleted 'Privat' does not return
    // while another scope remains.
    if (q.executeStep()) return false;
  }
  SQLite::Statement ins(conn,
                        "INSERT INTO filing_scopes (id, name, slug, description, keywords, is_default, color, created_at) "
                        "VALUES (?, 'Privat', 'privat', 'Privater Haushalt', '[]', 1, '#3B82F6', CURRENT_TIMESTAMP)");
  ins.bind(1, new_uuid());
  ins.exec();
  return true;
}

// ---- the run ----

std::vector<std::string> upgrade_to_head(const std::string& db_path) {
  auto conn = open_connection(db_path, false);
  std::optional<std::string> recorded = current_revision(*conn);
  std::size_t start = 0;
  if (recorded) {
    auto it = std::find(REVISIONS.begin(), REVISIONS.end(), *recorded);
    if (it == REVISIONS.end()) throw MigrationError("Unbekannte Schema-Revision in der Datenbank: " + *recorded);
    // A recorded revision at index 3 starts the loop at 4. The last one gives a start equal to the
    // size, and the function returns before opening a transaction.
    start = static_cast<std::size_t>(it - REVISIONS.begin()) + 1;
  }
  std::vector<std::string> applied;
  if (start >= REVISIONS.size()) return applied;

  // Spans all steps: an exception before the commit rolls back the whole run, including revisions
  // already logged as applied.
  SQLite::Transaction tx(*conn);
  conn->exec(CREATE_VERSION_TABLE_SQL);
  Violations before = foreign_key_violations(*conn);
  for (std::size_t i = start; i < REVISIONS.size(); ++i) {
    const auto revision = REVISIONS[i];
    try {
      revision_steps().at(revision)(*conn);
    } catch (const std::exception& e) {
      throw MigrationError("Revision " + std::string(revision) + " fehlgeschlagen: " + e.what());
    }
    write_revision(*conn, revision);
    applied.emplace_back(revision);
    log()->info("[migrate] Revision {} angewendet", revision);
  }
  Violations after = foreign_key_violations(*conn);
  for (const auto& [key, count] : after) {
    auto it = before.find(key);
    // An old file may bring violations of its own, so only an increase fails. With 3 before, 3
    // after passes and 4 does not; a pair not seen before fails at 1.
    if (it == before.end() || it->second < count) {
      throw MigrationError("Fremdschluessel-Verletzung nach der Migration: " + key.first + " -> " + key.second);
    }
  }
  tx.commit();
  return applied;
}

void run_migrations(const std::string& db_path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(db_path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);

  bool fresh = false;
  {
    // Decided before the schema is created, because afterwards the file no longer looks empty; the
    // flag is needed again for the stamp. Opening also creates a missing file.
    auto conn = open_connection(db_path, true);
    fresh = is_fresh_db(*conn);
  }
  if (fresh) {
    log()->info("[migrate] Leere Datenbank - erstelle Schema aus den Tabellendefinitionen");
    create_fresh_schema(db_path);
  }
  {
    auto conn = open_connection(db_path, true);
    SQLite::Transaction tx(*conn);
    conn->exec(CREATE_VERSION_TABLE_SQL);
    // A recorded revision is left as it is. If nothing can be detected, no row is written and
    // upgrade_to_head starts at index 0.
    if (!current_revision(*conn)) {
      if (fresh) {
        write_revision(*conn, head_revision());
        log()->info("[migrate] Frisches Schema stamping auf {}", head_revision());
      } else if (auto stamp = detect_stamp(*conn)) {
        write_revision(*conn, *stamp);
        log()->info("[migrate] Legacy-DB stamping auf {}", *stamp);
      } else {
        log()->warn("[migrate] Legacy-DB ohne erkennbare Revision - Upgrade ab der ersten Revision");
      }
    }
    tx.commit();
  }
  auto applied = upgrade_to_head(db_path);
  if (applied.empty()) log()->info("[migrate] Schema ist aktuell ({})", head_revision());
  else log()->info("[migrate] Migrationen abgeschlossen ({} Revisionen, jetzt {})", applied.size(), head_revision());
  {
    auto conn = open_connection(db_path, true);
    SQLite::Transaction tx(*conn);
    // Runs on each call, not just after an upgrade: a file stamped at 005 or later skips the step
    // that would add the default scope.
    bool inserted = ensure_default_filing_scope(*conn);
    tx.commit();
    if (inserted) log()->info("[migrate] Default-Ablagebereich 'Privat' angelegt");
  }
}

}  // namespace ordvena::db
