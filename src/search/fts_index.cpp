#include "search/fts_index.hpp"

#include "core/log.hpp"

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

void ensure_fts_table(db::Session& s) {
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
