#include "search/fts_index.hpp"

#include <iterator>
#include <vector>

#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::search {

namespace {

// Columns of one index row, read from documents; tag names in name order, joined by blanks.
constexpr std::string_view kRowSelect =
    "SELECT d.id, COALESCE(d.title, ''), COALESCE(d.ocr_text, ''), COALESCE(d.issuer, ''), "
    "COALESCE(d.summary, ''), "
    "COALESCE((SELECT group_concat(name, ' ') FROM (SELECT t.name AS name FROM document_tags dt "
    "JOIN tags t ON t.id = dt.tag_id WHERE dt.document_id = d.id ORDER BY t.name)), '') "
    "FROM documents d WHERE d.status != 'DELETED'";

constexpr std::string_view kInsert =
    "INSERT INTO documents_fts (doc_id, title, ocr_text, issuer, summary, tags) ";

}  // namespace

bool is_fts_document_field(std::string_view field) noexcept {
  for (auto f : FTS_DOCUMENT_FIELDS)
    if (f == field) return true;
  return false;
}

namespace {

// The columns of the table FTS_CREATE_SQL creates, in order.
constexpr const char* FTS_COLUMNS[] = {"doc_id", "title", "ocr_text", "issuer", "summary", "tags"};

// The columns of an existing full-text table, in order; empty when there is none.
std::vector<std::string> fts_columns(db::Session& s) {
  std::vector<std::string> out;
  auto q = s.statement("SELECT name FROM pragma_table_info('documents_fts') ORDER BY cid");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

}  // namespace

void ensure_fts_table(db::Session& s) {
  const auto existing = fts_columns(s);
  const std::vector<std::string> wanted(std::begin(FTS_COLUMNS), std::end(FTS_COLUMNS));
  if (!existing.empty() && existing != wanted) {
    // A table of an older layout would survive CREATE ... IF NOT EXISTS and make every re-index fail:
    // replace it and fill it again from the documents.
    logging::get("ordvena.search")
        ->warn("FTS-Tabelle mit abweichenden Spalten ({}) wird neu aufgebaut", str::join(existing, ", "));
    s.exec("DROP TABLE documents_fts");
    (void)rebuild_fts_index(s);
    return;
  }
  s.exec(std::string(FTS_CREATE_SQL));
  s.commit();
}

int rebuild_fts_index(db::Session& s) {
  s.exec(std::string(FTS_CREATE_SQL));
  s.exec("DELETE FROM documents_fts");
  const int inserted = s.exec(std::string(kInsert) + std::string(kRowSelect));
  s.commit();
  logging::get("ordvena.search")->info("FTS-Index neu aufgebaut ({} Dokumente)", inserted);
  return inserted;
}

void remove_document_from_index(db::Session& s, const std::string& document_id) {
  auto q = s.statement("DELETE FROM documents_fts WHERE doc_id = ?");
  q.bind(1, document_id);
  q.exec();
}

void reindex_document_fts(db::Session& s, const std::string& document_id) {
  // Statements of this session run at once, so the current state already includes its changes.
  remove_document_from_index(s, document_id);
  auto q = s.statement(std::string(kInsert) + std::string(kRowSelect) + " AND d.id = ?");
  q.bind(1, document_id);
  q.exec();
}

}  // namespace ordvena::search
