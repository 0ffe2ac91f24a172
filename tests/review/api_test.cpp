/*
 * Tests the review desk over HTTP: answering questions, moving documents between filing scopes,
 * listing and releasing them, and starting a single re-analysis. Documents and questions are
 * inserted directly into the database, then a route is called and its effects are read back from
 * the tables, the archive folder and the recorded vector calls. Most answer tests check the same
 * chain: the document column, the audit entry, the learned correction and the refresh of the
 * search data. A refused answer has to leave that chain untouched.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "db/database.hpp"
#include "startup/application.hpp"
#include "tasks/task_runner.hpp"
#include "review/routes.hpp"
#include "search/fts_index.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"
#include "support/recording_vectors.hpp"

namespace ordvena::review {
namespace {

namespace fs = std::filesystem;

// A document waiting at the review desk: what a document is unless a case says otherwise.
const test::DocumentRow kWaiting{.title = "Dokument",
                                 .type = "SONSTIGES",
                                 .ocr_text = "Text der Seite",
                                 .review_status = "NEEDS_REVIEW",
                                 .status = "ACTIVE"};

// A row for review_questions. A missing field means the answer belongs to no document column, and
// an empty type is stored as NULL.
struct Question {
  std::string id;
  std::string doc;
  std::optional<std::string> field{};
  std::optional<std::string> options{};
  int priority = 0;
  std::string type = "";
  bool answered = false;
};

class ReviewApi : public ::testing::Test {
protected:
  // Declared before the server because the callback hands it to the application while the server
  // is being constructed.
  std::shared_ptr<ordvena::test::RecordingVectors> recorded = std::make_shared<ordvena::test::RecordingVectors>();
  test::TestServer server{{}, std::make_shared<SystemClock>(), test::Queue::Paused, [this](startup::Application& app) {
                            app.use_document_vectors(recorded);
                          }};

  template <class F>
  auto with_db(F fn) {
    return server.app().db().run(fn);
  }
  std::string scalar(const std::string& sql) { return test::scalar(server.app().db(), sql); }
  void exec(const std::string& sql) { test::exec(server.app().db(), sql); }

  void add(const test::DocumentRow& d) {
    with_db([&](db::Session& s) {
      test::insert_document(s, d, kWaiting);
      s.commit();
    });
  }
  void ask(const Question& q) {
    with_db([&](db::Session& s) {
      auto st = s.statement(
          "INSERT INTO review_questions (id, document_id, question, question_type, field_affected, suggested_answers, "
          "priority, is_answered) VALUES (?, ?, 'Frage?', ?, ?, ?, ?, ?)");
      st.bind(1, q.id);
      st.bind(2, q.doc);
      // Binding an index without a value stores NULL, which differs from an empty string in the
      // table.
      if (q.type.empty()) st.bind(3);
      else st.bind(3, q.type);
      if (q.field) st.bind(4, *q.field);
      else st.bind(4);
      if (q.options) st.bind(5, *q.options);
      else st.bind(5);
      st.bind(6, q.priority);
      st.bind(7, q.answered ? 1 : 0);
      st.exec();
      s.commit();
    });
  }
  test::TestResponse answer(const std::string& question_id, const std::string& text) {
    return server.post_json("/api/review/questions/" + question_id + "/answer", Json{{"answer", text}});
  }
  std::string column(const std::string& doc_id, const std::string& col) {
    // A column name cannot be a bound parameter, so it is joined into the statement; callers pass
    // literals.
    return scalar("SELECT " + col + " FROM documents WHERE id = '" + doc_id + "'");
  }
  std::vector<std::pair<std::string, Json>> audit(const std::string& doc_id) {
    return with_db([&](db::Session& s) {
      std::vector<std::pair<std::string, Json>> out;
      // Ordered by id so that tests can take entries[0] as the first change and back() as the
      // latest. Entries without details come back as JSON null.
      auto q = s.statement("SELECT action, details FROM audit_log WHERE document_id = ? ORDER BY id");
      q.bind(1, doc_id);
      while (q.executeStep())
        out.emplace_back(q.getColumn(0).getString(),
                         q.getColumn(1).isNull() ? Json(nullptr) : Json::parse(q.getColumn(1).getString()));
      return out;
    });
  }
  int mapping_count() { return std::stoi(scalar("SELECT count(*) FROM correction_mappings")); }
  // Each recorded entry names the kind of update and the document, for example "revectorize:d"
  // after a changed value and "scope:d" after a move.
  std::vector<std::string> vectors() { return recorded->calls(); }
};

// ---- answers ----

TEST_F(ReviewApi, BlankAnswerAndUnknownTargets) {
  add({.id = "d"});
  ask({.id = "q", .doc = "d", .field = "amount"});
  // Blanks alone count as no answer, and the question stays open.
  auto r = answer("q", "  ");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), Json({{"detail", "Antwort darf nicht leer sein"}}));
  EXPECT_EQ(scalar("SELECT is_answered FROM review_questions WHERE id = 'q'"), "0");

  r = answer("nope", "1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Frage nicht gefunden");

  // The question itself exists here, but a deleted document is treated as if it were not there.
  add({.id = "gone", .status = "DELETED"});
  ask({.id = "q2", .doc = "gone", .field = "amount"});
  r = answer("q2", "1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Dokument nicht gefunden");

  // A missing key is a malformed request and gives 422, whereas a blank value above gives 400.
  EXPECT_EQ(server.request("POST", "/api/review/questions/q/answer", "{}", {{"content-type", "application/json"}}).status,
            422);
}

TEST_F(ReviewApi, AmountAnswers) {
  add({.id = "d"});
  ask({.id = "q", .doc = "d", .field = "amount"});
  // Already answered, so "q" is the last open question and its answer reports all_answered as
  // true.
  ask({.id = "other", .doc = "d", .answered = true});

  auto bad = answer("q", "zwölf Euro");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "„zwölf Euro“ ist kein gültiger Betrag (Beispiel: 1.234,56).");
  bad = answer("q", "12345678901,00");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "„12345678901,00“ ist kein gültiger Betrag.");
  EXPECT_EQ(scalar("SELECT is_answered FROM review_questions WHERE id = 'q'"), "0");
  // Both refusals must come before any write: the question is still open and no audit entry
  // exists.
  EXPECT_TRUE(audit("d").empty());

  auto ok = answer("q", " 12,50 € ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), Json({{"ok", true}, {"all_answered", true}}));
  // The column is a number and drops the trailing zero, while the audit entry below keeps two
  // decimals as text. The previous empty amount appears there as "None".
  EXPECT_EQ(column("d", "amount"), "12.5");
  // Joins three columns into one value for a single comparison: the answer is stored without its
  // outer blanks, marked as answered and given a time.
  EXPECT_EQ(scalar("SELECT answer || '|' || is_answered || '|' || (answered_at IS NOT NULL) FROM review_questions "
                   "WHERE id = 'q'"),
            "12,50 €|1|1");
  auto entries = audit("d");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "UPDATED");
  EXPECT_EQ(entries[0].second, Json::parse(R"({"amount": {"old": "None", "new": "12.50"}})"));
  // Exactly one refresh is recorded, so the two refused answers before it triggered none.
  EXPECT_EQ(vectors(), std::vector<std::string>{"revectorize:d"});
  // Answering never releases the document by itself.
  EXPECT_EQ(column("d", "review_status"), "NEEDS_REVIEW");
}

TEST_F(ReviewApi, DocumentTypeDateAndUnknownFields) {
  add({.id = "d"});
  ask({.id = "type", .doc = "d", .field = "document_type", .priority = 10, .type = "analysis_failed"});
  ask({.id = "date", .doc = "d", .field = "document_date", .priority = 7, .type = "extraction"});
  ask({.id = "free", .doc = "d"});
  ask({.id = "odd", .doc = "d", .field = "farbe"});

  EXPECT_EQ(answer("type", "Brief").json()["detail"], "„Brief“ ist kein bekannter Dokumenttyp.");
  EXPECT_EQ(answer("type", "arztrechnung").status, 200);
  EXPECT_EQ(column("d", "document_type"), "ARZTRECHNUNG");
  // An answered question can be answered again. The new value replaces both the column and the
  // stored answer, and the change is audited separately.
  auto r = answer("type", "Handwerkerrechnung");
  EXPECT_EQ(r.status, 200);
  // "date", "free" and "odd" are still open at this point.
  EXPECT_EQ(r.json()["all_answered"], false);
  EXPECT_EQ(column("d", "document_type"), "HANDWERKER_RECHNUNG");
  EXPECT_EQ(scalar("SELECT answer FROM review_questions WHERE id = 'type'"), "Handwerkerrechnung");

  // The form is right but there is no 32nd day, so the calendar is checked too. A valid date is
  // stored in year-month-day order.
  EXPECT_EQ(answer("date", "32.01.2024").json()["detail"], "„32.01.2024“ ist kein gültiges Datum (Beispiel: 15.01.2024).");
  EXPECT_EQ(answer("date", "15.01.2024").status, 200);
  EXPECT_EQ(column("d", "document_date"), "2024-01-15");

  // A question without a field only stores its text. The same goes for "odd", whose field name is
  // not known; as the last open question it completes the set.
  EXPECT_EQ(answer("free", "Das ist ein Brief vom Amt").status, 200);
  EXPECT_EQ(answer("odd", "blau").json()["all_answered"], true);

  auto entries = audit("d");
  // Two changes of the type and one of the date.
  ASSERT_EQ(entries.size(), 3u);  // the free text and the unknown field change nothing
  EXPECT_EQ(entries[0].second, Json::parse(R"({"document_type": {"old": "SONSTIGES", "new": "ARZTRECHNUNG"}})"));
  EXPECT_EQ(entries[2].second, Json::parse(R"({"document_date": {"old": "None", "new": "2024-01-15"}})"));
}

TEST_F(ReviewApi, TaxConfirmationDerivesTheYear) {
  add({.id = "d", .date = "2023-11-30"});
  // Sets the flag without a tax year, so the year found below can only come from the answer.
  exec("UPDATE documents SET tax_relevant = 1 WHERE id = 'd'");
  ask({.id = "q", .doc = "d", .field = "tax_relevant", .options = "Ja|Nein", .priority = 8, .type = "confirmation"});
  auto bad = answer("q", "vielleicht");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "Bitte mit „Ja“ oder „Nein“ antworten.");

  EXPECT_EQ(answer("q", "Ja").status, 200);
  EXPECT_EQ(column("d", "tax_relevant"), "1");
  // Taken from the document date in 2023. The year is filled in even though the flag itself did
  // not change.
  EXPECT_EQ(column("d", "tax_year"), "2023");
  EXPECT_TRUE(audit("d").empty());  // stayed tax relevant: no change recorded

  EXPECT_EQ(answer("q", "nein").status, 200);
  EXPECT_EQ(column("d", "tax_relevant"), "0");
  // The audit writes the flag as "True" and "False", while the column holds 1 and 0.
  EXPECT_EQ(audit("d").back().second, Json::parse(R"({"tax_relevant": {"old": "True", "new": "False"}})"));
}

TEST_F(ReviewApi, TextAnswersLearnOnlyFromRealChanges) {
  add({.id = "d", .title = "Rechnung", .issuer = "Stadtwerke"});
  ask({.id = "title", .doc = "d", .field = "title"});
  ask({.id = "issuer", .doc = "d", .field = "issuer"});
  ask({.id = "ref", .doc = "d", .field = "reference_number"});

  // Repeating the stored title closes the question but counts as no change: no audit entry, no
  // learned correction and no refresh of the vectors.
  EXPECT_EQ(answer("title", "Rechnung").status, 200);
  EXPECT_TRUE(audit("d").empty());
  EXPECT_EQ(mapping_count(), 0);
  EXPECT_TRUE(vectors().empty());

  // 201 characters are one over the limit.
  EXPECT_EQ(answer("ref", std::string(201, '7')).json()["detail"], "Die Antwort ist zu lang (höchstens 200 Zeichen).");
  EXPECT_EQ(answer("ref", "KD-4711").status, 200);  // no value before: nothing to learn
  EXPECT_EQ(mapping_count(), 0);

  EXPECT_EQ(answer("issuer", "Stadtwerke München").status, 200);
  EXPECT_EQ(column("d", "issuer"), "Stadtwerke München");
  // A correction is learned because an existing value was replaced by another one. This is its
  // first occurrence, hence the count of 1.
  EXPECT_EQ(scalar("SELECT field || '|' || original_value || '|' || corrected_value || '|' || occurrence_count FROM "
                   "correction_mappings"),
            "issuer|Stadtwerke|Stadtwerke München|1");
  // The full-text entry follows the new issuer.
  EXPECT_EQ(scalar("SELECT doc_id FROM documents_fts WHERE documents_fts MATCH 'issuer:münchen'"), "d");
  EXPECT_EQ(audit("d").back().second,
            Json::parse(R"({"issuer": {"old": "Stadtwerke", "new": "Stadtwerke München"}})"));
}

// ---- filing scopes ----

class ReviewScopes : public ReviewApi {
protected:
  // The root below which each filing scope has a folder named after its slug.
  fs::path archive() const { return server.settings().ARCHIVE_DIR; }
  // A document in the default scope "Privat" with its file in the scope's folder.
  void add_filed(const std::string& id) {
    // The layout is scope, year, month and document type. A move replaces only the first part.
    const fs::path file = archive() / "privat" / "2024" / "05" / "SONSTIGES" / (id + ".pdf");
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // route touches it.
    std::ofstream(file) << "%PDF-1.4 " << id;
    add({.id = id, .scope = "privat", .file_path = file.string()});
    // The first option proposes a scope that does not exist yet; a plain "ja" accepts that
    // proposal.
    ask({.id = "q-" + id, .doc = id, .field = "filing_scope", .options = "NEU: Auto|Privat", .priority = 8,
         .type = "classification"});
  }
};

TEST_F(ReviewScopes, YesCreatesTheProposedScopeAndMovesTheFile) {
  add_filed("d");
  auto r = answer("q-d", "ja");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string auto_id = scalar("SELECT id FROM filing_scopes WHERE name = 'Auto'");
  ASSERT_NE(auto_id, "<none>");
  EXPECT_EQ(scalar("SELECT slug FROM filing_scopes WHERE id = '" + auto_id + "'"), "auto");
  EXPECT_EQ(column("d", "filing_scope_id"), auto_id);
  const fs::path moved = archive() / "auto" / "2024" / "05" / "SONSTIGES" / "d.pdf";
  EXPECT_EQ(column("d", "file_path"), moved.string());
  EXPECT_TRUE(fs::exists(moved));
  // The folders left empty by the move are removed as well, not just the file.
  EXPECT_FALSE(fs::exists(archive() / "privat" / "2024"));
  // Corrections are learned by scope name, while the audit entry further down records the ids.
  EXPECT_EQ(scalar("SELECT field || '|' || original_value || '|' || corrected_value FROM correction_mappings"),
            "filing_scope|Privat|Auto");
  const std::string privat_id = scalar("SELECT id FROM filing_scopes WHERE slug = 'privat'");
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ(audit("d").back().second, (Json{{"filing_scope_id", {{"old", privat_id}, {"new", auto_id}}}}));
  // The move updates the scope in the vector store and does not ask for the document to be
  // vectorised again.
  EXPECT_EQ(vectors(), std::vector<std::string>{"scope:d"});
}

TEST_F(ReviewScopes, ExistingScopeOfOtherCaseIsUsedAndNoKeepsTheScope) {
  // Differs from the proposed "Auto" only in case. The count of 2 below, this one and "privat",
  // shows that no second scope was created.
  exec("INSERT INTO filing_scopes (id, name, slug) VALUES ('s-auto', 'AUTO', 'auto')");
  add_filed("d");
  add_filed("e");
  EXPECT_EQ(answer("q-d", "Ja").status, 200);
  EXPECT_EQ(column("d", "filing_scope_id"), "s-auto");
  EXPECT_EQ(scalar("SELECT count(*) FROM filing_scopes"), "2");

  // Declining is a complete answer: the question is closed, the scope stays, and there is nothing
  // to audit.
  EXPECT_EQ(answer("q-e", "nein").status, 200);
  EXPECT_EQ(column("e", "filing_scope_id"), scalar("SELECT id FROM filing_scopes WHERE slug = 'privat'"));
  EXPECT_EQ(scalar("SELECT is_answered FROM review_questions WHERE id = 'q-e'"), "1");
  EXPECT_TRUE(audit("e").empty());
}

TEST_F(ReviewScopes, FailedRelocationKeepsNothing) {
  add_filed("d");
  // A plain file where the new scope's folder would go makes the copy fail.
  std::ofstream(archive() / "auto") << "im Weg";
  // The failure comes after a new scope is called for, so everything has to be undone together:
  // the scope, the answer, the correction and the audit entry. The stored path must still lead to
  // an existing file.
  auto r = answer("q-d", "ja");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"],
            "Die Dokumentdateien konnten nicht in den neuen Ablagebereich verschoben werden. Es wurde nichts geändert.");
  EXPECT_EQ(scalar("SELECT count(*) FROM filing_scopes"), "1");
  EXPECT_EQ(scalar("SELECT is_answered FROM review_questions WHERE id = 'q-d'"), "0");
  EXPECT_EQ(mapping_count(), 0);
  EXPECT_TRUE(audit("d").empty());
  EXPECT_TRUE(fs::exists(column("d", "file_path")));
  EXPECT_TRUE(vectors().empty());
}

TEST_F(ReviewScopes, NamedAndInvalidScopes) {
  add_filed("d");
  struct Case {
    const char* answer;
    const char* detail;
  };
  // The prefix works in any case but needs a name after it. Without the prefix the name must
  // belong to an existing scope, so a typing error does not create one.
  const Case cases[] = {
      {"NEU:", "Bitte einen Namen für den neuen Ablagebereich angeben."},
      {"neu:   ", "Bitte einen Namen für den neuen Ablagebereich angeben."},
      {"Garten", "Ablagebereich „Garten“ existiert nicht."},
  };
  for (const auto& c : cases) {
    auto r = answer("q-d", c.answer);
    EXPECT_EQ(r.status, 422) << c.answer;
    EXPECT_EQ(r.json()["detail"], c.detail) << c.answer;
  }
  auto r = answer("q-d", "NEU: " + std::string(201, 'x'));
  EXPECT_EQ(r.json()["detail"], "Der Name ist zu lang (höchstens 200 Zeichen).");
  EXPECT_EQ(scalar("SELECT count(*) FROM filing_scopes"), "1");

  // The current scope changes nothing; a new name given directly is created.
  EXPECT_EQ(answer("q-d", "privat").status, 200);
  EXPECT_TRUE(audit("d").empty());
  EXPECT_EQ(answer("q-d", "neu: Ärzte & Apotheke").status, 200);
  // For the folder name the umlaut is written as "ae", and the ampersand with its blanks shrinks
  // to one hyphen. The answer keeps the text as it was typed.
  EXPECT_EQ(scalar("SELECT slug FROM filing_scopes WHERE name = 'Ärzte & Apotheke'"), "aerzte-apotheke");
  EXPECT_EQ(scalar("SELECT answer FROM review_questions WHERE id = 'q-d'"), "neu: Ärzte & Apotheke");
}

// ---- lists, detail, release, stats ----

TEST_F(ReviewApi, PendingListAndDetail) {
  add({.id = "old", .created_at = "2024-01-01 10:00:00.000000", .thumbnail = "/t/old.png"});
  add({.id = "new", .title = "Neu", .created_at = "2024-03-01 10:00:00.000000"});
  add({.id = "ok", .review_status = "OK"});
  add({.id = "gone", .status = "DELETED"});
  ask({.id = "q1", .doc = "old", .priority = 1});
  ask({.id = "q2", .doc = "old", .priority = 8, .answered = true});

  auto list = server.get("/api/review/pending").json();
  // "ok" is already released and "gone" is deleted, so two documents remain, the newest first.
  EXPECT_EQ(list["total"], 2);
  ASSERT_EQ(list["documents"].size(), 2u);
  EXPECT_EQ(list["documents"][0]["id"], "new");
  const Json& first = list["documents"][1];
  // Compares the names together with their order, which fails if a key is added, lost or moved.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "document_type", "has_thumbnail", "file_type", "ai_confidence",
                                            "created_at", "open_questions", "total_questions"}));
  EXPECT_EQ(first["has_thumbnail"], true);
  EXPECT_EQ(first["open_questions"], 1);
  // The total includes the answered question, the open count does not.
  EXPECT_EQ(first["total_questions"], 2);
  EXPECT_EQ(first["created_at"], "2024-01-01T10:00:00+00:00");

  // 2500 characters exceed what the detail view returns; the text is cut to the first 2000.
  exec("UPDATE documents SET ocr_text = '" + std::string(2500, 'a') + "', amount = 12.5 WHERE id = 'old'");
  auto detail = server.get("/api/review/documents/old");
  ASSERT_EQ(detail.status, 200) << detail.body;
  const Json d = detail.json();
  EXPECT_EQ(d["ocr_text"].get<std::string>().size(), 2000u);
  ASSERT_EQ(d["questions"].size(), 2u);
  EXPECT_EQ(d["questions"][0]["id"], "q2");  // highest priority first
  EXPECT_EQ(d["has_proposal"], false);
  // Fields without a value are present as null instead of being left out. The currency was not set
  // here and comes from its default.
  EXPECT_EQ(d["confident_fields"],
            Json::parse(R"({"title": "Dokument", "document_type": "SONSTIGES", "document_date": null, "amount": 12.5,
                            "currency": "EUR", "issuer": null, "filing_scope": null})"));
  EXPECT_EQ(server.get("/api/review/documents/gone").json()["detail"], "Dokument nicht gefunden");
  EXPECT_EQ(server.get("/api/review/documents/nope").status, 404);

  add({.id = "with-proposal", .scope = "privat"});
  // A stored re-analysis that would change the document type.
  exec("INSERT INTO reanalysis_proposals (id, document_id, model, analysis, created_at) VALUES ('p', 'with-proposal', "
       "'m', '{\"document_type\": \"RECHNUNG\"}', '2024-01-01 00:00:00.000000')");
  const Json p = server.get("/api/review/documents/with-proposal").json();
  EXPECT_EQ(p["has_proposal"], true);
  // The display name of the scope is returned, not its id or slug.
  EXPECT_EQ(p["confident_fields"]["filing_scope"], "Privat");
}

TEST_F(ReviewApi, ApproveAndAcceptReleaseTheDocument) {
  add({.id = "d"});
  add({.id = "e"});
  add({.id = "gone", .status = "DELETED"});
  ask({.id = "q1", .doc = "d"});
  ask({.id = "q2", .doc = "d"});
  ask({.id = "q3", .doc = "d", .answered = true});

  // Open questions do not prevent the release. Their number, 2 of the 3 here, is kept in the audit
  // entry.
  auto r = server.post_json("/api/review/documents/d/approve", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", true}, {"review_status", "REVIEWED"}}));
  EXPECT_EQ(column("d", "review_status"), "REVIEWED");
  EXPECT_EQ(audit("d").back(), (std::pair<std::string, Json>{"REVIEWED", {{"action", "approve"}, {"open_questions", 2}}}));

  // Leads to the same release without a request body; the audit entry tells the two actions apart.
  EXPECT_EQ(server.request("POST", "/api/review/documents/e/accept").status, 200);
  EXPECT_EQ(audit("e").back().second, (Json{{"action", "accept"}, {"open_questions", 0}}));

  EXPECT_EQ(server.request("POST", "/api/review/documents/gone/accept").json()["detail"], "Dokument nicht gefunden");
}

TEST_F(ReviewApi, StatsIgnoreDeletedDocumentsAndCountProposedBatches) {
  add({.id = "a"});
  add({.id = "b", .review_status = "REVIEWED"});
  add({.id = "gone", .status = "DELETED"});
  // Only "a1" counts as open, because "b2" belongs to a document that is already reviewed.
  // Answered questions count for reviewed documents too, so "a2" and "b1" give 2, while both
  // questions of the deleted document are left out.
  ask({.id = "a1", .doc = "a"});
  ask({.id = "a2", .doc = "a", .answered = true});
  ask({.id = "b1", .doc = "b", .answered = true});
  ask({.id = "b2", .doc = "b"});
  ask({.id = "g1", .doc = "gone"});
  ask({.id = "g2", .doc = "gone", .answered = true});
  for (const char* status : {"PROPOSED", "PROPOSED", "DONE", "DETECTING"}) {
    // Only the two batches in status PROPOSED are counted; the finished one and the one still
    // being detected are not.
    exec(std::string("INSERT INTO split_batches (id, origin, status, job_source, original_filename, file_path, "
                     "file_hash) VALUES (lower(hex(randomblob(16))), 'AUTO', '") + status +
         "', 'UPLOAD', 'x.pdf', '/x.pdf', 'h')");
  }
  EXPECT_EQ(server.get("/api/review/stats").json(),
            Json({{"open_documents", 1}, {"open_questions", 1}, {"answered_questions", 2}, {"split_batches", 2}}));
}

// ---- re-analysis ----

TEST_F(ReviewApi, ReanalysisStartsOneTaskPerDocumentAndAtMostThree) {
  add({.id = "d"});
  add({.id = "blank", .ocr_text = "  \n "});
  add({.id = "gone", .status = "DELETED"});

  EXPECT_EQ(server.request("POST", "/api/review/documents/gone/reanalyze").status, 404);
  // Blanks and line breaks count as no text, so there would be nothing to analyse.
  auto r = server.request("POST", "/api/review/documents/blank/reanalyze");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Kein OCR-Text vorhanden, Re-Analyse nicht möglich.");
  // A new OCR pass needs no stored text.
  r = server.post_json("/api/review/documents/blank/reanalyze", Json{{"with_ocr", true}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json()["kind"], "reanalyze");
  EXPECT_EQ(r.json()["key"], "blank");
  // The document's file is not there, so nothing can be recognised anew.
  const std::string task_id = r.json()["id"];
  // The request was accepted with 202, and the missing file shows only once the task runs. Waiting
  // for its end is needed before the status can be read.
  boost::asio::co_spawn(server.app().ioc(), tasks::wait_task_done(server.app().tasks(), task_id),
                        boost::asio::use_future)
      .get();
  auto task = server.get("/api/tasks/" + task_id).json();
  EXPECT_EQ(task["status"], "FAILED");
  EXPECT_EQ(task["error"], "Die Datei des Dokuments fehlt im Archiv, der Text kann nicht neu erkannt werden.");
  EXPECT_TRUE(task["result"].is_null());

  // Tasks still running elsewhere, as the task table shows them.
  for (const char* key : {"d", "x", "y"}) {
    exec(std::string("INSERT INTO background_tasks (id, kind, key, status, created_at) VALUES ('t-") + key +
         "', 'reanalyze', '" + key + "', 'RUNNING', '2024-01-01 00:00:00.000000')");
  }
  // Three tasks are running, so the limit is reached as well. The conflict on the same document
  // takes precedence and names the task already at work.
  r = server.request("POST", "/api/review/documents/d/reanalyze");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "Für dieses Dokument läuft bereits eine Re-Analyse.");
  EXPECT_EQ(r.json()["task"]["id"], "t-d");

  // Renaming the key frees "d" but keeps three tasks running, so now the limit alone refuses the
  // request.
  exec("UPDATE background_tasks SET key = 'z' WHERE id = 't-d'");
  r = server.request("POST", "/api/review/documents/d/reanalyze");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json(), Json({{"detail", "Es laufen bereits mehrere Re-Analysen. Bitte warten, bis sie fertig sind."}}));
}

}  // namespace
}  // namespace ordvena::review
