#pragma once
// The full-text index documents_fts: one row per document that is not DELETED, over title, recognised
// text, issuer, summary and tag names (unicode61 tokenizer, case and diacritics folded).
//
// Beside it lives documents_meta, a narrow copy of the columns that filters, facets, sorting and result
// items need (status, type, title, date, year, amount, currency, issuer, tax fields, scope, confidence,
// creation time), one row per document, kept equal to `documents` by triggers on every insert, update
// and delete, whoever writes. Its INTEGER PRIMARY KEY `fts_rowid` is the rowid of the document's
// full-text row, so a search joins its hits to these narrow rows by rowid and never reads the wide
// document rows; the key is explicit, so VACUUM keeps it. The list of documents and the dashboard
// counters read the same table through its partial indexes.
//
// All functions are blocking (SQLite); call them on a worker thread inside the caller's session.
// ensure_fts_table and rebuild_fts_index commit; reindex_document_fts and remove_document_from_index
// do not, so the caller commits the index change together with its own change (or rolls both back).
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "search/fts_query.hpp"

namespace ordvena::search {

// The exact statement that creates the table.
inline constexpr std::string_view FTS_CREATE_SQL =
    "CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5("
    "doc_id UNINDEXED, title, ocr_text, issuer, summary, tags, "
    "tokenize='unicode61 remove_diacritics 2')";

// Placed around each matched term in a snippet.
inline constexpr std::string_view HIGHLIGHT_START = "\x02";
inline constexpr std::string_view HIGHLIGHT_END = "\x03";

// Editable document fields whose change requires a re-index.
inline constexpr std::string_view FTS_DOCUMENT_FIELDS[] = {"title", "issuer", "summary"};
[[nodiscard]] bool is_fts_document_field(std::string_view field) noexcept;

// Creates the full-text table if missing, and documents_meta with its triggers and indexes (filled from
// the documents, keeping the rowids of existing full-text rows, when it is new or a trigger was
// missing, e.g. after a migration rebuilt the documents table); commits.
void ensure_fts_table(db::Session& s);

// Ensures the tables, brings documents_meta up to date, replaces all full-text rows by those of the
// non-deleted documents, commits, logs and returns the number of documents indexed.
int rebuild_fts_index(db::Session& s);

// Deletes the document's row and inserts it again from the current database state (no row when the
// document is DELETED or missing). No commit.
void reindex_document_fts(db::Session& s, const std::string& document_id);

// Deletes the document's row. No commit.
void remove_document_from_index(db::Session& s, const std::string& document_id);

// After a compaction, on the compacting connection (outside a transaction): whether every full-text
// row still pairs with the documents_meta row of its document; when not, the index is rebuilt (in a
// transaction of its own) and false is returned. Does nothing on a database without the tables.
bool verify_fts_rowids(SQLite::Database& conn);

}  // namespace ordvena::search
