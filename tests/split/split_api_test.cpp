// The split editor over HTTP and the batches through the queue: confirm, keep, discard, retry, undo,
// the split of an archived document, and the batch fields of the documents API.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "startup/application.hpp"
#include "ai/llm_service.hpp"
#include "archive/relocation.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "http/app.hpp"
#include "queue/worker.hpp"
#include "split/batches.hpp"
#include "split/pdf_pages.hpp"
#include "split/split_fixture.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ordvena::test::FakeReply;
using ordvena::test::Queue;
using ordvena::test::TestServer;
using test::seed_proposed_batch;
using test::SeededBatch;

// The same name goes into the fake's model list and into OLLAMA_MODEL, so the configured model is
// one the fake offers. Change it here and both sides follow.
constexpr const char* kModel = "qwen2.5:7b";
// Expected detail for a request that carries an outdated version. The tests compare the whole
// string, so any change of wording on the server has to be made here too.
constexpr const char* kConflict = "Der Stapel wurde inzwischen geändert. Bitte neu laden.";
// Expected both as the detail of the refused undo and as the blocked reason on the batch and on
// the document, so all three places have to share one wording.
constexpr const char* kEdited =
    "Ein Teil wurde inzwischen bearbeitet – die Aufteilung kann nicht mehr rückgängig gemacht werden.";

// Each test gets its own fake model server, application and database, so counts over whole tables
// need no filter. The queue starts paused: a test can look at jobs in PENDING after a request and
// decides itself when they run, by calling drain_queue.
class SplitApi : public ::testing::Test {
 protected:
  // The fake gets its model list and its chat answer before the application is built, so the
  // application finds both in place from its first request on. The answer is the same for every
  // chat call, hence all parts are analysed alike.
  SplitApi() {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    fake.set_models({kModel});
    fake.set_chat_content(test::letter_answer("Schreiben der Musterfirma").dump());
    // The settings callback reads fake.base_url(), so the fake has to exist by then; as an earlier
    // member it does.
    server = std::make_unique<TestServer>(
        [this](config::Settings& s) {
          s.OLLAMA_BASE_URL = fake.base_url();
          s.OLLAMA_MODEL = kModel;
          s.OLLAMA_MAX_RETRIES = 1;
        },
        std::make_shared<SystemClock>(), Queue::Paused);
  }

  startup::Application& app() { return server->app(); }
  const config::Settings& settings() { return server->settings(); }

  // Creates a batch directly in the database, without a detection run. It starts as PROPOSED at
  // version 1, which is why the first confirm or action of a test sends 1. The cuts are only the
  // proposal: a confirm may choose other parts. For MANUAL batches document_id names the document
  // being split.
  SeededBatch seed(int pages, const std::string& name = "Scan.pdf", const std::vector<int>& cuts = {},
                   const std::vector<int>& blank = {}, const std::string& origin = "AUTO",
                   const std::optional<std::string>& document_id = std::nullopt) {
    return app().db().run([&](db::Session& s) {
      return seed_proposed_batch(s, settings(), pages, name, cuts, blank, origin, document_id);
    });
  }

  // Runs the worker round by round until no job is waiting.
  void drain_queue() {
    // The bound turns a job that keeps coming back into a test failure instead of an endless loop.
    for (int round = 0; round < 200; ++round) {
      // The coroutine runs on the application's io_context while the test thread blocks in get().
      // An exception from the worker is rethrown here and ends the test. An empty result means
      // that no job was taken.
      auto taken = asio::co_spawn(app().ioc(), queue::process_next_job(app().worker()), asio::use_future).get();
      if (!taken) return;
    }
    // FAIL() returns from this helper only, which is why the helper has to return void. The
    // calling test is marked as failed but goes on with its next statement.
    FAIL() << "the queue did not run dry";
  }

  // Returns the single value of a query as text, so counts are compared with "0" or "2" and not
  // with numbers. The parameter is for the one placeholder in the statement; queries without a
  // placeholder leave it out.
  std::string text(const std::string& sql, const std::string& param = {}) {
    return app().db().run([&](db::Session& s) { return test::scalar(s, sql, param); });
  }
  // Changes rows behind the API's back to set up states that would otherwise need a real run. The
  // commit is needed so that the requests that follow, which use sessions of their own, see the
  // change.
  void exec(const std::string& sql) {
    app().db().run([&](db::Session& s) {
      s.exec(sql);
      s.commit();
    });
  }

  // Gives only the body, not the status code. Call it again after each request or drain, since the
  // version and the job states in an older answer are out of date by then.
  Json batch(const std::string& id) { return server->get("/api/split/" + id).json(); }
  // The version is the one the caller last saw; the server refuses any other with 409. Without
  // excluded pages an empty array is sent, so the field is present in every body.
  ordvena::test::TestResponse confirm(const std::string& id, int version, const Json& parts,
                                      const Json& excluded = Json::array()) {
    return server->post_json("/api/split/" + id + "/confirm",
                             Json{{"version", version}, {"parts", parts}, {"excluded", excluded}});
  }
  // Serves the actions whose body is just a version: undo, keep-whole and discard. retry-failed
  // takes no version and is posted directly by its test.
  ordvena::test::TestResponse action(const std::string& id, const std::string& what, int version) {
    return server->post_json("/api/split/" + id + "/" + what, Json{{"version", version}});
  }

  // An archived PDF document with `pages` pages (file in the archive, row ACTIVE) and a manual tag.
  std::string archived_document(int pages, const std::string& status = "ACTIVE") {
    const std::string id = db::new_uuid();
    // The file has to lie below ARCHIVE_DIR, because a split request for a document whose file is
    // elsewhere is refused. The id in the name keeps several documents of one test apart.
    const fs::path file = fs::path(settings().ARCHIVE_DIR) / "privat" / "2024" / "05" / (id + ".pdf");
    fs::create_directories(file.parent_path());
    // The stream is a temporary and closes at the end of this statement, so the PDF is complete on
    // disk before the row that points to it is committed.
    std::ofstream(file, std::ios::binary) << test::batch_pdf(pages);
    app().db().run([&](db::Session& s) {
      auto q = s.statement(
          "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "file_hash, title, status) VALUES (?, 'Post Mai.pdf', ?, ?, 'pdf', 100, ?, 'Post Mai', ?)");
      q.bind(1, id);
      q.bind(2, id + ".pdf");
      q.bind(3, file.string());
      // A made-up value, unique per document and not the digest of the file. Duplicate detection
      // therefore doesn't match these documents by accident; the test that wants a duplicate
      // writes the real SHA-256 into the row.
      q.bind(4, "hash-" + id);
      q.bind(5, status);
      q.exec();
      s.commit();
    });
    return id;
  }

  // Declared before the server because members are destroyed in reverse order: the application
  // stops first, and the fake it talks to is still there until then.
  ordvena::test::FakeOllama fake;
  std::unique_ptr<TestServer> server;
};

// Follows one batch from confirm to the archived documents: five pages become the parts 1-2 and
// 4-5, page 3 is left out. The first half looks at the state before the worker has run, the second
// half at the state after it.
TEST_F(SplitApi, ConfirmWritesPartsOnceAndTheQueueArchivesThem) {
  const auto seeded = seed(5, "Scan.pdf", {2});
  // Two confirms with the same version: one split.
  auto first = confirm(seeded.batch_id, 1, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {4, 5}}}}), {3});
  ASSERT_EQ(first.status, 202) << first.body;
  // The first confirm raised the version to 2, so the same request with 1 is now stale. The later
  // checks for two jobs and no teil-03.pdf show that it wrote nothing.
  auto second = confirm(seeded.batch_id, 1, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {4, 5}}}}), {3});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["detail"], kConflict);

  const Json answer = first.json();
  EXPECT_EQ(answer["batch_id"], seeded.batch_id);
  ASSERT_EQ(answer["job_ids"].size(), 2U);
  // The part files are written next to the batch file, in the batch's own folder.
  const fs::path folder = seeded.source.parent_path();
  EXPECT_EQ(page_count(folder / "teil-01.pdf"), 2);
  EXPECT_EQ(page_count(folder / "teil-02.pdf"), 2);
  EXPECT_FALSE(fs::exists(folder / "teil-03.pdf"));
  const std::string job1 = answer["job_ids"][0], job2 = answer["job_ids"][1];
  EXPECT_EQ(text("SELECT original_filename FROM processing_jobs WHERE id = ?", job1), "Scan (Teil 1 von 2).pdf");
  EXPECT_EQ(text("SELECT original_filename FROM processing_jobs WHERE id = ?", job2), "Scan (Teil 2 von 2).pdf");
  // Joins several columns into one string because the helper reads a single value. For part 2 that
  // is pages 4 to 5, index 2, split mode OFF and status PENDING.
  EXPECT_EQ(text("SELECT page_from || '-' || page_to || '/' || split_part_index || '/' || split_mode || '/' || status "
                 "FROM processing_jobs WHERE id = ?",
                 job2),
            "4-5/2/OFF/PENDING");
  // The part carries the batch's page texts, renumbered, with the batch page kept.
  const Json ocr = Json::parse(text("SELECT page_ocr FROM processing_jobs WHERE id = ?", job2));
  ASSERT_EQ(ocr.size(), 2U);
  EXPECT_EQ(ocr[0]["page"], 1);
  EXPECT_EQ(ocr[0]["src_page"], 4);
  EXPECT_EQ(ocr[1]["text"], test::page_text(5));
  // The batch's own job isn't queued again; it stays as SPLIT while the part jobs do the work.
  EXPECT_EQ(text("SELECT status FROM processing_jobs WHERE id = ?", seeded.job_id), "SPLIT");

  Json b = batch(seeded.batch_id);
  EXPECT_EQ(b["status"], "SPLITTING");
  EXPECT_EQ(b["version"], 2);
  EXPECT_EQ(b["excluded"], Json::array({3}));
  EXPECT_EQ(b["parts"][1]["pages"], Json::array({4, 5}));
  EXPECT_EQ(b["parts"][1]["job_id"], job2);
  EXPECT_EQ(b["parts"][1]["job_status"], "PENDING");
  // With part jobs still waiting there is no undo; it opens only after the batch has finished, as
  // checked below.
  EXPECT_FALSE(b["can_undo"].get<bool>());
  EXPECT_FALSE(b.dump().find("Seite 4 des Stapels") != std::string::npos) << "page text leaked into the answer";

  drain_queue();
  b = batch(seeded.batch_id);
  EXPECT_EQ(b["status"], "DONE");
  EXPECT_FALSE(b["finished_at"].is_null());
  EXPECT_TRUE(b["can_undo"].get<bool>());
  // Can be read only now: a part gets its document when its job has been processed, so before the
  // drain there is no id to take.
  const std::string doc2 = b["parts"][1]["document_id"];
  EXPECT_EQ(text("SELECT source_pages || '/' || split_part_index || '/' || split_batch_id FROM documents WHERE id = ?",
                 doc2),
            "4-5/2/" + seeded.batch_id);
  // The part files were archived like any job file; the batch file is kept for an undo.
  EXPECT_FALSE(fs::exists(folder / "teil-01.pdf"));
  EXPECT_TRUE(fs::exists(seeded.source));
  // The documents API names the batch.
  Json doc = server->get("/api/documents/" + doc2).json();
  EXPECT_EQ(doc["split_part_count"], 2);
  EXPECT_EQ(doc["split_source_filename"], "Scan.pdf");
  EXPECT_EQ(doc["source_pages"], "4-5");
  EXPECT_EQ(doc["can_undo_split"], true);
  EXPECT_TRUE(doc["split_undo_blocked_reason"].is_null());
  // The page records lost their header hashes when the batch was finished.
  EXPECT_EQ(Json::parse(text("SELECT pages FROM split_batches WHERE id = ?", seeded.batch_id))[0]["sig"]["header"],
            Json::array());
}

// Each layout breaks one rule, and the answer has to name that rule with the right part or page
// number. A refused confirm must leave the batch as it was.
TEST_F(SplitApi, InvalidPartLayoutsAreRefusedWithTheirMessages) {
  struct Case {
    int pages;
    Json parts;
    Json excluded;
    std::string message;
  };
  // In the first case part 1 jumps from page 1 to 3 while page 2 isn't excluded, so it has a gap.
  // In the fourth case pages 2 and 3 are excluded, which closes the gap between 1 and 4 and leaves
  // the unknown page 4 as the only error.
  const std::vector<Case> cases = {
      {3, Json::array({Json{{"pages", {1, 3}}}, Json{{"pages", {2}}}}), Json::array(), "Teil 1 ist nicht zusammenhängend."},
      {3, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3}}}}), Json::array({3}),
       "Seite 3 ist mehreren Teilen zugeordnet."},
      {3, Json::array({Json{{"pages", {1, 2}}}}), Json::array(), "Seite 3 ist keinem Teil zugeordnet und nicht ausgeschlossen."},
      {3, Json::array({Json{{"pages", {1, 4}}}}), Json::array({2, 3}), "Seite 4 gibt es in diesem Stapel nicht."},
      {3, Json::array({Json{{"pages", {2, 1}}}, Json{{"pages", {3}}}}), Json::array(),
       "Die Seiten von Teil 1 sind nicht aufsteigend."},
  };
  // A fresh batch per case keeps the version at 1, so a refusal comes from the layout and not from
  // the version check.
  for (const auto& c : cases) {
    const auto seeded = seed(c.pages);
    auto r = confirm(seeded.batch_id, 1, c.parts, c.excluded);
    EXPECT_EQ(r.status, 422) << c.message;
    EXPECT_EQ(r.json()["detail"], c.message);
    // Nothing moved.
    EXPECT_EQ(batch(seeded.batch_id)["status"], "PROPOSED");
    EXPECT_EQ(batch(seeded.batch_id)["version"], 1);
  }
  // Excluded pages may lie inside a part: pages 1 and 3 with page 2 left out.
  const auto gap = seed(3);
  auto ok = confirm(gap.batch_id, 1, Json::array({Json{{"pages", {1, 3}}}}), {2});
  ASSERT_EQ(ok.status, 202) << ok.body;
  // Two pages, not three: the excluded page 2 isn't copied into the part.
  EXPECT_EQ(page_count(gap.source.parent_path() / "teil-01.pdf"), 2);
  // Malformed bodies get the validation shape.
  auto bad = server->post_json("/api/split/" + gap.batch_id + "/confirm",
                               Json{{"version", 2}, {"parts", Json::array({Json{{"pages", {"eins"}}}})}});
  // For a body of the wrong type the detail is an array of validation errors, while a well-formed
  // body with a bad layout gets a plain sentence.
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.json()["detail"].is_array());
}

// One part out of 60 pages with every third page excluded consists of 20 separate runs: 1-2, 4-5
// and so on up to 58-59. The document stores only the first and the last page of the part.
TEST_F(SplitApi, LongPageListsAreStoredAsTheirOuterRange) {
  const auto seeded = seed(60);
  Json pages = Json::array();
  Json excluded = Json::array();
  // Pages divisible by 3 go to the excluded list, the other 40 into the part. Page 60 is excluded
  // as well, so the last page of the part is 59.
  for (int p = 1; p <= 60; ++p) (p % 3 == 0 ? excluded : pages).push_back(p);
  auto r = confirm(seeded.batch_id, 1, Json::array({Json{{"pages", pages}}}), excluded);
  ASSERT_EQ(r.status, 202) << r.body;
  drain_queue();
  EXPECT_EQ(text("SELECT source_pages FROM documents WHERE split_batch_id = ?", seeded.batch_id), "1-59");
  EXPECT_EQ(batch(seeded.batch_id)["status"], "DONE");
}

// An AUTO batch goes back to PROPOSED after an undo and can be confirmed again. The proposal then
// shows the cuts the user made last, not the ones the batch was seeded with.
TEST_F(SplitApi, AutoUndoReturnsToTheProposalWithCutsWhereThePartsEnded) {
  const auto seeded = seed(6, "Scan.pdf", {1, 4});
  ASSERT_EQ(confirm(seeded.batch_id, 1,
                    Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3}}}, Json{{"pages", {5, 6}}}}), {4})
                .status,
            202);
  drain_queue();
  Json done = batch(seeded.batch_id);
  ASSERT_EQ(done["status"], "DONE");
  // Read after the drain, because the version an undo has to send is that of the finished batch.
  const int version = done["version"];
  std::vector<std::string> parts;
  // The ids are kept now because the undo removes the parts, and the checks on the deleted
  // documents need them afterwards.
  for (const auto& p : done["parts"]) parts.push_back(p["document_id"]);

  // An outdated version is refused before anything is removed; the undo with the current version
  // still works right after it.
  EXPECT_EQ(action(seeded.batch_id, "undo", version - 1).status, 409);
  auto r = action(seeded.batch_id, "undo", version);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  EXPECT_EQ(answer["status"], "PROPOSED");
  EXPECT_EQ(answer["removed_document_ids"].size(), 3U);
  EXPECT_TRUE(answer["restored_document_id"].is_null());

  Json b = batch(seeded.batch_id);
  EXPECT_EQ(b["status"], "PROPOSED");
  EXPECT_TRUE(b["confirmed_at"].is_null());
  EXPECT_TRUE(b["finished_at"].is_null());
  std::vector<std::string> decisions;
  for (const auto& bd : b["boundaries"]) decisions.push_back(bd["decision"]);
  // Six pages have five boundaries, and entry i lies behind page i + 1. The parts ended at pages 2
  // and 3, so entries 1 and 2 are cuts. The seeded cuts at 1 and 4 are gone, and the excluded page
  // 4 leaves no cut behind it.
  EXPECT_EQ(decisions, (std::vector<std::string>{"none", "cut", "cut", "none", "none"}));
  EXPECT_EQ(b["boundaries"][1]["reasons"].back(), "Bei der letzten Aufteilung geschnitten");
  for (const auto& id : parts) {
    EXPECT_EQ(text("SELECT status FROM documents WHERE id = ?", id), "DELETED");
    EXPECT_EQ(text("SELECT details FROM audit_log WHERE document_id = ? AND action = 'SPLIT_UNDONE'", id),
              (Json{{"split_batch_id", seeded.batch_id}}.dump()));
  }
  // The part jobs are deleted and the batch's own job waits for a decision again, with its file
  // still in place. The second confirm below depends on all of this.
  EXPECT_EQ(text("SELECT COUNT(*) FROM processing_jobs WHERE split_role = 'PART'"), "0");
  EXPECT_EQ(text("SELECT status FROM processing_jobs WHERE id = ?", seeded.job_id), "AWAITING_SPLIT");
  EXPECT_TRUE(fs::exists(seeded.source));

  // The batch can be split again, into other parts.
  auto again = confirm(seeded.batch_id, b["version"], Json::array({Json{{"pages", {1, 2, 3}}}, Json{{"pages", {5, 6}}}}),
                       {4});
  ASSERT_EQ(again.status, 202) << again.body;
  drain_queue();
  EXPECT_EQ(batch(seeded.batch_id)["status"], "DONE");
  // Only ACTIVE documents are counted, because the undo left the three documents of the first
  // split as DELETED rows.
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE split_batch_id = ? AND status = 'ACTIVE'", seeded.batch_id), "2");
}

// Undo would throw away the user's changes, so one edited part blocks it for the whole batch. The
// batch and the document both report the block with its reason.
TEST_F(SplitApi, UndoIsRefusedOnceAPartWasEdited) {
  const auto seeded = seed(4, "Scan.pdf", {2});
  ASSERT_EQ(confirm(seeded.batch_id, 1, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3, 4}}}})).status, 202);
  drain_queue();
  Json b = batch(seeded.batch_id);
  const std::string part = b["parts"][0]["document_id"];
  auto edit = server->request("PATCH", "/api/documents/" + part, Json{{"title", "Mein Titel"}}.dump(),
                              {{"content-type", "application/json"}});
  ASSERT_EQ(edit.status, 200) << edit.body;

  // The refusal has to be kEdited and not kConflict: the version sent here was read from the
  // finished batch, and editing a part's title doesn't make it stale.
  auto r = action(seeded.batch_id, "undo", b["version"]);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], kEdited);
  b = batch(seeded.batch_id);
  EXPECT_EQ(b["status"], "DONE");
  EXPECT_FALSE(b["can_undo"].get<bool>());
  EXPECT_EQ(b["undo_blocked_reason"], kEdited);
  Json doc = server->get("/api/documents/" + part).json();
  EXPECT_EQ(doc["can_undo_split"], false);
  EXPECT_EQ(doc["split_undo_blocked_reason"], kEdited);
  // A refused undo is all or nothing; the edited part is still active.
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = ?", part), "ACTIVE");
}

// Splits a document that is already in the archive. The original starts as ARCHIVED and not as
// ACTIVE, so the undo has to restore the recorded status and can't pass by setting a default.
TEST_F(SplitApi, ManualSplitRetiresTheOriginalAndUndoRestoresItsStatus) {
  const std::string original = archived_document(3, "ARCHIVED");
  auto req = server->post_json("/api/documents/" + original + "/split", Json::object());
  ASSERT_EQ(req.status, 202) << req.body;
  const std::string batch_id = req.json()["batch_id"], job_id = req.json()["job_id"];
  Json b = batch(batch_id);
  EXPECT_EQ(b["origin"], "MANUAL");
  EXPECT_EQ(b["status"], "DETECTING");
  EXPECT_EQ(b["source_document_id"], original);
  EXPECT_EQ(b["job_source"], "SPLIT_REQUEST");
  EXPECT_EQ(text("SELECT status || '/' || split_mode || '/' || source FROM processing_jobs WHERE id = ?", job_id),
            "PENDING/FORCE/SPLIT_REQUEST");
  // The batch works on a copy in the split folder.
  EXPECT_TRUE(fs::exists(fs::path(settings().split_dir()) / batch_id / "source.pdf"));
  // A second request while the first is active.
  auto twice = server->post_json("/api/documents/" + original + "/split", Json::object());
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.json()["detail"], "Für dieses Dokument läuft bereits eine Aufteilung.");

  // The detection's outcome (the page texts on the job, the proposal on the batch).
  exec("UPDATE split_batches SET status = 'PROPOSED', version = 1, pages = '[]', proposal = '{}' WHERE id = '" +
       batch_id + "'");
  // The queue is paused, so the detection job hasn't run. Its result is written by hand, and both
  // rows have to move: the batch to PROPOSED at version 1 and its job to AWAITING_SPLIT.
  exec("UPDATE processing_jobs SET status = 'AWAITING_SPLIT' WHERE id = '" + job_id + "'");
  ASSERT_EQ(confirm(batch_id, 1, Json::array({Json{{"pages", {1}}}, Json{{"pages", {2, 3}}}})).status, 202);
  // While parts are waiting the original stays as it was.
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = ?", original), "ARCHIVED");
  drain_queue();

  b = batch(batch_id);
  ASSERT_EQ(b["status"], "DONE");
  // The original is retired only when the parts are through. Until then it keeps its status, as
  // the check before the drain shows.
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = ?", original), "DELETED");
  const Json audit = Json::parse(text("SELECT details FROM audit_log WHERE document_id = ? AND action = 'SPLIT'", original));
  EXPECT_EQ(audit["split_batch_id"], batch_id);
  // The status before the split is kept in the audit entry; it is the one that the undo below
  // brings back.
  EXPECT_EQ(audit["previous_status"], "ARCHIVED");
  EXPECT_EQ(audit["parts"].size(), 2U);

  auto r = action(batch_id, "undo", b["version"]);
  ASSERT_EQ(r.status, 200) << r.body;
  // Unlike an AUTO batch, a MANUAL one doesn't return to a proposal: it ends as UNDONE, the
  // original comes back, and the batch's job and folder are removed.
  EXPECT_EQ(r.json()["status"], "UNDONE");
  EXPECT_EQ(r.json()["restored_document_id"], original);
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = ?", original), "ARCHIVED");
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE split_batch_id = ? AND status != 'DELETED'", batch_id), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM processing_jobs WHERE id = ?", job_id), "0");
  EXPECT_FALSE(fs::exists(fs::path(settings().split_dir()) / batch_id));
  EXPECT_EQ(text("SELECT COUNT(*) FROM audit_log WHERE document_id = ? AND action = 'SPLIT_UNDONE'", original), "1");
}

// Each document has one reason why it can't be split. All of them have to be refused before a
// batch, a job or a folder comes into being.
TEST_F(SplitApi, SplitRequestsForDocumentsThatCannotBeSplit) {
  const std::string deleted = archived_document(3, "DELETED");
  const std::string one_page = archived_document(1);
  const std::string gone = archived_document(3);
  fs::remove(text("SELECT file_path FROM documents WHERE id = ?", gone));
  const std::string image = archived_document(2);
  // Only the row says png, the file is still a PDF: the decision follows the stored file type.
  exec("UPDATE documents SET file_type = 'png' WHERE id = '" + image + "'");
  const std::string outside = archived_document(2);
  const fs::path elsewhere = server->dir() / "elsewhere.pdf";
  std::ofstream(elsewhere, std::ios::binary) << test::batch_pdf(2);
  // The file exists and is a proper PDF, but it lies outside the archive. The answer is the same
  // as for a missing file.
  exec("UPDATE documents SET file_path = '" + elsewhere.string() + "' WHERE id = '" + outside + "'");
  const std::string broken = archived_document(2);
  // Opening the stream truncates the file, so only a PDF header with no pages behind it is left.
  std::ofstream(text("SELECT file_path FROM documents WHERE id = ?", broken), std::ios::binary) << "%PDF-1.4 kaputt";
  // One page over the limit. The expected message names 101 and 100, so this test relies on a
  // SPLIT_MAX_PAGES of 100.
  const std::string many = archived_document(settings().SPLIT_MAX_PAGES + 1);

  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {db::new_uuid(), 404, "Dokument nicht gefunden"},
      {deleted, 422, "Gelöschte Dokumente können nicht aufgeteilt werden."},
      {image, 422, "Nur PDF-Dokumente können aufgeteilt werden."},
      {gone, 422, "Die Datei des Dokuments ist nicht mehr vorhanden."},
      {outside, 422, "Die Datei des Dokuments ist nicht mehr vorhanden."},
      {broken, 422, "Die Datei kann nicht aufgeteilt werden."},
      {one_page, 422, "Das Dokument hat nur eine Seite."},
      {many, 422, "Zu viele Seiten für die Aufteilung (101, höchstens 100)."},
  };
  for (const auto& [id, status, detail] : cases) {
    auto r = server->post_json("/api/documents/" + id + "/split", Json::object());
    EXPECT_EQ(r.status, status) << detail;
    EXPECT_EQ(r.json()["detail"], detail);
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM split_batches"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM processing_jobs"), "0");
  // is_empty throws for a path that doesn't exist, so the split folder itself has to be there,
  // with nothing left in it.
  EXPECT_TRUE(fs::is_empty(settings().split_dir()));
}

TEST_F(SplitApi, KeepWholeAndDiscard) {
  // AUTO keep: the batch job goes back to the queue as one document.
  const auto keep = seed(3, "Brief.pdf", {1});
  // Seeded batches are at version 1, so 0 is stale and must not change anything; the same action
  // with 1 succeeds next.
  EXPECT_EQ(action(keep.batch_id, "keep-whole", 0).status, 409);
  auto r = action(keep.batch_id, "keep-whole", 1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "KEPT_WHOLE");
  EXPECT_EQ(text("SELECT status || '/' || split_mode || '/' || retry_count FROM processing_jobs WHERE id = ?",
                 keep.job_id),
            "PENDING/OFF/0");
  drain_queue();
  EXPECT_EQ(text("SELECT status FROM processing_jobs WHERE id = ?", keep.job_id), "COMPLETED");
  // Three pages with a proposed cut still give one document, since keep-whole sets the proposal
  // aside.
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE status = 'ACTIVE'"), "1");

  // Discard: the batch job and the folders go.
  const auto drop = seed(3);
  // Seeding isn't relied on for thumbnails. The folder is created here so that the check below
  // proves that discard removes it.
  fs::create_directories(batch_thumbnail_dir(settings(), drop.batch_id));
  r = action(drop.batch_id, "discard", 1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "DISCARDED");
  // A discarded batch takes no second discard, even with a higher version number.
  EXPECT_EQ(action(drop.batch_id, "discard", 2).status, 409);
  EXPECT_EQ(text("SELECT COUNT(*) FROM processing_jobs WHERE id = ?", drop.job_id), "0");
  EXPECT_FALSE(fs::exists(drop.source.parent_path()));
  EXPECT_FALSE(fs::exists(batch_thumbnail_dir(settings(), drop.batch_id)));
  EXPECT_EQ(server->get("/api/split/" + db::new_uuid()).status, 404);
  EXPECT_EQ(action(db::new_uuid(), "discard", 1).json()["detail"], "Stapel nicht gefunden");
}

// The layout is valid and the version is current, so the missing file is the only reason for the
// refusal. The batch stays open, because discarding it must still be possible.
TEST_F(SplitApi, MissingBatchFileLeavesOnlyDiscard) {
  const auto seeded = seed(3);
  fs::remove(seeded.source);
  auto r = confirm(seeded.batch_id, 1, Json::array({Json{{"pages", {1, 2, 3}}}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["code"], "SPLIT_SOURCE_MISSING");
  EXPECT_EQ(r.json()["detail"],
            "Die Stapeldatei ist nicht mehr vorhanden – der Stapel kann nur noch verworfen werden.");
  Json b = batch(seeded.batch_id);
  EXPECT_EQ(b["status"], "PROPOSED");
  // The error is stored on the batch and not only sent with the refused confirm, so a later read
  // shows it too.
  EXPECT_EQ(b["error_code"], "SPLIT_SOURCE_MISSING");
  // The version is taken from the fresh answer and not assumed to be 1, since recording the error
  // may have changed it.
  EXPECT_EQ(action(seeded.batch_id, "discard", b["version"]).status, 200);
}

TEST_F(SplitApi, FailedAndDuplicatePartsAndRetry) {
  const auto seeded = seed(4, "Scan.pdf", {2});
  ASSERT_EQ(confirm(seeded.batch_id, 1, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3, 4}}}})).status, 202);
  const std::string job2 = text("SELECT id FROM processing_jobs WHERE split_batch_id = ? AND split_part_index = 2",
                                seeded.batch_id);
  // Part 2's file vanishes: its job fails for good (a missing file is retried until the attempts end).
  const fs::path part2 = seeded.source.parent_path() / "teil-02.pdf";
  // Moved out of the batch folder but not deleted, so that the same file can be put back for the
  // retry.
  const fs::path kept = server->dir() / "teil-02.bak";
  fs::rename(part2, kept);
  drain_queue();
  Json b = batch(seeded.batch_id);
  ASSERT_EQ(b["status"], "DONE_WITH_ERRORS");
  EXPECT_EQ(b["parts"][1]["job_status"], "FAILED");
  // While the part's file is missing a retry has nothing to work on and is refused; the next
  // attempt succeeds because the file is back.
  EXPECT_EQ(server->post_json("/api/split/" + seeded.batch_id + "/retry-failed", Json::object()).json()["detail"],
            "Die fehlgeschlagenen Teile können nicht erneut verarbeitet werden.");

  fs::rename(kept, part2);
  auto r = server->post_json("/api/split/" + seeded.batch_id + "/retry-failed", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  // The failed job is queued again under its old id; no new job is created.
  EXPECT_EQ(r.json()["job_ids"], Json::array({job2}));
  EXPECT_EQ(batch(seeded.batch_id)["status"], "SPLITTING");
  drain_queue();
  EXPECT_EQ(batch(seeded.batch_id)["status"], "DONE");
  EXPECT_EQ(server->post_json("/api/split/" + seeded.batch_id + "/retry-failed", Json::object()).json()["detail"],
            "Dieser Stapel hat keine fehlgeschlagenen Teile.");
}

TEST_F(SplitApi, APartThatDuplicatesADocumentCountsAsDoneAndARemovedPartJobDoesNot) {
  // Part 1 is byte-identical to an archived document.
  const auto seeded = seed(4, "Scan.pdf", {2});
  ASSERT_EQ(confirm(seeded.batch_id, 1, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3, 4}}}})).status, 202);
  const fs::path part1 = seeded.source.parent_path() / "teil-01.pdf";
  const std::string existing = archived_document(2);
  fs::copy_file(part1, text("SELECT file_path FROM documents WHERE id = ?", existing),
                fs::copy_options::overwrite_existing);
  // The copy and the hash have to be done before the drain, because archiving takes the part file
  // out of the batch folder. The real digest replaces the made-up one, which would never match the
  // part.
  exec("UPDATE documents SET file_hash = '" + archive::file_sha256(part1) + "' WHERE id = '" + existing + "'");
  drain_queue();
  Json b = batch(seeded.batch_id);
  EXPECT_EQ(b["parts"][0]["error_code"], "DUPLICATE");
  // A duplicate part carries an error code but no loss: its content is already in the archive. The
  // batch therefore ends as DONE and not as DONE_WITH_ERRORS.
  EXPECT_EQ(b["status"], "DONE");

  // MANUAL: a part job removed through the jobs API keeps the original active.
  const std::string original = archived_document(4);
  const auto manual = seed(4, "Post Mai.pdf", {2}, {}, "MANUAL", original);
  ASSERT_EQ(confirm(manual.batch_id, 1, Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3, 4}}}})).status, 202);
  const std::string job2 =
      text("SELECT id FROM processing_jobs WHERE split_batch_id = ? AND split_part_index = 2", manual.batch_id);
  exec("DELETE FROM processing_jobs WHERE id = '" + job2 + "'");
  drain_queue();
  // With the job gone, nothing shows that pages 3 and 4 were archived. The batch counts this as an
  // error, and the original, which still holds these pages, isn't retired.
  EXPECT_EQ(batch(manual.batch_id)["status"], "DONE_WITH_ERRORS");
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = ?", original), "ACTIVE");
}

TEST_F(SplitApi, ListAndPageImages) {
  const auto a = seed(3);
  const auto b = seed(4, "Zwei.pdf", {2});
  // The old date gives the two batches a definite order; seeded one right after the other they
  // could share a timestamp.
  exec("UPDATE split_batches SET status = 'DETECTING', created_at = '2020-01-01 00:00:00' WHERE id = '" + a.batch_id +
       "'");
  // The filter takes several values separated by commas and accepts lower case.
  Json list = server->get("/api/split?status=proposed,detecting").json();
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["items"][0]["id"], b.batch_id);  // newest first
  // Four pages with one cut make two parts.
  EXPECT_EQ(list["items"][0]["proposed_parts"], 2);
  EXPECT_EQ(list["items"][0]["uncertain"], 0);
  EXPECT_EQ(server->get("/api/split?status=PROPOSED").json()["total"], 1);
  auto bad = server->get("/api/split?status=foo");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "Unbekannter Stapel-Status: foo");
  EXPECT_EQ(server->get("/api/split?page_size=101").status, 422);
  // With one item per page the second page holds the older batch, so paging keeps the order newest
  // first.
  EXPECT_EQ(server->get("/api/split?page=2&page_size=1").json()["items"][0]["id"], a.batch_id);

  const fs::path thumbs = batch_thumbnail_dir(settings(), b.batch_id);
  fs::create_directories(thumbs);
  // Just the eight-byte PNG signature, which is enough here because only the status and the
  // content type are checked. The name p001.png belongs to page 1.
  std::ofstream(thumbs / "p001.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  auto ok = server->get("/api/split/" + b.batch_id + "/pages/1/thumbnail");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "image/png");
  // Page 0, a page without an image, a preview that was never written, a malformed batch id and a
  // page that isn't a number all get the same 404 with the same text, not a validation error.
  for (const std::string& target : std::vector<std::string>{"/api/split/" + b.batch_id + "/pages/0/thumbnail",
                                   "/api/split/" + b.batch_id + "/pages/2/thumbnail",
                                   "/api/split/" + b.batch_id + "/pages/1/preview", std::string("/api/split/nicht-uuid/pages/1/thumbnail"),
                                   "/api/split/" + b.batch_id + "/pages/x/preview"}) {
    auto r = server->get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.json()["detail"], "Vorschaubild nicht gefunden") << target;
  }
}

}  // namespace
}  // namespace ordvena::split
