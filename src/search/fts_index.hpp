#pragma once
// The full-text index documents_fts: one row per document that is not DELETED, over title, recognised
// text, issuer, summary and tag names (unicode61 tokenizer, case and diacritics folded).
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

// Creates the table if missing; commits.
void ensure_fts_table(db::Session& s);

// Ensures the table, replaces all rows by those of the non-deleted documents, commits, logs and
// returns the number of documents indexed.
int rebuild_fts_index(db::Session& s);

// Deletes the document's row and inserts it again from the current database state (no row when the
// document is DELETED or missing). No commit.
void reindex_document_fts(db::Session& s, const std::string& document_id);

// Deletes the document's row. No commit.
void remove_document_from_index(db::Session& s, const std::string& document_id);

}  // namespace ordvena::search
