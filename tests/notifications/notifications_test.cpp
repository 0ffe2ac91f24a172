/*
 * Checks the German notification texts, the rows that the notify helpers add, and the routes that
 * list, count and mark them. The text tests call plain functions; the others start a test server
 * and work on its database, writing through db().run and reading back by SQL or over HTTP. The
 * helpers leave the commit to their caller, so a test whose rows should be seen by a later session
 * or request has to commit inside its own lambda.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/ids.hpp"
#include "startup/application.hpp"
#include "notifications/notifications.hpp"
#include "support/app/test_server.hpp"

namespace ordvena::notifications {
namespace {

using test::TestServer;

// Begins with a space because it is appended directly to the first sentence of a review message.
const std::string kCheck = " Bitte prüfen Sie das Dokument unter „Zu prüfen“.";

// Zero open questions is a case of its own and speaks of uncertainty instead of "0 Rückfragen";
// one uses the singular, and from two on the number is written out.
TEST(NotificationTexts, ReviewMessageByNumberOfOpenQuestions) {
  EXPECT_EQ(review_needed_message(0), "Die KI war sich bei der Analyse unsicher." + kCheck);
  EXPECT_EQ(review_needed_message(1), "Die KI hat eine Rückfrage." + kCheck);
  EXPECT_EQ(review_needed_message(2), "Die KI hat 2 Rückfragen." + kCheck);
}

// The reason is trimmed first, and one that is then empty counts as missing, just like nullopt.
TEST(NotificationTexts, ProcessingFailureReason) {
  EXPECT_EQ(processing_failed_reason(std::nullopt), "Unbekannter Fehler");
  EXPECT_EQ(processing_failed_reason(std::string(" \n\t")), "Unbekannter Fehler");
  EXPECT_EQ(processing_failed_reason(std::string("  Datei beschädigt \n")), "Datei beschädigt");
  // In UTF-8 an ü takes two bytes, so this text tells characters from bytes. The limit is 500
  // characters including the ellipsis: of 800, 499 are kept and "…" is the 500th. A cut by bytes
  // would stop earlier and could split a letter.
  std::string long_error;
  for (int i = 0; i < 800; ++i) long_error += "ü";
  std::string expected;
  for (int i = 0; i < 499; ++i) expected += "ü";
  EXPECT_EQ(processing_failed_reason(long_error), expected + "…");
  // Exactly at the limit nothing is cut and no ellipsis is added.
  std::string exactly(500, 'e');
  EXPECT_EQ(processing_failed_reason(exactly), exactly);
}

// With two or more parts the number is named, and the flag makes no difference to the wording.
// With a single part the flag decides between a suspected stack and the plain request to split the
// recognised pages.
TEST(NotificationTexts, SplitMessageByPartsAndCertainty) {
  EXPECT_EQ(split_needed_message("scan.pdf", 3, false), "„scan.pdf“ enthält vermutlich 3 Dokumente – bitte prüfen.");
  EXPECT_EQ(split_needed_message("scan.pdf", 2, true), "„scan.pdf“ enthält vermutlich 2 Dokumente – bitte prüfen.");
  EXPECT_EQ(split_needed_message("scan.pdf", 1, true),
            "„scan.pdf“ enthält möglicherweise mehrere Dokumente – bitte prüfen.");
  EXPECT_EQ(split_needed_message("scan.pdf", 1, false), "Die Seiten von „scan.pdf“ sind erkannt – bitte aufteilen.");
}

// Each test gets its own server and database, which is why the tests can expect exact row counts
// and list sizes.
class NotificationTest : public ::testing::Test {
protected:
  db::Database& db() { return server_.app().db(); }

  // Commits, so the document is there for the later sessions that refer to its id. Apart from the
  // id the values are fixed, including the file hash.
  std::string insert_document() {
    return db().run([](db::Session& s) {
      auto id = db::new_uuid();
      auto q = s.statement(
          "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "file_hash) VALUES (?, 'a.pdf', 'a.pdf', '/x/a.pdf', 'pdf', 1, 'h')");
      q.bind(1, id);
      q.exec();
      s.commit();
      return id;
    });
  }
  // SQLite yields a column only after a step. COUNT(*) returns one row even for an empty table, so
  // the result of the step needs no check.
  long long count_rows() {
    return db().run([](db::Session& s) {
      auto q = s.statement("SELECT COUNT(*) FROM notifications");
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }

  TestServer server_;
};

TEST_F(NotificationTest, HelpersAddRowsWithTheirTextsAndNeverCommit) {
  auto doc = insert_document();
  // The notifications are returned as objects and stay readable after the session has ended, which
  // allows their texts to be checked although no row remains.
  std::vector<db::Notification> made = db().run([&](db::Session& s) {
    std::vector<db::Notification> out;
    out.push_back(notify_review_needed(s, doc, "Stromrechnung März", 2));
    out.push_back(notify_processing_failed(s, "scan.pdf", std::nullopt));
    out.push_back(notify_processing_failed(s, "b.pdf", std::string(" OCR fehlgeschlagen "), doc));
    out.push_back(notify_system(s, "Viele falsche PINs", "Die Anmeldung ist gesperrt."));
    out.push_back(notify_split_needed(s, "stapel.pdf", 1, true));
    out.push_back(notify_reanalysis_done(s, 4, 10, 1));
    return out;  // no commit: everything is rolled back
  });
  // Counted in a new session. A commit inside one of the helpers would leave rows behind and show
  // up here.
  EXPECT_EQ(count_rows(), 0);

  // Stops the test on a different size, since the lines below access the elements by index.
  ASSERT_EQ(made.size(), 6u);
  EXPECT_EQ(made[0].type, db::NotificationType::REVIEW_NEEDED);
  EXPECT_EQ(made[0].title, "Bitte prüfen: Stromrechnung März");
  EXPECT_EQ(made[0].message, "Die KI hat 2 Rückfragen." + kCheck);
  EXPECT_EQ(made[0].document_id, doc);
  EXPECT_FALSE(made[0].is_read);
  // The creation time is already filled in on the returned object, without a commit or a second
  // read.
  EXPECT_TRUE(made[0].created_at.has_value());

  // A processing failure has no type of its own and is stored as SYSTEM. The document is optional:
  // here none was given, while the next one carries its id and has its reason trimmed.
  EXPECT_EQ(made[1].type, db::NotificationType::SYSTEM);
  EXPECT_EQ(made[1].title, "Verarbeitung fehlgeschlagen: scan.pdf");
  EXPECT_EQ(made[1].message, "Die Datei „scan.pdf“ konnte nicht verarbeitet werden: Unbekannter Fehler");
  EXPECT_EQ(made[1].document_id, std::nullopt);
  EXPECT_EQ(made[2].message, "Die Datei „b.pdf“ konnte nicht verarbeitet werden: OCR fehlgeschlagen");
  EXPECT_EQ(made[2].document_id, doc);

  EXPECT_EQ(made[3].type, db::NotificationType::SYSTEM);
  EXPECT_EQ(made[3].title, "Viele falsche PINs");
  EXPECT_EQ(made[3].message, "Die Anmeldung ist gesperrt.");

  EXPECT_EQ(made[4].type, db::NotificationType::SPLIT_NEEDED);
  EXPECT_EQ(made[4].title, "Stapel aufteilen");
  EXPECT_EQ(made[4].message, "„stapel.pdf“ enthält möglicherweise mehrere Dokumente – bitte prüfen.");
  EXPECT_EQ(made[4].document_id, std::nullopt);

  EXPECT_EQ(made[5].type, db::NotificationType::REANALYSIS_DONE);
  EXPECT_EQ(made[5].title, "Neu-Analyse fertig");
  // The three numbers appear in the order of the arguments: 4 suggestions, 10 unchanged, 1 error.
  // Swapping two of them in a call would compile without complaint.
  EXPECT_EQ(made[5].message, "4 Vorschläge, 10 unverändert, 1 Fehler");
}

// Deleting the document must neither fail because of the notification nor take it along. The row
// stays, and its document_id becomes null.
TEST_F(NotificationTest, NotificationOutlivesItsDocument) {
  auto doc = insert_document();
  auto n = db().run([&](db::Session& s) {
    auto made = notify_review_needed(s, doc, "Vertrag");
    s.commit();
    return made;
  });
  // A session of its own, after the first commit, so the document is deleted while a stored
  // notification refers to it.
  db().run([&](db::Session& s) {
    auto q = s.statement("DELETE FROM documents WHERE id = ?");
    q.bind(1, doc);
    q.exec();
    s.commit();
  });
  auto list = server_.get("/api/notifications").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], n.id);
  EXPECT_EQ(list[0]["document_id"], nullptr);
}

TEST_F(NotificationTest, RoutesListCountAndMarkRead) {
  std::vector<std::string> ids = db().run([](db::Session& s) {
    std::vector<std::string> out;
    // The four rows are created right after one another in one transaction, so the order newest
    // first has to hold for times lying very close together. ids runs from oldest to newest, the
    // reverse of the list.
    for (int i = 0; i < 4; ++i) out.push_back(notify_system(s, "Titel " + std::to_string(i), "Text").id);
    s.commit();
    return out;
  });

  auto all = server_.get("/api/notifications").json();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["id"], ids[3]);  // newest first
  EXPECT_EQ(all[3]["id"], ids[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : all[0].items()) keys.push_back(k);
  // Vectors are compared in order, so this fixes the sequence of the JSON keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "message", "document_id", "is_read", "created_at"}));
  EXPECT_TRUE(all[0]["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(all[0]["type"], "SYSTEM");

  // The offset skips the newest entry, ids[3], and the limit then takes ids[2] and ids[1].
  auto page = server_.get("/api/notifications?limit=2&offset=1").json();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], ids[2]);
  EXPECT_EQ(page[1]["id"], ids[1]);

  EXPECT_EQ(server_.get("/api/notifications/count").json(), (Json{{"unread", 4}}));

  // The second round gets the same answer as the first, and the count afterwards is 3 and not 2,
  // so marking a notification twice does not count twice.
  for (int round = 0; round < 2; ++round) {  // marking again is harmless
    auto r = server_.request("POST", "/api/notifications/" + ids[1] + "/read");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  }
  EXPECT_EQ(server_.get("/api/notifications/count").json(), (Json{{"unread", 3}}));
  auto unread = server_.get("/api/notifications?unread_only=true").json();
  ASSERT_EQ(unread.size(), 3u);
  for (const auto& n : unread) EXPECT_NE(n["id"], ids[1]);
  // In the full list ids[1] is at index 2, because the order is 3, 2, 1, 0. Reading an entry
  // changes neither its place nor its presence there.
  EXPECT_EQ(server_.get("/api/notifications").json()[2]["is_read"], true);

  // An unknown id gives 404 with a plain text in detail, unlike the parameter errors in the next
  // test, where detail is a list.
  auto missing = server_.request("POST", "/api/notifications/gibt-es-nicht/read");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"detail", "Benachrichtigung nicht gefunden"}}));

  auto all_read = server_.request("POST", "/api/notifications/read-all");
  EXPECT_EQ(all_read.status, 200);
  EXPECT_EQ(all_read.json(), (Json{{"ok", true}}));
  EXPECT_EQ(server_.get("/api/notifications/count").json(), (Json{{"unread", 0}}));
  EXPECT_TRUE(server_.get("/api/notifications?unread_only=true").json().empty());
  EXPECT_EQ(count_rows(), 4);  // never deleted
}

TEST_F(NotificationTest, ListParametersAreValidated) {
  // 201 and 0 are the values just outside the permitted limit, and 200 is accepted at the end of
  // the test. Values out of range are refused with 422 instead of being adjusted silently.
  for (const char* bad : {"/api/notifications?limit=201", "/api/notifications?limit=0",
                          "/api/notifications?offset=-1", "/api/notifications?unread_only=vielleicht"}) {
    SCOPED_TRACE(bad);
    auto r = server_.get(bad);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(r.json()["detail"].is_array());
  }
  EXPECT_EQ(server_.get("/api/notifications?limit=200").status, 200);
}

}  // namespace
}  // namespace ordvena::notifications
