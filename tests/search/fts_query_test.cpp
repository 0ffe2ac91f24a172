/*
 * Covers the path from text typed by a user to hits in an FTS5 table. Expected expressions are
 * compared as strings first, then run against an in-memory table made with FTS_CREATE_SQL. The
 * last test starts from a database file whose full-text table has other columns and checks that
 * ensure_fts_table replaces and fills it before a document is indexed again.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/database.hpp"
#include "db/migrations.hpp"
#include "search/fts_index.hpp"
#include "search/fts_query.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::search {
namespace {

TEST(BuildFtsQuery, TurnsUserTextIntoQuotedTerms) {
  // OR in capitals between two terms is the one operator kept, and it binds tighter than the
  // implied AND. Unquoted words get a prefix star, closed quotes become exact phrases, and an
  // unclosed quote is ignored. Column filters, NOT and NEAR lose their FTS5 meaning by being
  // quoted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Telekom Strom OR Gas", R"("Telekom"* AND ("Strom"* OR "Gas"*))"},
      {"\"Stadtwerke Köln", R"("Stadtwerke"* AND "Köln"*)"},
      {"title:foo NOT bar", R"("title foo"* AND "NOT"* AND "bar"*)"},
      {"OR Strom", R"("Strom"*)"},
      {"Strom OR", R"("Strom"*)"},
      {"a or b", R"("a"* AND "or"* AND "b"*)"},
      {"a OR OR b", R"(("a"* OR "b"*))"},
      {"a AND b", R"("a"* AND "b"*)"},
      {"RE-2024-0815", R"("RE 2024 0815"*)"},
      {"01.02.2024 119,00", R"("01 02 2024"* AND "119 00"*)"},
      {"foo_bar", R"("foo bar"*)"},
      {"\"Stadtwerke Köln\" Rechnung", R"("Stadtwerke Köln" AND "Rechnung"*)"},
      {"x \"a b\" OR \"c\" y", R"("x"* AND ("a b" OR "c") AND "y"*)"},
      {"\"\" x \"!!\"", R"("x"*)"},
      {"NEAR(a b) -c *d (e)", R"("NEAR a"* AND "b"* AND "c"* AND "d"* AND "e"*)"},
      {"!!! ... ,,,", ""},
      {"   \t ", ""},
      {"", ""},
  };
  // The input is printed on failure, as the loop would not show which case broke.
  for (const auto& [input, expected] : cases) EXPECT_EQ(build_fts_query(input), expected) << input;
}

TEST(FtsTokens, SplitsAtEverythingButLettersAndDigits) {
  EXPECT_EQ(fts_tokens("RE-2024_0815 Müller!"), (std::vector<std::string>{"RE", "2024", "0815", "Müller"}));
  EXPECT_TRUE(fts_tokens("-- __ !!").empty());
  EXPECT_EQ(fts_prefix_term({"RE", "2024"}), "\"RE 2024\"*");
  EXPECT_EQ(fts_prefix_term({}), "");
}

// The generated expressions are accepted by a real FTS5 table and match as intended.
TEST(BuildFtsQuery, ExpressionsRunAgainstFts5) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(std::string(FTS_CREATE_SQL));
  db.exec("INSERT INTO documents_fts (doc_id, title, ocr_text, issuer, summary, tags) VALUES "
          "('1', 'Rechnung Strom', 'RE-2024-0815', 'Müller GmbH', '', ''),"
          "('2', 'Gas Abschlag', '', 'Stadtwerke Köln', '', 'energie')");
  // Joins the ids without a separator, so "12" means documents 1 and 2.
  auto ids = [&](const std::string& q) {
    SQLite::Statement s(db, "SELECT doc_id FROM documents_fts WHERE documents_fts MATCH ? ORDER BY doc_id");
    s.bind(1, build_fts_query(q));
    std::string out;
    while (s.executeStep()) out += s.getColumn(0).getString();
    return out;
  };
  EXPECT_EQ(ids("muller"), "1");
  EXPECT_EQ(ids("MÜLLER"), "1");
  EXPECT_EQ(ids("re-2024"), "1");
  EXPECT_EQ(ids("Strom OR Gas"), "12");
  EXPECT_EQ(ids("\"Stadtwerke Köln"), "2");
  // Becomes the phrase "title rechnung" and the words NOT and strom, which no row contains; as
  // FTS5 syntax it would be a column filter with an exclusion.
  EXPECT_EQ(ids("title:rechnung NOT strom"), "");
  EXPECT_EQ(ids("ener"), "2");
}

// A full-text table left by an older version with other columns is replaced at start and filled from
// the documents, so that re-indexing works afterwards.
TEST(FtsTable, LegacyLayoutIsRebuiltFromTheDocuments) {
  ordvena::test::TempDir dir;
  const std::string path = (dir / "ordvena.db").string();
  db::run_migrations(path);
  {
    SQLite::Database c(path, SQLite::OPEN_READWRITE);
    c.exec("CREATE VIRTUAL TABLE documents_fts USING fts5(document_id UNINDEXED, title, ocr_text)");
    // The old index gets no rows, so later hits for d1 can come only from the documents table.
    c.exec("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
           "file_hash, title, ocr_text) VALUES ('d1', 'a.pdf', 'a.pdf', '/a.pdf', 'pdf', 1, 'h1', 'Stromrechnung', "
           "'Abschlag Juni'), ('d2', 'b.pdf', 'b.pdf', '/b.pdf', 'pdf', 1, 'h2', 'Gasrechnung', '')");
  }
  db::Database database(path);
  database.run([](db::Session& s) { ensure_fts_table(s); });
  database.run([](db::Session& s) {
    s.exec("UPDATE documents SET title = 'Wasserrechnung' WHERE id = 'd2'");
    reindex_document_fts(s, "d2");
    s.commit();
  });
  // A second connection sees committed data only, which makes the commit after re-indexing part of
  // the check.
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  auto ids = [&](const std::string& q) {
    SQLite::Statement s(c, "SELECT doc_id FROM documents_fts WHERE documents_fts MATCH ? ORDER BY doc_id");
    s.bind(1, build_fts_query(q));
    std::string out;
    while (s.executeStep()) out += s.getColumn(0).getString();
    return out;
  };
  EXPECT_EQ(ids("juni"), "d1");
  EXPECT_EQ(ids("wasser"), "d2");
  // The former title Gasrechnung must be gone from the index, not merely joined by the new one.
  EXPECT_EQ(ids("gas"), "");
  // A table of the current layout is left alone.
  database.run([](db::Session& s) { ensure_fts_table(s); });
  EXPECT_EQ(ids("stromrechnung"), "d1");
}

}  // namespace
}  // namespace ordvena::search
