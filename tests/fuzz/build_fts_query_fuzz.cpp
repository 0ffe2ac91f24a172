// fuzz-areas: search
// Arbitrary text through the match-expression builder, run against a real FTS5 table: SQLite must
// accept every expression the builder produces, and the expression holds no user syntax.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "search/fts_index.hpp"
#include "search/fts_query.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

SQLite::Database& fts_db() {
  static std::unique_ptr<SQLite::Database> db = [] {
    auto d = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d->exec(std::string(ordvena::search::FTS_CREATE_SQL));
    d->exec("INSERT INTO documents_fts (doc_id, title, ocr_text, issuer, summary, tags) VALUES "
            "('1', 'Rechnung Strom', 'RE-2024-0815 Betrag 119,00', 'Müller GmbH', 'Abschlag', 'energie'),"
            "('2', 'Gas Abschlag', 'NEAR OR AND NOT', 'Stadtwerke Köln', '', '')");
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string expr = ordvena::search::build_fts_query(text);
  if (expr.empty()) return 0;
  // Outside the quoted phrases only the builder's own operators and grouping appear.
  bool in_quote = false;
  for (char c : expr) {
    if (c == '"') in_quote = !in_quote;
    else if (!in_quote) check(c == ' ' || c == '*' || c == '(' || c == ')' || c == 'O' || c == 'R' || c == 'A' || c == 'N' || c == 'D');
  }
  check(!in_quote);
  try {
    SQLite::Statement q(fts_db(),
                        "SELECT doc_id, snippet(documents_fts, -1, char(2), char(3), '…', 32), rank FROM documents_fts "
                        "WHERE documents_fts MATCH ? ORDER BY rank");
    q.bind(1, expr);
    while (q.executeStep()) {
    }
  } catch (const SQLite::Exception&) {
    std::abort();
  }
  return 0;
}
