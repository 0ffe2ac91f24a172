#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>

#include "db/database.hpp"
#include "startup/application.hpp"
#include "search/fts_index.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"
#include "support/eventually.hpp"
#include "support/recording_vectors.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::documents {
namespace {

namespace fs = std::filesystem;

// What a document is unless a case says otherwise.
const test::DocumentRow kLetter{
    .title = "Dokument", .type = "SONSTIGES", .status = "ACTIVE", .original_filename = "Brief ä.pdf"};

class DocumentsApi : public ::testing::Test {
protected:
  // The clock can be replaced by a derived fixture. The hook hands the recording index to the
  // application, so vector calls end up in a list the tests can read.
  explicit DocumentsApi(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>())
      : server({}, std::move(clock), test::Queue::Paused,
               [this](startup::Application& app) { app.use_document_vectors(vectors); }) {}
  // Must stay declared before server. Members are built in declaration order, and the hook given
  // to server reads this pointer.
  std::shared_ptr<test::RecordingVectors> vectors = std::make_shared<test::RecordingVectors>();
  test::TestServer server;

  // Runs fn with a session on the application's own database and passes on its result. Callers
  // that write have to commit inside fn.
  template <class F>
  auto with_db(F fn) {
    return server.app().db().run(fn);
  }

  // Bypasses the API, so adding a row leaves no audit entry and later counts start from zero.
  void add(const test::DocumentRow& d) {
    with_db([&](db::Session& s) {
      test::insert_document(s, d, kLetter);
      s.commit();
    });
  }

  // Takes the body as raw text so a case can tell a missing key from an explicit null and send
  // values of the wrong type.
  test::TestResponse patch(const std::string& id, const std::string& body) {
    return server.request("PATCH", "/api/documents/" + id, body, {{"content-type", "application/json"}});
  }

  // Returns pairs of action and details, oldest first. COALESCE turns missing details into an
  // empty string, so each row gives two strings.
  std::vector<std::pair<std::string, std::string>> audit(const std::string& id) {
    return with_db([&](db::Session& s) {
      std::vector<std::pair<std::string, std::string>> out;
      auto q = s.statement("SELECT action, COALESCE(details, '') FROM audit_log WHERE document_id = ? ORDER BY id");
      q.bind(1, id);
      while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
      return out;
    });
  }
};

TEST_F(DocumentsApi, DetailHasEveryFieldInOrder) {
  add({.id = "a", .date = "2024-05-01", .amount = 12.5});
  auto r = server.get("/api/documents/a");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.json();
  std::vector<std::string> keys;
  // Collects the keys in the order the parsed object yields them, so comparing the vectors catches
  // a moved field as well as a missing or additional one.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "id", "original_filename", "file_type", "file_size_bytes", "document_type", "title", "document_date", "amount",
      "currency", "issuer", "recipient", "reference_number", "summary", "ocr_text", "ocr_confidence", "tax_relevant",
      "tax_year", "tax_category", "status", "review_status", "ai_confidence", "created_at", "updated_at", "scanned_at",
      "filing_scope_id", "filing_scope_name", "tags", "warranty_info", "review_questions", "split_batch_id",
      "split_part_index", "split_part_count", "split_source_filename", "source_pages", "can_undo_split",
      "split_undo_blocked_reason", "analysis_model", "has_proposal"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(body["amount"], 12.5);
  EXPECT_EQ(server.get("/api/documents/unknown").json()["detail"], "Dokument nicht gefunden");
}

TEST_F(DocumentsApi, PatchRecordsChangesAndAppliesRules) {
  add({.id = "a", .title = "Alt", .date = "2023-05-02", .amount = 10});
  // Repeating the stored values changes nothing and writes no audit entry.
  auto same = patch("a", R"({"title": " Alt ", "document_type": "SONSTIGES", "amount": "10.00"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_TRUE(audit("a").empty());

  // An empty amount clears the field and an unknown key is ignored. Setting tax_relevant with no
  // year stored takes the year from the document date, here 2023.
  auto r = patch("a", R"({"document_type": "RECHNUNG", "amount": "", "tax_relevant": true, "unknown": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["amount"], nullptr);
  EXPECT_EQ(r.json()["tax_year"], 2023);
  EXPECT_EQ(r.json()["document_type"], "RECHNUNG");
  auto entries = audit("a");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "UPDATED");
  // The details hold old and new values as text, with None, True and False spelled that way. The
  // derived tax_year is not listed, only the fields that were sent and changed.
  EXPECT_EQ(Json::parse(entries[0].second),
            Json::parse(R"({"document_type":{"old":"SONSTIGES","new":"RECHNUNG"},"amount":{"old":"10.00","new":"None"},)"
                        R"("tax_relevant":{"old":"False","new":"True"}})"));

  // An explicitly set year stays.
  ASSERT_EQ(patch("a", R"({"tax_year": 2021})").status, 200);
  // The new date would give 2020, but a year that is already stored is not derived again.
  EXPECT_EQ(patch("a", R"({"document_date": "2020-01-01"})").json()["tax_year"], 2021);
}

TEST_F(DocumentsApi, PatchValidation) {
  add({.id = "a"});
  auto r = patch("a", R"({"title": null})");
  ASSERT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("Feld 'title' darf nicht leer sein"), std::string::npos) << r.body;
  // Each body breaks one rule. An amount with three decimals is refused here, although
  // Money::parse rounds such input, and so is one with thirteen digits before the point.
  for (const std::string body : {R"({"title": "   "})", R"({"currency": "EURO"})", R"({"amount": "1.234"})",
                                 R"({"amount": "1234567890123"})", R"({"tax_year": 1989})", R"({"document_type": "FOO"})",
                                 R"({"tax_category": "Foo"})", R"({"tax_relevant": null})", R"({"document_date": "2024-02-30"})"}) {
    EXPECT_EQ(patch("a", body).status, 422) << body;
  }
  // A well-formed id that matches no scope is also a 422, but its detail is a plain message.
  auto scope = patch("a", R"({"filing_scope_id": "nope"})");
  EXPECT_EQ(scope.status, 422);
  EXPECT_EQ(scope.json()["detail"], "Ablagebereich nicht gefunden");
  // Currency is trimmed and put in upper case before it is stored, so " usd " passes while the
  // four letters of EURO don't.
  EXPECT_EQ(patch("a", R"({"currency": " usd "})").json()["currency"], "USD");
  EXPECT_EQ(patch("missing", R"({"title": "x"})").status, 404);
}

// A deleted document answers 404 to reads, edits and new tags, yet a repeated DELETE still gives
// 204. The second one adds no audit entry. An id that never existed gives 404 even for DELETE.
TEST_F(DocumentsApi, DeleteIsSoftAndIdempotent) {
  add({.id = "a"});
  EXPECT_EQ(server.request("DELETE", "/api/documents/a").status, 204);
  EXPECT_EQ(server.request("DELETE", "/api/documents/a").status, 204);
  EXPECT_EQ(audit("a").size(), 1u);
  EXPECT_EQ(server.get("/api/documents/a").status, 404);
  EXPECT_EQ(patch("a", R"({"title": "x"})").status, 404);
  EXPECT_EQ(server.post_json("/api/documents/a/tags", Json{{"name", "x"}}).status, 404);
  EXPECT_EQ(server.request("DELETE", "/api/documents/unknown").status, 404);
  // The search table is queried directly, since the 404 above says nothing about entries left in
  // it.
  const auto fts_rows = with_db([](db::Session& s) {
    auto q = s.statement("SELECT count(*) FROM documents_fts WHERE doc_id = 'a'");
    q.executeStep();
    return q.getColumn(0).getInt();
  });
  EXPECT_EQ(fts_rows, 0);
}

// Document e is deleted and must not appear in any list or total. Document b has no amount, and c
// and d share the same one, which exercises missing values and ties.
TEST_F(DocumentsApi, ListFiltersSortsAndPages) {
  add({.id = "a", .type = "RECHNUNG", .amount = 5});
  add({.id = "b", .type = "QUITTUNG"});
  add({.id = "c", .type = "QUITTUNG", .amount = 1});
  add({.id = "d", .type = "KONTOAUSZUG", .amount = 1});
  add({.id = "e", .type = "RECHNUNG", .status = "DELETED"});
  auto ids = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& i : r["items"]) out.push_back(i["id"].get<std::string>());
    return out;
  };
  auto r = server.get("/api/documents?sort_by=amount&sort_order=asc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ids(r.json()), (std::vector<std::string>{"c", "d", "a", "b"}));
  // Descending order is not the plain reverse of ascending: b without an amount stays last, and
  // the tied c and d keep their order.
  EXPECT_EQ(ids(server.get("/api/documents?sort_by=amount&sort_order=desc").json()),
            (std::vector<std::string>{"a", "c", "d", "b"}));
  // The filter takes several types separated by commas, in either case. Sorting by type puts both
  // QUITTUNG rows before the RECHNUNG.
  auto typed = server.get("/api/documents?document_type=RECHNUNG,quittung&sort_by=document_type&sort_order=asc").json();
  EXPECT_EQ(ids(typed), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(typed["total"], 3);
  auto bad = server.get("/api/documents?document_type=FOO");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "Unbekannter Dokumenttyp: FOO");
  // Page 2 with three per page skips c, d and a, leaving b. The total still counts all four
  // matches, not the rows on the page.
  auto page = server.get("/api/documents?sort_by=amount&sort_order=asc&page=2&page_size=3").json();
  EXPECT_EQ(ids(page), (std::vector<std::string>{"b"}));
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(server.get("/api/documents?page_size=101").status, 422);
  // A page beyond the integer range is refused instead of wrapping to a small number.
  EXPECT_EQ(server.get("/api/documents?page=2147483648").status, 422);
  // The largest accepted page. With more than one row per page its row offset no longer fits into
  // 32 bits, so the offset needs a wider type.
  EXPECT_EQ(server.get("/api/documents?page=2147483647").status, 200);
}

TEST_F(DocumentsApi, Tags) {
  add({.id = "a"});
  auto r = server.post_json("/api/documents/a/tags", Json{{"name", " Strom "}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json()["tags"].size(), 1u);
  EXPECT_EQ(r.json()["tags"][0]["name"], "strom");
  EXPECT_EQ(r.json()["tags"][0]["is_auto_generated"], false);
  // Names are trimmed and put in lower case before the lookup, so STROM is the tag already
  // assigned. The request succeeds but writes no second audit entry.
  EXPECT_EQ(server.post_json("/api/documents/a/tags", Json{{"name", "STROM"}}).status, 200);
  EXPECT_EQ(audit("a").size(), 1u);
  EXPECT_EQ(server.post_json("/api/documents/a/tags", Json{{"name", "  "}}).json()["detail"], "Tag-Name darf nicht leer sein");
  const auto tag_id = r.json()["tags"][0]["id"].get<std::int64_t>();
  EXPECT_EQ(server.get("/api/tags").json().size(), 1u);

  auto removed = server.request("DELETE", "/api/documents/a/tags/" + std::to_string(tag_id));
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json()["message"], "Tag 'strom' entfernt");
  // Removing a tag deletes just its link to the document. The tag itself remains, so a second
  // removal reports it as not assigned, while id 999 is not found at all.
  EXPECT_EQ(server.request("DELETE", "/api/documents/a/tags/" + std::to_string(tag_id)).json()["detail"],
            "Tag ist diesem Dokument nicht zugewiesen");
  EXPECT_EQ(server.request("DELETE", "/api/documents/a/tags/999").json()["detail"], "Tag nicht gefunden");
  EXPECT_EQ(server.get("/api/tags").json().size(), 1u);
  auto entries = audit("a");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"TAG_REMOVED", R"({"tag":"strom"})"}));
}

// The stored path decides what is served, and it must resolve to a place inside the archive.
// Otherwise the answer is a plain 404.
TEST_F(DocumentsApi, FileDownloadConfinedToArchive) {
  const fs::path archive = server.settings().ARCHIVE_DIR;
  fs::create_directories(archive / "2024");
  std::ofstream(archive / "2024" / "a.pdf") << "%PDF-1.4 test";
  const fs::path outside = server.dir().path() / "secret.pdf";
  std::ofstream(outside) << "secret";
  add({.id = "a", .file_path = (archive / "2024" / "a.pdf").string()});
  add({.id = "b", .file_path = outside.string()});
  // This path starts with the archive directory, but its two parent steps from 2024 lead out of
  // it. Comparing the unresolved text with the archive prefix would accept it.
  add({.id = "c", .file_path = (archive / "2024" / ".." / ".." / "secret.pdf").string()});
  auto r = server.get("/api/documents/a/file");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF-1.4 test");
  EXPECT_EQ(r.header("content-type"), "application/pdf");
  // rfind with position 0 looks only at the start, so the header has to begin with "inline"; a
  // file name may follow.
  EXPECT_EQ(r.header("content-disposition").rfind("inline", 0), 0u) << r.header("content-disposition");
  for (const std::string id : {"b", "c"}) {
    auto denied = server.get("/api/documents/" + id + "/file");
    EXPECT_EQ(denied.status, 404) << id;
    EXPECT_EQ(denied.json()["detail"], "Datei nicht gefunden");
  }
}

// A lower-case UUID can name a PNG in the thumbnail directory without any document row, as job
// does here. Other ids go through the document's stored thumbnail path.
TEST_F(DocumentsApi, ThumbnailsConfinedToThumbnailDir) {
  const fs::path thumbs = server.settings().THUMBNAIL_DIR;
  fs::create_directories(thumbs);
  const std::string job = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(thumbs / (job + ".png")) << "png-job";
  std::ofstream(thumbs / "doc.png") << "png-doc";
  add({.id = "a", .thumbnail = (thumbs / "doc.png").string()});
  add({.id = "b"});
  add({.id = "c", .status = "DELETED", .thumbnail = (thumbs / "doc.png").string()});
  auto r = server.get("/api/documents/" + job + "/thumbnail");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "png-job");
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(server.get("/api/documents/a/thumbnail").body, "png-doc");
  // In turn: no thumbnail stored, a deleted document whose image still exists, a UUID in upper
  // case, an unknown id, a UUID without a file, and an encoded slash that tries to leave the
  // directory.
  for (const std::string id : {"b", "c", "0F8FAD5B-D9CB-469F-A165-70867728950E", "not-a-uuid",
                               "00000000-0000-0000-0000-000000000000", "..%2Fsecret"}) {
    auto denied = server.get("/api/documents/" + id + "/thumbnail");
    EXPECT_EQ(denied.status, 404) << id;
  }
}

// The archive path is built from scope slug, year, month, type and file name. Changing the scope
// moves the file and must update the stored path with it, or the download would lose it.
TEST_F(DocumentsApi, ScopeChangeMovesTheFileAndClearingKeepsIt) {
  const fs::path archive = server.settings().ARCHIVE_DIR;
  const fs::path source = archive / "privat" / "2024" / "03" / "RECHNUNG" / "a.pdf";
  fs::create_directories(source.parent_path());
  std::ofstream(source) << "%PDF-1.4 move me";
  add({.id = "a", .type = "RECHNUNG", .date = "2024-03-05", .file_path = source.string()});
  with_db([](db::Session& s) {
    s.exec("INSERT INTO filing_scopes (id, name, slug) VALUES ('s-work', 'Arbeit', 'arbeit')");
    s.commit();
  });
  auto r = patch("a", R"({"filing_scope_id": "s-work"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["filing_scope_name"], "Arbeit");
  const auto stored = with_db([](db::Session& s) {
    auto q = s.statement("SELECT file_path FROM documents WHERE id = 'a'");
    q.executeStep();
    return q.getColumn(0).getString();
  });
  // The stored path is resolved, so the expected one starts from the canonical archive directory.
  // Otherwise a symbolic link in the temporary path would make equal locations differ.
  EXPECT_EQ(fs::path(stored), fs::weakly_canonical(archive) / "arbeit" / "2024" / "03" / "RECHNUNG" / "a.pdf");
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(server.get("/api/documents/a/file").body, "%PDF-1.4 move me");

  // An explicit null removes the scope from the document but moves nothing: the file stays in the
  // former scope's directory.
  auto cleared = patch("a", R"({"filing_scope_id": null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["filing_scope_id"], nullptr);
  EXPECT_TRUE(fs::exists(stored));
}

// Which call follows depends on what changed. A new title, amount or tag rebuilds the vectors, a
// scope change alone just updates the scope, and a refused edit or a new recipient causes none.
TEST_F(DocumentsApi, CommittedChangesReachTheVectorIndex) {
  add({.id = "a"});
  with_db([](db::Session& s) {
    s.exec("INSERT INTO filing_scopes (id, name, slug) VALUES ('s-work', 'Arbeit', 'arbeit')");
    s.commit();
  });
  ASSERT_EQ(patch("a", R"({"title": "Neu"})").status, 200);
  ASSERT_EQ(patch("a", R"({"filing_scope_id": "s-work"})").status, 200);
  EXPECT_EQ(patch("a", R"({"title": "   "})").status, 422) << "a refused edit changes nothing";
  ASSERT_EQ(patch("a", R"({"recipient": "Max Muster"})").status, 200) << "not in the vectors' metadata";
  // Amount and scope change together here, which must give one rebuild and no separate scope call.
  ASSERT_EQ(patch("a", R"({"amount": 12.5, "filing_scope_id": null})").status, 200) << "new vectors carry the scope";
  ASSERT_EQ(server.post_json("/api/documents/a/tags", Json{{"name", "Strom"}}).status, 200);
  ASSERT_EQ(server.request("DELETE", "/api/documents/a").status, 204);
  // The vector work of an edit follows its answer.
  const std::vector<std::string> expected{"revectorize:a", "scope:a", "revectorize:a", "revectorize:a", "remove:a"};
  // Waits for at least the expected number of calls, because they arrive after the responses. The
  // exact comparison below then checks order and reports surplus calls recorded by that time.
  EXPECT_TRUE(test::eventually([&] { return vectors->calls().size() >= expected.size(); }));
  EXPECT_EQ(vectors->calls(), expected);
}

// Fixes the current time, so that "this month" and the 30-day warranty window don't depend on the
// day the tests run.
class StatsApi : public DocumentsApi {
protected:
  // 2026-12-15 10:00 UTC.
  StatsApi() : DocumentsApi(std::make_shared<ManualClock>(ManualClock::WallTime{std::chrono::seconds{1797328800}})) {}
};

TEST_F(StatsApi, CountersUseTheConfiguredZone) {
  // 2026-11-30 23:30 UTC is already December 1st in Berlin; 22:30 UTC is not.
  add({.id = "in", .created_at = "2026-11-30 23:30:00.000000"});
  // In Berlin this is 23:30 on November 30th, so the row counts towards the total but not towards
  // December.
  add({.id = "out", .created_at = "2026-11-30 22:30:00.000000"});
  add({.id = "del", .status = "DELETED", .created_at = "2026-12-10 10:00:00"});
  // Both ends of the warranty window count: w1 ends today, and w2 ends on January 14th, exactly 30
  // days after December 15th. The deleted document meets the review, month and warranty conditions
  // but must not raise any counter.
  with_db([](db::Session& s) {
    s.exec("UPDATE documents SET review_status = 'NEEDS_REVIEW' WHERE id IN ('in', 'del')");
    s.exec("INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date) VALUES "
           "('w1', 'in', 'A', '2025-01-01', '2026-12-15'), ('w2', 'out', 'B', '2025-01-01', '2027-01-14'),"
           "('w3', 'del', 'C', '2025-01-01', '2026-12-20')");
    s.commit();
  });
  auto r = server.get("/api/stats");
  ASSERT_EQ(r.status, 200);
  // Compares the serialised text, which pins the order of the keys as well as the numbers.
  EXPECT_EQ(r.json().dump(),
            R"({"total_documents":2,"documents_this_month":1,"pending_reviews":1,"expiring_warranties_30d":2,"processing_jobs":0})");
}

}  // namespace
}  // namespace ordvena::documents
