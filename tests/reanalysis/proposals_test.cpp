/*
 * Drives re-analysis proposals through the HTTP API and checks the outcome both in the JSON
 * replies and directly in the database. A test seeds documents, scripts the fake model's answer,
 * runs the re-analysis as a task, and then reads, applies or discards the stored proposal. The
 * order matters: tags, audit entries and the scripted answer must be in place before reanalyze(),
 * because the differences between them and the document decide what gets proposed. Error paths are
 * covered too, such as an unreachable model, a missing file and bad request parameters.
 */
#include <filesystem>
#include <fstream>

#include "ai/ollama_client.hpp"
#include "reanalysis/proposal_store.hpp"
#include "reanalysis_fixture.hpp"

namespace ordvena::reanalysis::test {
namespace {

namespace fs = std::filesystem;

class Proposals : public ReanalysisFixture {
protected:
  // The model's reply is JSON carried as chat text, hence dump(). One call serves several
  // reanalyze() runs, so tests set it again only when the next document needs a different answer.
  void answer(const Json& a) { fake.set_chat_content(a.dump()); }
  // The status is not checked here; a missing proposal shows up only when the caller looks for its
  // fields.
  Json proposal(const std::string& id) { return server->get("/api/reanalysis/proposals/" + id).json(); }
  // A proposal row as an earlier re-analysis left it.
  void old_proposal(const std::string& doc_id) {
    // The "old-" prefix on the id lets a test tell this seeded row from one written by a new run.
    exec("INSERT INTO reanalysis_proposals (id, document_id, model, with_ocr, analysis, created_at) VALUES ('old-" +
         doc_id + "', '" + doc_id + "', 'alt:1b', 0, '{}', '2024-01-01 00:00:00.000000')");
  }
};

TEST_F(Proposals, NeverOverwriteTheDocumentAndKeepWhatTheUserDecided) {
  add({.id = "d"});
  tag("d", "strom", false);
  tag("d", "privat", true);                               // the user's own tag
  audit("d", "TAG_REMOVED", Json{{"tag", "alt"}});        // the user took this one away
  audit("d", "UPDATED", Json{{"issuer", {{"old", "SW"}, {"new", "Stadtwerke"}}}});
  Json a = model_answer();
  a["sender"] = "Stadtwerke Nord AG";
  a["amount"] = 150.5;
  // This list adds "energie", brings back the removed "alt" and leaves out the user's "privat".
  // The proposal is expected to drop "alt", keep "privat" and match "Strom" to the existing
  // "strom", giving energie, privat, strom.
  a["tags"] = Json::array({"Strom", "alt", "energie"});
  answer(a);

  Json task = reanalyze("d");
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump();
  // Only amount and tags count as changes. The new sender is not offered, because the audit log
  // shows that the user set the issuer.
  EXPECT_EQ(task["result"], Json({{"message", "Änderungsvorschlag erstellt."},
                                  {"status", "proposed"},
                                  {"changes", 2},
                                  {"ocr_note", nullptr}}));
  // The document itself is untouched.
  EXPECT_EQ(scalar("SELECT printf('%.2f', amount) FROM documents WHERE id = 'd'"), "119.00");
  EXPECT_EQ(scalar("SELECT issuer FROM documents WHERE id = 'd'"), "Stadtwerke");
  EXPECT_EQ(scalar("SELECT count(*) FROM document_tags WHERE document_id = 'd'"), "2");

  auto changes = changes_by_field(proposal("d"));
  ASSERT_EQ(changes.size(), 2u) << proposal("d").dump();
  // A proposal carries amounts as text with two decimals, while the document endpoints use
  // numbers, so 150.5 appears here as "150.50".
  EXPECT_EQ(changes["amount"], Json({{"field", "amount"}, {"label", "Betrag"}, {"old", "119.00"}, {"new", "150.50"},
                                     {"without_new_date", nullptr}}));
  // Json arrays compare in order, so these checks also pin the alphabetical sorting of the tags.
  EXPECT_EQ(changes["tags"]["old"], Json::array({"privat", "strom"}));
  EXPECT_EQ(changes["tags"]["new"], Json::array({"energie", "privat", "strom"}));
  EXPECT_EQ(server->get("/api/review/documents/d").json()["has_proposal"], true);
  EXPECT_EQ(server->get("/api/documents/d").json()["has_proposal"], true);

  // An edit made after the proposal wins: the amount is no longer offered, and asking for it is
  // skipped silently while the other chosen field is taken over.
  ASSERT_EQ(server->request("PATCH", "/api/documents/d", Json{{"amount", 120}}.dump(),
                            {{"content-type", "application/json"}})
                .status,
            200);
  // No new re-analysis ran after the edit, so reading a proposal has to take later changes to the
  // document into account.
  EXPECT_FALSE(changes_by_field(proposal("d")).count("amount"));
  auto r = server->post_json("/api/reanalysis/proposals/d/apply", Json{{"fields", {"amount", "tags"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["amount"], 120.0);
  EXPECT_EQ(r.json()["has_proposal"], false);
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM (SELECT t.name FROM tags t JOIN document_tags dt ON "
                   "dt.tag_id = t.id WHERE dt.document_id = 'd' ORDER BY t.name)"),
            "energie,privat,strom");
  EXPECT_EQ(scalar("SELECT count(*) FROM reanalysis_proposals"), "0");
  EXPECT_EQ(scalar("SELECT analysis_model FROM documents WHERE id = 'd'"), kModel);
  // The amount was requested but no longer open, so it appears neither as applied nor as rejected.
  EXPECT_EQ(Json::parse(scalar("SELECT details FROM audit_log WHERE action = 'REANALYZED'")),
            Json({{"applied", {"tags"}}, {"rejected", Json::array()}, {"model", kModel}}));
  EXPECT_EQ(vectors->calls().back(), "revectorize:d");
}

TEST_F(Proposals, OnlyATitleChangeLeavesNoProposalAndMarksTheModelChecked) {
  add({.id = "d"});
  tag("d", "strom", false);
  // With an older row present, the count of 0 further down proves that a run without findings also
  // clears the previous proposal.
  old_proposal("d");
  Json a = model_answer();
  // The title is the only difference from the stored document. On its own it does not justify a
  // proposal, though it can be applied when another field changes as well, as the partly applied
  // case below shows.
  a["title"] = "Strom März";
  answer(a);

  Json task = reanalyze("d");
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump();
  EXPECT_EQ(task["result"]["status"], "unchanged");
  EXPECT_EQ(task["result"]["message"], "Keine Änderungen gefunden.");
  EXPECT_EQ(scalar("SELECT count(*) FROM reanalysis_proposals"), "0");
  EXPECT_EQ(scalar("SELECT analysis_model FROM documents WHERE id = 'd'"), kModel);
  EXPECT_EQ(scalar("SELECT title FROM documents WHERE id = 'd'"), "Stromrechnung");
}

TEST_F(Proposals, ModelDownFailsTheTaskAndKeepsTheOlderProposal) {
  add({.id = "d"});
  old_proposal("d");
  // Nothing is expected to listen on this loopback port, so the model call ends as UNREACHABLE.
  server->change_settings([](config::Settings& s) { s.OLLAMA_BASE_URL = "http://127.0.0.1:9"; });

  Json task = reanalyze("d");
  EXPECT_EQ(task["status"], "FAILED");
  EXPECT_EQ(task["error"], "Die Re-Analyse ist fehlgeschlagen: " +
                               ai::user_message_for(ai::OllamaErrorKind::UNREACHABLE, std::string(kModel)) +
                               " Das Dokument wurde nicht verändert.");
  // Checking the id rather than a count shows that the earlier row itself survived the failed run.
  EXPECT_EQ(scalar("SELECT id FROM reanalysis_proposals"), "old-d");

  // A document without a file cannot get a new recognition.
  server->change_settings([this](config::Settings& s) { s.OLLAMA_BASE_URL = fake.base_url(); });
  // The second argument requests a new text recognition. The fake model is reachable again, so the
  // failure can only come from the document having no file.
  task = reanalyze("d", true);
  EXPECT_EQ(task["status"], "FAILED");
  EXPECT_EQ(task["error"], OCR_MISSING_FILE_MESSAGE);
}

TEST_F(Proposals, ARejectedDateGivesTheTaxYearTheCurrentDateImplies) {
  add({.id = "d", .date = "2023-05-02"});
  tag("d", "strom", false);
  Json a = model_answer();
  a["document_date"] = "2024-02-03";
  a["tax_relevant"] = true;
  answer(a);
  ASSERT_EQ(reanalyze("d")["status"], "SUCCEEDED");

  auto changes = changes_by_field(proposal("d"));
  ASSERT_TRUE(changes.count("tax_year")) << proposal("d").dump();
  EXPECT_EQ(changes["document_date"]["new"], "2024-02-03");
  EXPECT_EQ(changes["tax_year"]["new"], 2024);
  // The tax year follows the document date: 2024 if the new date is accepted, 2023 if the document
  // keeps 2023-05-02. The fallback is sent along so that both outcomes are known before applying.
  EXPECT_EQ(changes["tax_year"]["without_new_date"], Json({{"new", 2023}}));
  EXPECT_TRUE(changes["tax_relevant"]["without_new_date"].is_null());

  // Leaving document_date out of the list is what rejects it, and the tax year must then be stored
  // as 2023 instead of the proposed 2024.
  auto r = server->post_json("/api/reanalysis/proposals/d/apply", Json{{"fields", {"tax_relevant", "tax_year"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["tax_year"], 2023);
  EXPECT_EQ(r.json()["document_date"], "2023-05-02");
  EXPECT_EQ(r.json()["tax_relevant"], true);
  EXPECT_EQ(Json::parse(scalar("SELECT details FROM audit_log WHERE action = 'REANALYZED'"))["rejected"],
            Json::array({"document_date"}));
}

TEST_F(Proposals, APartlyAppliedProposalLetsOnlyOpenQuestionsDecideTheReviewStatus) {
  struct Case {
    std::string id;
    // Without a value the request body is an empty object, which applies the whole proposal; an
    // empty list would be refused instead.
    std::optional<std::vector<std::string>> fields;
    std::string review_status;
  };
  const std::vector<Case> cases = {
      {"whole", std::nullopt, "NEEDS_REVIEW"},      // the analysis itself asks for review
      {"part", std::vector<std::string>{"title"}, "OK"},  // the rejected amount has no question of its own
  };
  Json a = model_answer();
  a["title"] = "Neuer Titel";
  a["amount"] = 200.0;
  a["needs_review"] = true;
  a["review_questions"] = Json::array({"Ist der Betrag korrekt?"});
  answer(a);
  for (const auto& c : cases) {
    add({.id = c.id});
    tag(c.id, "strom", false);
    // The same question was answered already: it is not asked again.
    exec("INSERT INTO review_questions (id, document_id, question, is_answered, answer) VALUES ('q-" + c.id + "', '" +
         c.id + "', 'Ist der Betrag korrekt?', 1, 'Ja')");
    ASSERT_EQ(reanalyze(c.id)["status"], "SUCCEEDED");
    Json body = c.fields ? Json{{"fields", *c.fields}} : Json::object();
    auto r = server->post_json("/api/reanalysis/proposals/" + c.id + "/apply", body);
    ASSERT_EQ(r.status, 200) << c.id << ": " << r.body;
    EXPECT_EQ(r.json()["review_status"], c.review_status) << c.id;
    // Still only the seeded row: the model's identical question must not be added a second time,
    // whichever fields were applied.
    EXPECT_EQ(scalar("SELECT count(*) FROM review_questions WHERE document_id = '" + c.id + "'"), "1") << c.id;
  }
}

TEST_F(Proposals, AScopeMoveNeedsTheFileAndApplyAllCountsConflicts) {
  // The keyword occurs in the OCR text of "moved" and "missing", so both are offered this scope.
  exec("INSERT INTO filing_scopes (id, name, slug, keywords, is_default) VALUES ('auto', 'Auto', 'auto', '[\"Kfz\"]', 0)");
  const fs::path archive = server->settings().ARCHIVE_DIR;
  // The first folder below the archive is the scope's; a move to "auto" replaces only that part
  // and keeps year, month, type and file name.
  const fs::path old_file = archive / "privat" / "2024" / "03" / "RECHNUNG" / "kfz.pdf";
  fs::create_directories(old_file.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // re-analysis starts.
  std::ofstream(old_file) << "%PDF-1.4 Kfz";
  add({.id = "moved", .ocr_text = "Kfz Werkstatt Rechnung", .file_path = old_file.string()});
  add({.id = "missing", .ocr_text = "Kfz Werkstatt Rechnung"});
  add({.id = "a1"});
  add({.id = "a2"});
  Json a = model_answer();
  a["amount"] = 150.0;
  answer(a);
  for (const char* id : {"moved", "missing", "a1", "a2"}) ASSERT_EQ(reanalyze(id)["status"], "SUCCEEDED") << id;
  EXPECT_EQ(changes_by_field(proposal("moved"))["filing_scope_id"]["new"], Json({{"id", "auto"}, {"name", "Auto"}}));

  auto r = server->post_json("/api/reanalysis/proposals/moved/apply", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path new_file = archive / "auto" / "2024" / "03" / "RECHNUNG" / "kfz.pdf";
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(r.json()["filing_scope_id"], "auto");
  EXPECT_EQ(scalar("SELECT file_path FROM documents WHERE id = 'moved'"), new_file.string());

  r = server->post_json("/api/reanalysis/proposals/missing/apply", Json::object());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], MISSING_FILE_MESSAGE);
  // A conflict leaves everything as it was: the proposal stays and even the amount, which needs no
  // file, remains 119.00.
  EXPECT_EQ(scalar("SELECT count(*) FROM reanalysis_proposals WHERE document_id = 'missing'"), "1");
  EXPECT_EQ(scalar("SELECT printf('%.2f', amount) FROM documents WHERE id = 'missing'"), "119.00");

  r = server->post_json("/api/reanalysis/proposals/apply-all", Json::object());
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json()["kind"], "reanalysis_apply_all");
  Json task = wait_task(r.json()["id"]);
  EXPECT_EQ(task["status"], "SUCCEEDED") << task.dump();
  // Three proposals are left at this point, since "moved" was applied above: a1 and a2 succeed and
  // "missing" conflicts again. A conflict is counted without failing the task.
  EXPECT_EQ(task["result"], Json({{"applied", 2}, {"conflicts", 1}, {"errors", 0}}));
  EXPECT_EQ(task["progress_text"], "3 von 3 Vorschlägen bearbeitet …");
  // The three are "moved", a1 and a2.
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE amount = 150"), "3");
}

TEST_F(Proposals, ListFiltersCountsAndRequestErrors) {
  add({.id = "betrag"});
  add({.id = "tags"});
  tag("tags", "strom", false);
  Json a = model_answer();
  a["amount"] = 150.0;
  a["tags"] = Json::array();
  answer(a);
  ASSERT_EQ(reanalyze("betrag")["status"], "SUCCEEDED");  // the amount
  // This equals the stored amount again, so the second document differs only in its tags.
  a["amount"] = 119.0;
  answer(a);
  ASSERT_EQ(reanalyze("tags")["status"], "SUCCEEDED");  // the tags ("strom" goes)

  struct Case {
    std::string query;
    int status;
    // Null for the rejected queries, where the loop moves on before reading it.
    Json total;
  };
  for (const auto& c : std::vector<Case>{{"", 200, 2}, {"?field=amount", 200, 1}, {"?field=tags", 200, 1},
                                         {"?field=summary", 200, 0}, {"?field=bogus", 422, nullptr},
                                         {"?page=0", 422, nullptr}, {"?page_size=101", 422, nullptr}}) {
    auto r = server->get("/api/reanalysis/proposals" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status != 200) continue;
    EXPECT_EQ(r.json()["total"], c.total) << c.query;
    // The counts ignore the filter: even "?field=summary", with a total of 0, reports both fields.
    EXPECT_EQ(r.json()["field_counts"], Json({{"amount", 1}, {"tags", 1}})) << c.query;
  }
  EXPECT_EQ(server->get("/api/reanalysis/proposals?field=bogus").json()["detail"], "Unbekanntes Feld: bogus");
  const Json second_page = server->get("/api/reanalysis/proposals?page_size=1&page=2").json();
  ASSERT_EQ(second_page["items"].size(), 1u);
  EXPECT_EQ(second_page["items"][0]["document_id"], "betrag");  // newest first

  auto r = server->post_json("/api/reanalysis/proposals/betrag/apply", Json{{"fields", Json::array()}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"], "Keine Felder ausgewählt. Zum Ablehnen den Vorschlag verwerfen.");
  // One unknown name rejects the whole request, although "amount" is valid. A known field that is
  // no longer open is skipped instead.
  r = server->post_json("/api/reanalysis/proposals/betrag/apply", Json{{"fields", {"amount", "farbe"}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"], "Unbekanntes Feld: farbe");

  EXPECT_EQ(server->request("POST", "/api/reanalysis/proposals/betrag/discard").status, 204);
  // Discarding also records the model on the document, just as applying does.
  EXPECT_EQ(scalar("SELECT analysis_model FROM documents WHERE id = 'betrag'"), kModel);
  r = server->request("POST", "/api/reanalysis/proposals/betrag/discard");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], NO_PROPOSAL_MESSAGE);
  EXPECT_EQ(server->post_json("/api/reanalysis/proposals/betrag/apply", Json::object()).status, 404);

  // Only the "tags" proposal is left by now, so the filter matches exactly one row and the table
  // ends up empty.
  r = server->post_json("/api/reanalysis/proposals/discard-all", Json{{"field", "tags"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"discarded", 1}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM reanalysis_proposals"), "0");
}

}  // namespace
}  // namespace ordvena::reanalysis::test
