// Filing scopes: keyword cleaning, name lookup, slugs, and the /api/filing-scopes routes including
// deletion with the move of files to the default scope.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <fstream>

#include "archive/relocation.hpp"
#include "archive_fixture.hpp"
#include "db/database.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "core/path_inside.hpp"

namespace ordvena::archive::test {
namespace {

// Tests filing scopes from the helper functions up to the HTTP routes. The first tests call
// keyword cleaning, name lookup and slug building directly. The others send requests to a test
// server, then look at its database and archive folder to confirm what the response claims. Each
// test starts with the single default scope "Privat", on which the expected slugs, counts and
// error messages depend. Deletion is covered most closely, because it has to move files, reassign
// documents and prune folders, or change none of them.
TEST(KeywordCleaningTest, CollapseTrimDedupeAndLimits) {
  // Seven entries shrink to three: spaces are trimmed and inner runs collapsed, blank entries
  // vanish, and repeats are found regardless of case, also for umlauts. The first spelling wins,
  // so "Arzt" stays and "arzt" goes.
  auto c = clean_keywords(Json::parse(R"(["  Arzt ", "arzt", "Zahn   arzt", "", "   ", "ÄRZTE", "ärzte"])"));
  EXPECT_FALSE(c.problem);
  EXPECT_EQ(c.keywords, (std::vector<std::string>{"Arzt", "Zahn arzt", "ÄRZTE"}));

  // Length is measured after trimming: " x " has three characters but counts as one. The message
  // quotes the trimmed form.
  c = clean_keywords(Json::parse(R"(["ok", " x "])"));
  ASSERT_TRUE(c.problem);
  EXPECT_EQ(c.problem->message, "Schlüsselwort 'x' ist zu kurz (mindestens 2 Zeichen)");

  c = clean_keywords(Json::array({std::string(101, 'k')}));
  ASSERT_TRUE(c.problem);
  EXPECT_EQ(c.problem->message, "Schlüsselwort ist zu lang (höchstens 100 Zeichen)");
  // The upper limit is inclusive: 100 characters pass where 101 failed. A keyword of two umlauts
  // meets the minimum.
  EXPECT_FALSE(clean_keywords(Json::array({std::string(100, 'k'), "äö"})).problem);

  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back("wort" + std::to_string(i));
  c = clean_keywords(many);
  ASSERT_TRUE(c.problem);
  EXPECT_EQ(c.problem->message, "Höchstens 50 Schlüsselwörter erlaubt");
  many.push_back("WORT0");  // repeats do not count
  // Dropping "wort50" leaves 51 entries, but "WORT0" repeats "wort0". That makes 50 distinct
  // keywords, so the limit applies after duplicates are removed.
  many.erase(many.begin() + 50);
  EXPECT_FALSE(clean_keywords(many).problem);
}

TEST(ScopeServiceTest, NameLookupSlugsAndDefaultFlag) {
  ArchiveFixture fx;
  fx.db().run([](db::Session& s) {
    create_scope(s, "Ärzte", std::string("Gesundheit"), {"Praxis", "Ärztin"}, false, std::string("#112233"), std::chrono::system_clock::now());
    // Lookup trims the name and ignores case, including that of "Ä". It still compares whole
    // names, so the prefix "Ärzt" finds nothing.
    EXPECT_TRUE(find_scope_by_name(s, "  ärzte "));
    EXPECT_TRUE(find_scope_by_name(s, "PRIVAT"));
    EXPECT_FALSE(find_scope_by_name(s, "Ärzt"));

    // "Privat!" reduces to "privat", which is taken, so counting starts at 2. Asking does not
    // reserve the slug: it is the scope created next that occupies "privat-2" and pushes the
    // second call to 3.
    EXPECT_EQ(unique_slug(s, "Privat!"), "privat-2");
    create_scope(s, "Privat 2", std::nullopt, {}, false, std::nullopt, std::chrono::system_clock::now());
    EXPECT_EQ(unique_slug(s, "Privat!"), "privat-3");
    // "Ä" becomes "ae", and the run of spaces and "&" becomes a single hyphen.
    EXPECT_EQ(unique_slug(s, "Ärzte & Gesundheit"), "aerzte-gesundheit");

    // Creating a scope as default takes the flag away from "Privat", so the query finds exactly
    // one slug.
    auto firma = create_scope(s, "Firma", std::nullopt, {}, true, std::nullopt, std::chrono::system_clock::now());
    EXPECT_EQ(scalar(s, "SELECT group_concat(slug) FROM filing_scopes WHERE is_default = 1"), "firma");
    EXPECT_EQ(scalar(s, "SELECT keywords FROM filing_scopes WHERE slug = 'aerzte'"), R"(["Praxis","Ärztin"])");

    auto records = scopes_for_analysis(s);
    // The four are Privat, Ärzte, Privat 2 and Firma, in the order they were created. Index 1 is
    // therefore the scope with keywords and index 3 the new default.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].slug, "privat") << "storage order";
    EXPECT_EQ(records[1].keywords, (std::vector<std::string>{"Praxis", "Ärztin"}));
    EXPECT_TRUE(records[3].is_default);
    EXPECT_EQ(records[3].id, firma.id);
  });
}

// The server with the default scope "Privat"; helpers to reach its database and archive.
class ScopeApiTest : public ::testing::Test {
protected:
  ordvena::test::TestServer server;

  template <class F>
  auto with_db(F&& f) {
    // Works on the running server's own database and hands back whatever the callback returns.
    // Callbacks that change rows must commit themselves.
    return server.app().db().run(std::forward<F>(f));
  }
  fs::path archive() const { return server.settings().ARCHIVE_DIR; }

  Json create(const Json& body, int expected = 201) {
    auto r = server.post_json("/api/filing-scopes", body);
    // A wrong status is reported together with the response body, but the test goes on and the
    // body is still returned.
    EXPECT_EQ(r.status, expected) << r.body;
    return r.json();
  }
  ordvena::test::TestResponse patch(const std::string& id, const Json& body) {
    return server.request("PATCH", "/api/filing-scopes/" + id, body.dump(), {{"content-type", "application/json"}});
  }
  std::string privat_id() {
    return with_db([](db::Session& s) { return scope_id_by_slug(s, "privat"); });
  }
  // An archive file plus its document row.
  std::string put(const std::string& rel, const std::optional<std::string>& scope_id,
                  const std::string& status = "ACTIVE") {
    // The row stores this path as built from the setting, not resolved. Rows of moved documents
    // are compared with the resolved root instead, which matters in the deletion test.
    auto path = archive() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "inhalt " << rel;
    return with_db([&](db::Session& s) {
      auto id = insert_document(s, path.string(), scope_id, status);
      s.commit();
      return id;
    });
  }
  std::string column(const std::string& doc_id, const std::string& col) {
    // Each call opens a session of its own, so it reads what the server has committed.
    return with_db([&](db::Session& s) {
      return scalar(s, "SELECT " + col + " FROM documents WHERE id = '" + doc_id + "'");
    });
  }
};

TEST_F(ScopeApiTest, CreateListAndNameConflicts) {
  auto created = create({{"name", "  Privat 2 "}, {"keywords", {"  Arzt ", "arzt", "Zahn   arzt"}},
                         {"color", "#3b82f6"}, {"description", "Zweiter Haushalt"}});
  EXPECT_EQ(created["name"], "Privat 2");
  // The number comes from the name "Privat 2" itself and is not a collision suffix.
  EXPECT_EQ(created["slug"], "privat-2");
  EXPECT_EQ(created["keywords"], Json::parse(R"(["Arzt", "Zahn arzt"])"));
  EXPECT_EQ(created["is_default"], false);
  EXPECT_EQ(created["color"], "#3b82f6");
  EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00"));

  // Names clash regardless of case: "privat" meets the existing "Privat", and further down "ärzte"
  // meets "Ärzte".
  auto dup = server.post_json("/api/filing-scopes", {{"name", "privat"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json(), Json({{"detail", "Ein Ablagebereich mit diesem Namen existiert bereits."}}));

  create({{"name", "Ärzte"}});
  EXPECT_EQ(server.post_json("/api/filing-scopes", {{"name", "ärzte"}}).status, 409);
  create({{"name", "Zuhause"}, {"is_default", true}});

  auto list = server.get("/api/filing-scopes").json();
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"]);
  // "Zuhause" was created last but leads the list as the new default. "Privat" has lost the flag,
  // as the next check confirms.
  EXPECT_EQ(names, (std::vector<std::string>{"Zuhause", "Privat", "Privat 2", "Ärzte"}));
  EXPECT_EQ(list[1]["is_default"], false);
  EXPECT_EQ(list[1]["description"], "Privater Haushalt");
  EXPECT_EQ(list[3]["color"], nullptr);
}

TEST_F(ScopeApiTest, InvalidFieldsAre422WithTheGermanMessages) {
  struct Case {
    Json body;
    std::string loc;
    std::string msg;
  };
  // One keyword above the limit of 50, all distinct, so removing duplicates cannot bring the list
  // back under it.
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back("wort" + std::to_string(i));
  // Each body breaks one rule, so the first error entry is the one expected. The name of 201
  // characters is one over the limit, and the last body has no name at all.
  const Case cases[] = {
      {{{"name", "   "}}, "name", "Name darf nicht leer sein"},
      {{{"name", "Arzt"}, {"keywords", {"ok", "x"}}}, "keywords", "Schlüsselwort 'x' ist zu kurz (mindestens 2 Zeichen)"},
      {{{"name", "Arzt"}, {"keywords", many}}, "keywords", "Höchstens 50 Schlüsselwörter erlaubt"},
      {{{"name", "Arzt"}, {"color", "blue"}}, "color", "String should match pattern '^#[0-9a-fA-F]{6}$'"},
      {{{"name", std::string(201, 'n')}}, "name", "String should have at most 200 characters"},
      {{{"keywords", Json::array()}}, "name", "Field required"},
  };
  for (const auto& c : cases) {
    auto r = server.post_json("/api/filing-scopes", c.body);
    // Must be an ASSERT: the lines below index into an error list that other responses need not
    // have.
    ASSERT_EQ(r.status, 422) << c.body.dump();
    auto entry = r.json()["detail"][0];
    EXPECT_EQ(entry["loc"], Json::array({"body", c.loc})) << r.body;
    EXPECT_EQ(entry["msg"], c.msg) << r.body;
    // The rejected value is not echoed back to the client.
    EXPECT_FALSE(entry.contains("input"));
  }
  // Only "Privat" is left, so none of the rejected requests stored a scope.
  EXPECT_EQ(with_db([](db::Session& s) { return scalar(s, "SELECT count(*) FROM filing_scopes"); }), "1");
}

TEST_F(ScopeApiTest, UpdateRenamesKeepsSlugAndGuardsTheDefault) {
  const std::string privat = privat_id();
  auto r = patch(privat, {{"name", "Zuhause"}, {"keywords", {"Strom"}}, {"description", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Renaming leaves the slug alone, so folders and stored paths that contain it remain valid.
  EXPECT_EQ(r.json()["slug"], "privat");
  EXPECT_EQ(r.json()["description"], "Privater Haushalt") << "null leaves the value unchanged";
  EXPECT_EQ(r.json()["keywords"], Json::array({"Strom"}));
  // The name "Privat" is free after the rename, but its slug is still in use, hence the suffix.
  EXPECT_EQ(create({{"name", "Privat!"}})["slug"], "privat-2");

  auto wohnung = create({{"name", "Wohnung"}});
  // The clash is with the new name of the first scope, again regardless of case.
  EXPECT_EQ(patch(wohnung["id"], {{"name", "zuhause"}}).status, 409);
  EXPECT_EQ(patch(privat, {{"name", "ZUHAUSE"}}).status, 200) << "renaming to itself in another case";
  EXPECT_EQ(patch("nope", {{"name", "X"}}).json(), Json({{"detail", "Ablagebereich nicht gefunden"}}));

  // Clearing the flag on the sole default is refused, since no scope would be left to receive the
  // documents of a deleted one.
  auto only = patch(privat, {{"is_default", false}});
  EXPECT_EQ(only.status, 400);
  EXPECT_EQ(only.json()["detail"], "Es muss mindestens ein Standard-Ablagebereich existieren");

  // Setting the flag on another scope is the way to change the default: it clears the old one in
  // the same request.
  ASSERT_EQ(patch(wohnung["id"], {{"is_default", true}}).status, 200);
  with_db([&](db::Session& s) {
    EXPECT_EQ(scalar(s, "SELECT group_concat(slug) FROM filing_scopes WHERE is_default = 1"), "wohnung");
  });
  EXPECT_EQ(patch(privat, {{"is_default", false}}).status, 200) << "another scope is default now";
  EXPECT_EQ(patch(wohnung["id"], {{"color", "#zzzzzz"}}).status, 422);
}

TEST_F(ScopeApiTest, DeleteRulesForDefaultLastAndUnknownScopes) {
  // "Privat" is both the default and the only scope here. The message shows that the default rule
  // is checked before the rule about the last scope.
  auto r = server.request("DELETE", "/api/filing-scopes/" + privat_id());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Standard-Ablagebereich kann nicht gelöscht werden");
  EXPECT_EQ(server.request("DELETE", "/api/filing-scopes/nope").status, 404);

  // The routes refuse to leave no default, so this state is set up directly in the database. It is
  // needed to get past the default rule and reach the next two.
  with_db([](db::Session& s) {
    s.exec("UPDATE filing_scopes SET is_default = 0");
    s.commit();
  });
  r = server.request("DELETE", "/api/filing-scopes/" + privat_id());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Der letzte Ablagebereich kann nicht gelöscht werden");

  // A scope created without the flag does not become default by itself. Two scopes now exist, so
  // the last-scope rule no longer applies, but there is no default to take over the documents.
  auto other = create({{"name", "Wohnung"}});
  r = server.request("DELETE", "/api/filing-scopes/" + other["id"].get<std::string>());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Kein Standard-Ablagebereich konfiguriert — Löschen abgebrochen");
}

TEST_F(ScopeApiTest, DeleteMovesFilesReassignsDocumentsAndPrunesFolders) {
  auto wohnung = create({{"name", "Wohnung"}})["id"].get<std::string>();
  auto garten = create({{"name", "Garten"}})["id"].get<std::string>();
  auto d1 = put("wohnung/2024/03/RECHNUNG/a1_miete.pdf", wohnung);
  // Documents marked DELETED still own a file, so they have to move and be reassigned like active
  // ones.
  auto d2 = put("wohnung/2024/03/RECHNUNG/a2_strom.pdf", wohnung, "DELETED");
  auto d3 = put("wohnung/2023/11/QUITTUNG/a3_kaution.pdf", wohnung);
  // A Garten document whose file still lies in Wohnung's folder goes to Garten's folder.
  auto d4 = put("wohnung/2022/01/SONSTIGES/a4_saat.pdf", garten);
  // A document whose path merely contains the slug stays where it is.
  auto d5 = put("garten/2024/01/SONSTIGES/wohnung-plan.pdf", garten);
  // The default folder already holds a file of that name: collision suffix.
  put("privat/2023/11/QUITTUNG/a3_kaution.pdf", privat_id());
  // A stray file keeps its folder alive.
  fs::create_directories(archive() / "wohnung/2021");
  std::ofstream(archive() / "wohnung/2021/notiz.txt") << "x";

  auto r = server.request("DELETE", "/api/filing-scopes/" + wohnung);
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());

  // Moved rows hold paths below the resolved root. The untouched fifth document is compared with
  // the unresolved form that put stored.
  const fs::path root = resolve_path(archive());
  EXPECT_EQ(column(d1, "file_path"), (root / "privat/2024/03/RECHNUNG/a1_miete.pdf").string());
  EXPECT_EQ(column(d2, "file_path"), (root / "privat/2024/03/RECHNUNG/a2_strom.pdf").string());
  // The plain name is taken in the default folder, so the first eight characters of the document's
  // id are appended.
  EXPECT_EQ(column(d3, "file_path"),
            (root / ("privat/2023/11/QUITTUNG/a3_kaution_" + d3.substr(0, 8) + ".pdf")).string());
  EXPECT_EQ(column(d4, "file_path"), (root / "garten/2022/01/SONSTIGES/a4_saat.pdf").string());
  EXPECT_EQ(column(d5, "file_path"), (archive() / "garten/2024/01/SONSTIGES/wohnung-plan.pdf").string());
  const std::string privat = privat_id();
  for (const auto& id : {d1, d2, d3}) EXPECT_EQ(column(id, "filing_scope_id"), privat);
  // Only the file of this document moved. Its scope was not the one deleted, so it stays as it
  // was.
  EXPECT_EQ(column(d4, "filing_scope_id"), garten);
  for (const auto& id : {d1, d2, d3, d4}) EXPECT_TRUE(fs::exists(column(id, "file_path"))) << id;

  EXPECT_FALSE(fs::exists(archive() / "wohnung/2024"));
  EXPECT_FALSE(fs::exists(archive() / "wohnung/2023"));
  // Emptied by the move to Garten's folder, not to the default one, and pruned all the same. The
  // folder 2021 stays because of the stray file.
  EXPECT_FALSE(fs::exists(archive() / "wohnung/2022"));
  EXPECT_TRUE(fs::exists(archive() / "wohnung/2021/notiz.txt"));
  EXPECT_EQ(with_db([&](db::Session& s) {
              return scalar(s, "SELECT count(*) FROM filing_scopes WHERE id = '" + wohnung + "'");
            }),
            "0");
}

TEST_F(ScopeApiTest, DeleteWithFailingCopyChangesNeitherFilesNorRows) {
  auto wohnung = create({{"name", "Wohnung"}})["id"].get<std::string>();
  // The two years matter: the 2023 copy can succeed, while the 2024 copy meets the obstacle set up
  // below. This forces a failure after part of the work is done.
  auto d1 = put("wohnung/2023/03/RECHNUNG/a1.pdf", wohnung);
  auto d2 = put("wohnung/2024/03/RECHNUNG/a2.pdf", wohnung);
  // A regular file where the default scope's 2024 folder must be created.
  fs::create_directories(archive() / "privat");
  std::ofstream(archive() / "privat/2024") << "kein Ordner";
  // The paths are noted before the request, so the checks below compare against the stored text
  // itself.
  const auto p1 = column(d1, "file_path");
  const auto p2 = column(d2, "file_path");

  auto r = server.request("DELETE", "/api/filing-scopes/" + wohnung);
  EXPECT_EQ(r.status, 500);
  // The message of the failed relocation is passed on, with a sentence added that the scope still
  // exists.
  EXPECT_EQ(r.json()["detail"],
            "Die Dokumentdateien konnten nicht in den neuen Ablagebereich verschoben werden. Es wurde nichts geändert. "
            "Der Ablagebereich wurde nicht gelöscht.");
  EXPECT_EQ(column(d1, "file_path"), p1);
  EXPECT_EQ(column(d2, "file_path"), p2);
  EXPECT_EQ(column(d1, "filing_scope_id"), wohnung);
  EXPECT_TRUE(fs::exists(p1));
  EXPECT_TRUE(fs::exists(p2));
  EXPECT_FALSE(fs::exists(archive() / "privat/2023/03/RECHNUNG/a1.pdf")) << "the first copy was removed again";
  EXPECT_TRUE(fs::is_regular_file(archive() / "privat/2024"));
  // The scope row must survive as well, because both documents still refer to it.
  EXPECT_EQ(with_db([&](db::Session& s) {
              return scalar(s, "SELECT count(*) FROM filing_scopes WHERE id = '" + wohnung + "'");
            }),
            "1");
}

}  // namespace
}  // namespace ordvena::archive::test
