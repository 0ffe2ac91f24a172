/*
 * Exercises the search endpoints over HTTP against a server that runs in the test. Rows go
 * straight into the server's database through its own sessions and are committed, then a request
 * reads them back, so a case covers the path from URL decoding through the full-text index to the
 * JSON answer. Helpers on the fixture do the inserting and querying and reduce an answer to its
 * sorted ids. Cases about ranking, paging or facets read the JSON directly, since there the order
 * counts.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "db/database.hpp"
#include "startup/application.hpp"
#include "search/fts_index.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"

namespace ordvena::search {
namespace {

// What a document is unless a case says otherwise.
const test::DocumentRow kUntitled{.title = "", .type = "SONSTIGES", .ocr_text = "", .status = "ACTIVE"};

// GoogleTest builds a new fixture for each TEST_F, and with it a new server. That is why the cases
// can reuse ids such as "a" and count totals exactly.
class SearchApi : public ::testing::Test {
protected:
  test::TestServer server;

  // Runs fn with a session of the server's own database and hands back its result by value.
  // Callbacks that write call commit() themselves; those that just read do without.
  template <class F>
  auto with_db(F fn) {
    return server.app().db().run(fn);
  }

  // The id doubles as the slug, so a case has to name two values and no more.
  void add_scope(const std::string& id, const std::string& name) {
    with_db([&](db::Session& s) {
      auto q = s.statement("INSERT INTO filing_scopes (id, name, slug) VALUES (?, ?, ?)");
      q.bind(1, id);
      q.bind(2, name);
      q.bind(3, id);
      q.exec();
      s.commit();
    });
  }

  // Fields that d leaves unset are filled from kUntitled, so a case spells out just what it tests.
  // Without a status, for example, the document is ACTIVE.
  void add(const test::DocumentRow& d) {
    with_db([&](db::Session& s) {
      test::insert_document(s, d, kUntitled);
      s.commit();
    });
  }

  // Takes an already percent-encoded query string. A status other than 200 is recorded as a
  // failure together with the query; ASSERT_EQ is not possible here because it needs a function
  // returning void.
  Json search(const std::string& query) {
    auto r = server.get("/api/search?" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return r.status == 200 ? r.json() : Json::object();
  }

  // Sorted, so a comparison says which documents were found and not how they were ranked.
  static std::vector<std::string> ids(const Json& response) {
    std::vector<std::string> out;
    for (const auto& item : response["results"]) out.push_back(item["id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Ids = std::vector<std::string>;

// Operators that make no sense are taken as plain words instead of causing an error. The open
// quote still finds "a"; title:foo NOT bar finds "c", which a real NOT would exclude because its
// title contains bar; a leading OR is tolerated. Between two words OR does work: no document holds
// both Strom and Gas, yet both are found. The muller lines show that case and umlauts are folded.
TEST_F(SearchApi, QueryLanguageOverHttp) {
  add({.id = "a", .title = "Abschlag Strom", .issuer = "Stadtwerke Köln"});
  add({.id = "b", .title = "Gas Abrechnung", .issuer = "Müller GmbH"});
  add({.id = "c", .title = "foo NOT bar", .ocr_text = "title foo"});
  EXPECT_EQ(ids(search("q=%22Stadtwerke%20K%C3%B6ln")), Ids{"a"});
  EXPECT_EQ(ids(search("q=title%3Afoo%20NOT%20bar")), Ids{"c"});
  EXPECT_EQ(ids(search("q=OR%20Strom")), Ids{"a"});
  EXPECT_EQ(ids(search("q=Strom%20OR%20Gas")), (Ids{"a", "b"}));
  EXPECT_EQ(ids(search("q=muller")), Ids{"b"});
  EXPECT_EQ(ids(search("q=M%C3%9CLLER")), Ids{"b"});
  EXPECT_EQ(ids(search("q=NEAR(strom%20gas)%20*%20-x")), Ids{});
}

TEST_F(SearchApi, ResultItemsCarrySnippetScoreAndDefaults) {
  add({.id = "a", .title = "Rechnung Telekom", .type = "RECHNUNG", .date = "2024-03-01", .amount = 119.0,
       .issuer = "Telekom", .tags = {"handy", "internet"}});
  auto r = search("q=telekom");
  ASSERT_EQ(r["results"].size(), 1u);
  // The search's own time, for browsers' developer tools and the HTTP benchmark.
  const std::string timing = server.get("/api/search?q=telekom").header("server-timing");
  // The prefix "search;dur=" is 11 characters long, which is where substr(11) starts. The
  // assertion has to come first, as substr throws on a shorter header.
  ASSERT_EQ(timing.rfind("search;dur=", 0), 0u) << timing;
  EXPECT_GE(std::stod(timing.substr(11)), 0.0);
  const auto& item = r["results"][0];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // The names are compared in iteration order, so a field that is added, dropped or moved fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "document_type", "document_date", "amount", "currency",
                                            "issuer", "tags", "tax_relevant", "highlight", "relevance_score",
                                            "ai_confidence", "created_at"}));
  // The matched word is wrapped in the control characters 0x02 and 0x03. A hex escape swallows
  // every hex digit after it, which works here because T is not one; a word starting with a to f
  // would need a split literal.
  EXPECT_NE(item["highlight"].get<std::string>().find("\x02Telekom\x03"), std::string::npos) << item["highlight"];
  EXPECT_GT(item["relevance_score"].get<double>(), 0.0);
  EXPECT_EQ(item["amount"], 119.0);
  EXPECT_EQ(item["tags"], (Json{"handy", "internet"}));
  EXPECT_EQ(item["currency"], "EUR");

  // Without a query the document is still listed, but there is nothing to highlight or rank, hence
  // the empty string and the zero.
  auto plain = search("");
  ASSERT_EQ(plain["results"].size(), 1u);
  EXPECT_EQ(plain["results"][0]["highlight"], "");
  EXPECT_EQ(plain["results"][0]["relevance_score"], 0.0);
}

TEST_F(SearchApi, PunctuationOnlyQueryAnswersEmptyWithoutDatabase) {
  // Without the full-text table any search that reaches the database fails.
  with_db([](db::Session& s) {
    s.exec("DROP TABLE documents_fts");
    s.commit();
  });
  // Decoded, the query is !!! ... "" and holds no word to look up. Page and page size are still
  // echoed, and the facets keep their shape: three empty objects and one empty array.
  auto r = search("q=!!!%20...%20%22%22&page=3&page_size=7");
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(r["page"], 3);
  EXPECT_EQ(r["page_size"], 7);
  EXPECT_EQ(r["results"], Json::array());
  EXPECT_EQ(r["facets"].dump(), R"({"document_types":{},"years":{},"top_issuers":{},"filing_scopes":[]})");
}

TEST_F(SearchApi, FacetsIgnoreTheirOwnDimension) {
  add_scope("s1", "Zuhause");
  add_scope("s2", "Arbeit");
  add({.id = "r1", .title = "Rechnung eins", .type = "RECHNUNG", .date = "2024-01-05", .issuer = "Telekom", .scope = "s1"});
  add({.id = "r2", .title = "Rechnung zwei", .type = "RECHNUNG", .date = "2023-02-05", .issuer = "Telekom", .scope = "s2"});
  add({.id = "r3", .title = "Rechnung drei", .type = "RECHNUNG", .issuer = "Vodafone", .scope = "s2"});
  add({.id = "q1", .title = "Rechnung Quittung", .type = "QUITTUNG", .date = "2022-01-01", .issuer = "Bäcker", .scope = "s1"});
  add({.id = "q2", .title = "Rechnung Bon", .type = "QUITTUNG", .date = "2022-03-01", .scope = "s2"});
  add({.id = "d", .title = "Gelöscht Rechnung", .type = "QUITTUNG", .status = "DELETED"});

  // The type filter narrows the results to r1, r2 and r3, but its own facet still counts q1 and
  // q2. The other facets obey it, so year 2022 is missing; r3 has no date and adds no year. The
  // deleted "d" is counted nowhere. Comparing dump() also fixes the order of the entries.
  auto r = search("q=rechnung&document_type=rechnung");
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["facets"]["document_types"].dump(), R"({"RECHNUNG":3,"QUITTUNG":2})");
  EXPECT_EQ(r["facets"]["years"].dump(), R"({"2024":1,"2023":1})");
  EXPECT_EQ(r["facets"]["top_issuers"].dump(), R"({"Telekom":2,"Vodafone":1})");
  EXPECT_EQ(r["facets"]["filing_scopes"].dump(),
            R"([{"id":"s2","name":"Arbeit","count":2},{"id":"s1","name":"Zuhause","count":1}])");

  // The same rule for scopes: the results are limited to s1, while the scope facet still counts
  // r2, r3 and q2 under s2.
  auto scoped = search("q=rechnung&filing_scope_id=s1");
  EXPECT_EQ(ids(scoped), (Ids{"q1", "r1"}));
  EXPECT_EQ(scoped["facets"]["filing_scopes"].dump(),
            R"([{"id":"s2","name":"Arbeit","count":3},{"id":"s1","name":"Zuhause","count":2}])");
  EXPECT_EQ(scoped["facets"]["document_types"].dump(), R"({"QUITTUNG":1,"RECHNUNG":1})");

  // Paging over the same selection, ordered by date (empty dates last when descending).
  auto page = search("sort_by=date&sort_order=desc&page=2&page_size=2");
  EXPECT_EQ(page["total"], 5);
  ASSERT_EQ(page["results"].size(), 2u);
  EXPECT_EQ(page["results"][0]["id"], "q2");
  EXPECT_EQ(page["results"][1]["id"], "q1");
}

TEST_F(SearchApi, FiltersAreBoundLiterally) {
  add({.id = "a", .title = "x", .issuer = "Aktion 50% Rabatt"});
  add({.id = "b", .title = "x", .issuer = "Firma 500 GmbH"});
  add({.id = "c", .title = "x", .issuer = "Firma 5_0 GmbH"});
  add({.id = "d", .title = "x", .issuer = "O'Brien \" ); DROP TABLE documents; --"});
  // Read as LIKE wildcards, 50% would also match "Firma 500 GmbH", and so would 5_0. Both must
  // match as literal text.
  EXPECT_EQ(ids(search("issuer=50%25")), Ids{"a"});
  EXPECT_EQ(ids(search("issuer=5_0")), Ids{"c"});
  EXPECT_EQ(ids(search("issuer=O'Brien%20%22%20)%3B%20DROP")), Ids{"d"});
  // Parameters that are present but empty count as not given. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(ids(search("issuer=firma&amount_min=&tax_year=&date_from=")), (Ids{"b", "c"}));
}

TEST_F(SearchApi, TagAndStatusFilters) {
  add({.id = "a", .title = "Strom", .tags = {"strom", "haus"}});
  add({.id = "b", .title = "Strom", .tags = {"strom"}});
  add({.id = "c", .title = "Strom", .status = "ARCHIVED"});
  // Tags are trimmed, compared without regard to case, and empty entries are skipped. A document
  // needs all of them: "b" has strom but not haus.
  EXPECT_EQ(ids(search("tags=%20Strom%20,HAUS,,")), Ids{"a"});
  EXPECT_EQ(ids(search("q=strom&status=ARCHIVED")), Ids{"c"});
  EXPECT_EQ(ids(search("status=DELETED")), Ids{});
}

TEST_F(SearchApi, InvalidParametersAre422) {
  // 2147483648 is one more than a signed 32-bit integer can hold, so it must be refused and not
  // wrap around.
  for (const std::string q : {"sort_by=foo", "sort_order=up", "document_type=FOO", "tax_category=Foo",
                              "status=GONE", "page=0", "page=2147483648", "page_size=101", "date_from=2024-13-01", "amount_min=abc"}) {
    EXPECT_EQ(server.get("/api/search?" + q).status, 422) << q;
  }
  // The list is checked entry by entry; rechnung passes in lower case, and the message names the
  // offending entry as it was typed.
  auto r = server.get("/api/search?document_type=rechnung,foo");
  EXPECT_EQ(r.json()["detail"], "Unbekannter Dokumenttyp: foo");
}

TEST_F(SearchApi, EditedTitleFoundAndDeletedDocumentGone) {
  add({.id = "a", .title = "Alter Titel", .amount = 10.0, .issuer = "Zahnarzt Weiß"});
  // Gives the rowid of the index entry for "a", or -1 if there is none, to compare before and
  // after an edit.
  auto rowid = [&] {
    return with_db([](db::Session& s) {
      auto q = s.statement("SELECT rowid FROM documents_fts WHERE doc_id = 'a'");
      return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    });
  };
  const auto before = rowid();
  auto r = server.request("PATCH", "/api/documents/a", R"({"amount": "12.50"})", {{"content-type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rowid(), before) << "an amount-only edit must not re-index";

  r = server.request("PATCH", "/api/documents/a", R"({"title": "Xylophon Kauf"})", {{"content-type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ids(search("q=xylophon")), Ids{"a"});
  EXPECT_EQ(ids(search("q=alter")), Ids{});

  EXPECT_EQ(server.get("/api/search/suggest?q=Zahn").json()["suggestions"], (Json{"Zahnarzt Weiß"}));
  EXPECT_EQ(server.request("DELETE", "/api/documents/a").status, 204);
  EXPECT_EQ(ids(search("q=xylophon")), Ids{});
  EXPECT_EQ(server.get("/api/search/suggest?q=Zahn").json()["suggestions"], Json::array());
}

TEST_F(SearchApi, SuggestionsComeFromIssuersTagsThenTitles) {
  add({.id = "a", .title = "Stromzähler", .issuer = "Stadtwerke", .tags = {"strom"}});
  add({.id = "b", .title = "Stadtwerke", .issuer = "Stadtwerke"});
  add({.id = "c", .title = "Gelöschter Strom", .issuer = "Strom-Gelöscht", .status = "DELETED"});
  // Stadtwerke is the issuer of two documents and the title of one, yet appears once. Nothing from
  // the deleted "c" is offered.
  auto r = server.get("/api/search/suggest?q=st");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["suggestions"], (Json{"Stadtwerke", "strom", "Stromzähler"}));
  EXPECT_EQ(server.get("/api/search/suggest?q=x").status, 422);
  EXPECT_EQ(server.get("/api/search/suggest").status, 422);
  // Two percent signs are long enough to be accepted, but they match literally and not as
  // wildcards.
  EXPECT_EQ(server.get("/api/search/suggest?q=%25%25").json()["suggestions"], Json::array());
}

TEST_F(SearchApi, SavedSearches) {
  auto created = server.post_json("/api/saved-searches", Json{{"name", "Köln"}, {"query_params", {{"q", "Stadtwerke Köln"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = created.json()["id"].get<std::string>();
  EXPECT_EQ(created.json()["query_params"]["q"], "Stadtwerke Köln");
  const auto stored = with_db([&](db::Session& s) {
    auto q = s.statement("SELECT query_params FROM saved_searches WHERE id = ?");
    q.bind(1, id);
    q.executeStep();
    return q.getColumn(0).getString();
  });
  EXPECT_EQ(stored, R"({"q":"Stadtwerke Köln"})");

  // Written by SQL because the endpoint refuses query_params that are not an object, as checked
  // below. The unreadable text must come back as a plain string without spoiling the list, and its
  // old date puts it last.
  with_db([](db::Session& s) {
    s.exec("INSERT INTO saved_searches (id, name, query_params, created_at) VALUES "
           "('old', 'Kaputt', 'not json {', '2000-01-01 00:00:00')");
    s.commit();
  });
  auto list = server.get("/api/saved-searches").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["query_params"], "not json {");

  EXPECT_EQ(server.post_json("/api/saved-searches", Json{{"name", ""}, {"query_params", Json::object()}}).status, 422);
  EXPECT_EQ(server.post_json("/api/saved-searches", Json{{"name", "x"}, {"query_params", "q=1"}}).status, 422);

  auto del = server.request("DELETE", "/api/saved-searches/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json()["message"], "Gespeicherte Suche gelöscht");
  auto again = server.request("DELETE", "/api/saved-searches/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["detail"], "Gespeicherte Suche nicht gefunden");
}

TEST_F(SearchApi, RebuildIndexesEveryLiveDocument) {
  add({.id = "a", .title = "Eins", .tags = {"steuer"}});
  add({.id = "b", .title = "Zwei"});
  add({.id = "c", .title = "Drei", .status = "DELETED"});
  // The return value counts the indexed documents: two of three, since the deleted one is skipped.
  // The search for steuer shows that tags are indexed too, as that word is in no title.
  const int n = with_db([](db::Session& s) { return rebuild_fts_index(s); });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ids(search("q=steuer")), Ids{"a"});
  EXPECT_EQ(ids(search("q=drei")), Ids{});
}

}  // namespace
}  // namespace ordvena::search
