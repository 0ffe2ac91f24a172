/*
 * Tests the job queue from the upload to the archived document, against a real server and database
 * with a fake model service. The fixture scripts the fake first, and start() then brings up the
 * server with the worker loop running or paused. With the loop running, a test polls the job over
 * HTTP; with it paused, step() runs one worker round at a time, so the state between rounds can be
 * checked. Many jobs are put straight into the table by add_job, and SQL triggers provoke failures
 * that are hard to reach from outside. The last test kills a separate backend process.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ai/llm_service.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "intake/queue_control.hpp"
#include "queue/worker.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/backend_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_ollama.hpp"
#include "support/model_answer.hpp"
#include "support/recording_vectors.hpp"
#include "support/temp_dir.hpp"
#include "support/text_pdf.hpp"
#include "support/upload_form.hpp"

namespace ordvena::queue {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::FakeReply;
using test::Queue;
using test::TestServer;

constexpr const char* kModel = "qwen2.5:7b";
constexpr const char* kFileGone = "Interner Fehler (FileNotFoundError) — Details im Server-Log.";

// The number makes the content differ from job to job; two jobs with the same bytes would meet the
// duplicate check. The fake's answer is fixed and does not depend on this text.
std::string invoice_pdf(const std::string& number) {
  return test::text_pdf({{"Stadtwerke Musterstadt GmbH", "Rechnung Nr. " + number, "Rechnungsdatum: 15.03.2024",
                          "Stromlieferung Februar 2024", "Gesamtbetrag: 119,00 EUR", "Bitte ueberweisen Sie den Betrag."}});
}

// A job as the tests see it. An empty status means that there is no such job, and the optionals
// keep NULL apart from an empty text.
struct Row {
  std::string status;
  int retry_count = 0;
  std::optional<std::string> error_message, error_code, document_id;
};

// Owns the fake model service, the recorder for vector calls and the server. Nothing that goes
// through app(), settings() or server may be used before start(), because the server pointer is
// empty until then.
class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    ai::set_prompts_dir(test::source_dir() / "prompts");
    fake.set_models({kModel});
    fake.set_chat_content(test::invoice_answer().dump());
  }

  // Starts the server, by default with the worker paused so that step() alone moves jobs. extra
  // runs after the common settings and can therefore override them, or replace the whole object as
  // the last test does; what it replaces it has to set again where needed.
  void start(Queue queue = Queue::Paused, std::function<void(config::Settings&)> extra = {}) {
    server = std::make_unique<TestServer>(
        [this, extra](config::Settings& s) {
          s.OLLAMA_BASE_URL = fake.base_url();
          s.OLLAMA_MODEL = kModel;
          s.OLLAMA_MAX_RETRIES = 1;
          s.QUEUE_POLL_INTERVAL = 1;
          if (extra) extra(s);
        },
        std::make_shared<SystemClock>(), queue,
        [this](startup::Application& app) { app.use_document_vectors(vectors); });
  }

  startup::Application& app() { return server->app(); }
  // Shared with the application, so that a test can read which documents the server sent to the
  // vector index.
  std::shared_ptr<ordvena::test::RecordingVectors> vectors = std::make_shared<ordvena::test::RecordingVectors>();
  const config::Settings& settings() { return server->settings(); }

  // One round of the worker, run on the server's loop.
  std::optional<std::string> step() {
    // The coroutine runs on the server's loop while the test thread blocks in get(), so this must
    // not be called from the loop itself. The result is the id of the job handled, an empty string
    // when the claim was lost, or nullopt when no job was waiting. An exception in the round comes
    // out of get().
    return asio::co_spawn(app().ioc(), process_next_job(app().worker()), asio::use_future).get();
  }

  // A waiting job for a file in the upload folder, created `age_s` seconds ago.
  std::string add_job(const std::string& content, const std::string& name = "rechnung.pdf",
                      const std::string& status = "PENDING", int age_s = 0) {
    // The row is written directly, without the upload route, so nothing here wakes a running
    // worker; tests with the loop running post notify() themselves. The content need not be a PDF
    // when the job is not going to be processed.
    const std::string id = db::new_uuid();
    fs::create_directories(settings().UPLOAD_DIR);
    const fs::path path = fs::path(settings().UPLOAD_DIR) / (id + ".pdf");
    std::ofstream(path, std::ios::binary) << content;
    // created_at decides the order of the queue, so age_s lets a test make a job older than one
    // inserted before it.
    const auto created = UtcTime::from(std::chrono::system_clock::now() - std::chrono::seconds(age_s)).to_db();
    app().db().run([&](db::Session& s) {
      auto q = s.statement(
          "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "source, status, retry_count, split_mode, created_at, updated_at) VALUES (?, ?, ?, ?, 'pdf', ?, 'UPLOAD', ?, "
          "0, "
          "'AUTO', ?, ?)");
      q.bind(1, id);
      q.bind(2, name);
      q.bind(3, id + ".pdf");
      q.bind(4, path.string());
      q.bind(5, static_cast<std::int64_t>(content.size()));
      q.bind(6, status);
      q.bind(7, created);
      q.bind(8, created);
      q.exec();
      s.commit();
    });
    return id;
  }

  void sql(const std::string& statement) {
    app().db().run([&](db::Session& s) {
      s.exec(statement);
      s.commit();
    });
  }

  // -1 stands for no row at all. A COUNT query yields a row even when nothing matches, so 0 and -1
  // stay distinct.
  long long scalar(const std::string& query) {
    return app().db().run([&](db::Session& s) {
      auto q = s.statement(query);
      return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    });
  }

  Row row(const std::string& id) {
    return app().db().run([&](db::Session& s) {
      auto q = s.statement(
          "SELECT status, retry_count, error_message, error_code, document_id FROM processing_jobs WHERE id = ?");
      q.bind(1, id);
      Row r;
      if (!q.executeStep()) return r;
      auto opt = [&](int i) -> std::optional<std::string> {
        return q.getColumn(i).isNull() ? std::nullopt : std::optional(q.getColumn(i).getString());
      };
      r.status = q.getColumn(0).getString();
      r.retry_count = q.getColumn(1).getInt();
      r.error_message = opt(2);
      r.error_code = opt(3);
      r.document_id = opt(4);
      return r;
    });
  }

  // Asks the table instead of building the path from the id, because the worker may point the job
  // at another file, as it does for a batch scan. An unknown id gives an empty string.
  std::string job_file(const std::string& id) {
    return app().db().run([&](db::Session& s) {
      auto q = s.statement("SELECT file_path FROM processing_jobs WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string();
    });
  }

  test::TestResponse upload(const std::string& name, const std::string& content) {
    return test::upload_files(server->port(), {{name, content, "application/pdf"}});
  }

  // Polls the job until it leaves PENDING/PROCESSING (the running worker moves it on).
  Json wait_final(const std::string& id) {
    // After 90 seconds the last answer is returned as it is, so a stuck job shows up as a failed
    // status check in the test and not as an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      Json j = server->get("/api/documents/" + id + "/status").json();
      const std::string st = j["status"].get<std::string>();
      if (st != "PENDING" && st != "PROCESSING") return j;
      if (std::chrono::steady_clock::now() > deadline) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Counts regular files below the folder, subfolders included. A missing folder counts as 0: with
  // the error code given, the iterator starts out equal to the end iterator.
  std::size_t files_in(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the server goes first, while the fake it talks to
  // and the recorder still exist.
  test::FakeOllama fake;
  std::unique_ptr<TestServer> server;
};

// ---- the whole pipeline over HTTP, with the worker loop running ----

TEST_F(QueueTest, UploadedInvoiceIsArchivedAndTheSameFileAgainFailsAsDuplicate) {
  start(Queue::Running);
  const std::string pdf = invoice_pdf("RE-2024-1");
  auto first = upload("Stromrechnung.pdf", pdf);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string job_id = first.json()["uploaded"][0]["job_id"];

  Json done = wait_final(job_id);
  ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
  EXPECT_FALSE(done["ocr_text"].get<std::string>().empty());
  EXPECT_EQ(Json::parse(done["analysis_result"].get<std::string>())["title"], "Stromrechnung Februar 2024");
  const std::string doc_id = row(job_id).document_id.value_or("");
  ASSERT_FALSE(doc_id.empty());

  Json doc = server->get("/api/documents/" + doc_id).json();
  EXPECT_EQ(doc["title"], "Stromrechnung Februar 2024");
  EXPECT_EQ(doc["document_type"], "RECHNUNG");
  EXPECT_EQ(doc["issuer"], "Stadtwerke Musterstadt");
  EXPECT_EQ(doc["document_date"], "2024-03-15");
  const std::string archived = app().db().run([&](db::Session& s) {
    auto q = s.statement("SELECT file_path FROM documents WHERE id = ?");
    q.bind(1, doc_id);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  });
  // rfind with position 0 can match at the very start alone, which makes this a prefix test.
  EXPECT_EQ(archived.rfind(settings().ARCHIVE_DIR, 0), 0U) << archived;
  EXPECT_NE(archived.find("2024"), std::string::npos) << archived;
  EXPECT_TRUE(fs::is_regular_file(archived));
  EXPECT_EQ(files_in(settings().UPLOAD_DIR), 0U);
  // The full-text index knows the document.
  Json hits = server->get("/api/search?q=Stromlieferung").json();
  EXPECT_EQ(hits["total"], 1) << hits.dump();

  // The same bytes again: final at once, linked to the archived document, working copy gone.
  auto second = upload("Stromrechnung-Kopie.pdf", pdf);
  // The route accepts the repeated file like a new one; the duplicate is found by the worker, so
  // it shows up in the job and not in the upload answer.
  const std::string dup_id = second.json()["uploaded"][0]["job_id"];
  Json dup = wait_final(dup_id);
  ASSERT_EQ(dup["status"], "FAILED") << dup.dump();
  const Row r = row(dup_id);
  EXPECT_EQ(r.error_code, "DUPLICATE");
  EXPECT_EQ(r.document_id, doc_id);
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(r.error_message, "Diese Datei ist bereits archiviert („Stromrechnung Februar 2024“).");
  EXPECT_EQ(files_in(settings().UPLOAD_DIR), 0U);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE type = 'SYSTEM' AND document_id = '" + doc_id + "'"), 1);

  // FAILED normally allows a retry, but a duplicate is refused. Removing the entry deletes the job
  // row and leaves the archived document alone.
  auto retry = server->request("POST", "/api/jobs/" + dup_id + "/retry");
  EXPECT_EQ(retry.status, 400);
  EXPECT_EQ(retry.json()["detail"],
            "Diese Datei ist bereits archiviert — ein erneuter Versuch ändert nichts. Bitte den Eintrag entfernen.");
  EXPECT_EQ(server->request("DELETE", "/api/jobs/" + dup_id).status, 204);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs WHERE id = '" + dup_id + "'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(QueueTest, PauseHoldsTheQueueUntilResume) {
  start(Queue::Running);
  auto paused = server->request("POST", "/api/jobs/pause");
  EXPECT_EQ(paused.json(), Json::parse(R"({"paused": true, "message": "Queue pausiert"})"));
  EXPECT_EQ(server->get("/api/jobs/queue-status").json(), Json::parse(R"({"paused": true})"));

  const std::string id = add_job(invoice_pdf("P-1"));
  // The job went straight into the table, so the worker is woken by hand; posting to the loop runs
  // notify() on the server's side and not on the test thread. Staying PENDING after that points to
  // the pause and not to a worker that was still asleep.
  asio::post(app().ioc(), [this] { app().queue_control().notify(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row(id).status, "PENDING");

  auto resumed = server->request("POST", "/api/jobs/resume");
  EXPECT_EQ(resumed.json(), Json::parse(R"({"paused": false, "message": "Queue fortgesetzt"})"));
  EXPECT_EQ(wait_final(id)["status"], "COMPLETED");
  EXPECT_EQ(server->get("/api/jobs/queue-status").json(), Json::parse(R"({"paused": false})"));
}

TEST_F(QueueTest, ShutdownDuringAJobLeavesItProcessing) {
  fake.set_handler("/api/chat", [](const test::FakeRequest&) { return FakeReply::hang_forever(); });
  start(Queue::Running);
  const std::string id = add_job(invoice_pdf("H-1"), "haengt.pdf");
  asio::post(app().ioc(), [this] { app().queue_control().notify(); });
  // A request at the fake proves that the job was claimed and has reached the analysis; stopping
  // earlier could find it still PENDING.
  ASSERT_TRUE(test::eventually([&] { return !fake.requests("/api/chat").empty(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20)));
  server->stop();
  const Row r = row(id);
  EXPECT_EQ(r.status, "PROCESSING");
  // The shutdown itself does not count as an attempt. The job stays PROCESSING, the state that
  // recover_interrupted_jobs resets, and the attempt is counted there.
  EXPECT_EQ(r.retry_count, 0);
  EXPECT_FALSE(r.error_message);
}

// ---- single rounds of the worker ----

TEST_F(QueueTest, OlderJobRunsFirstAndTheNewerWaits) {
  start();
  // The newer job is inserted first, so a queue that went by the order of insertion would give the
  // opposite result.
  const std::string newer = add_job(invoice_pdf("N-2"), "neu.pdf", "PENDING", 10);
  const std::string older = add_job(invoice_pdf("N-1"), "alt.pdf", "PENDING", 20);
  EXPECT_EQ(step(), older);
  EXPECT_EQ(row(older).status, "COMPLETED");
  EXPECT_EQ(row(newer).status, "PENDING");
  EXPECT_EQ(step(), newer);
  EXPECT_EQ(step(), std::nullopt);
}

TEST_F(QueueTest, TheVectorIndexLearnsEachArchivedDocumentAndNothingOfFailedJobs) {
  start();
  const std::string id = add_job(invoice_pdf("V-1"), "vektor.pdf");
  EXPECT_EQ(step(), id);
  const Row r = row(id);
  ASSERT_TRUE(r.document_id);
  // The recorder holds one call for the archived document. The next job fails on its missing file,
  // and the count must still be 1.
  EXPECT_EQ(vectors->calls(), std::vector<std::string>{"vectorize:" + *r.document_id});

  const std::string gone = add_job(invoice_pdf("V-2"), "weg.pdf");
  fs::remove(job_file(gone));
  EXPECT_EQ(step(), gone);
  EXPECT_EQ(row(gone).status, "PENDING");
  EXPECT_EQ(vectors->calls().size(), 1u) << "a failed attempt archives nothing";
}

TEST_F(QueueTest, ModelOutageArchivesForReview) {
  start();
  // Stopped after the start, so that the server comes up normally and finds the model gone when
  // the job needs it.
  fake.stop();
  const std::string id = add_job(invoice_pdf("O-1"), "ausfall.pdf");
  EXPECT_EQ(step(), id);
  const Row r = row(id);
  EXPECT_EQ(r.status, "NEEDS_REVIEW");
  ASSERT_TRUE(r.document_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents WHERE review_status = 'NEEDS_REVIEW'"), 1);
  EXPECT_GE(scalar("SELECT COUNT(*) FROM review_questions WHERE is_answered = 0"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE type = 'REVIEW_NEEDED' AND document_id = '" +
                   *r.document_id + "'"),
            1);
}

TEST_F(QueueTest, MissingFileIsRetriedThenFailsOnceWithOneNotification) {
  start();
  const std::string id = add_job(invoice_pdf("M-1"), "weg.pdf");
  fs::remove(job_file(id));
  // Attempts 1 and 2 put the job back to PENDING with the message already set; attempt 3 ends it
  // as FAILED, and the next round finds nothing to do. Three failures leave one notification, not
  // three.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(step(), id);
    const Row r = row(id);
    EXPECT_EQ(r.retry_count, attempt);
    EXPECT_EQ(r.status, attempt < 3 ? "PENDING" : "FAILED");
    EXPECT_EQ(r.error_message, kFileGone);
    EXPECT_FALSE(r.error_code);
  }
  EXPECT_EQ(step(), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE type = 'SYSTEM'"), 1);
  auto retry = server->request("POST", "/api/jobs/" + id + "/retry");
  EXPECT_EQ(retry.status, 400);
  EXPECT_EQ(retry.json()["detail"], "Die hochgeladene Datei ist nicht mehr vorhanden. Bitte erneut hochladen.");
}

// The scope the model picks is deleted while the model works: the document is filed under the default
// scope with the scope question, the job does not fail.
TEST_F(QueueTest, ScopeDeletedDuringTheAnalysisFallsBackToTheDefault) {
  start();
  sql("INSERT INTO filing_scopes (id, name, slug, keywords, is_default) VALUES "
      "('wohnung-id', 'Wohnung', 'wohnung', '[]', 0)");
  Json answer = test::invoice_answer();
  answer["title"] = "Stromrechnung Wohnung";
  answer["filing_scope"] = "Wohnung";
  answer["filing_scope_confidence"] = 0.95;
  const std::string db_path = settings().sqlite_db_path();
  fake.set_handler("/api/chat", [&](const test::FakeRequest&) {
    // The handler runs while the worker waits for the model, and deletes the scope through a
    // second connection. SQLite allows one writer at a time, so this works as long as the worker
    // holds no write transaction during the request.
    db::Database other(db_path);
    other.run([](db::Session& s) {
      s.exec("DELETE FROM filing_scopes WHERE id = 'wohnung-id'");
      s.commit();
    });
    return FakeReply::chat(answer.dump(), kModel);
  });
  const std::string id = add_job(invoice_pdf("W-1"));
  EXPECT_EQ(step(), id);
  const Row r = row(id);
  ASSERT_EQ(r.status, "NEEDS_REVIEW") << r.error_message.value_or("");
  ASSERT_TRUE(r.document_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents d JOIN filing_scopes f ON f.id = d.filing_scope_id "
                   "WHERE f.is_default = 1 AND d.id = '" + *r.document_id + "'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM review_questions WHERE field_affected = 'filing_scope' AND document_id = '" +
                   *r.document_id + "'"),
            1);
}

// The finishing commit fails (a deferred constraint is checked only at COMMIT): no document, no archive
// copy left behind, and the working file stays for the next attempt.
TEST_F(QueueTest, FailedFinishingCommitLeavesNoArchiveCopy) {
  start();
  // blocker_parent stays empty, so the row the trigger adds violates its foreign key. Being
  // deferred, the violation does not stop the INSERT and surfaces at COMMIT, after the document
  // row was written.
  sql("CREATE TABLE blocker_parent (id TEXT PRIMARY KEY)");
  sql("CREATE TABLE commit_blocker (document_id TEXT REFERENCES blocker_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  sql("CREATE TRIGGER block_commit AFTER INSERT ON documents BEGIN INSERT INTO commit_blocker VALUES (NEW.id); END");
  const std::string id = add_job(invoice_pdf("C-1"));
  const std::string working = job_file(id);
  EXPECT_EQ(step(), id);
  const Row r = row(id);
  EXPECT_NE(r.status, "COMPLETED");
  EXPECT_FALSE(r.document_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  std::vector<std::string> archived;
  std::error_code ec;
  // The error code form is used because the archive folder may not exist when nothing was
  // archived.
  for (auto it = fs::recursive_directory_iterator(settings().ARCHIVE_DIR, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) archived.push_back(it->path().string());
  }
  EXPECT_TRUE(archived.empty()) << ::testing::PrintToString(archived);
  EXPECT_TRUE(fs::exists(working));
}

TEST_F(QueueTest, SoftDeletedDocumentIsNoDuplicate) {
  start();
  const std::string pdf = invoice_pdf("S-1");
  const std::string first = add_job(pdf, "a.pdf");
  ASSERT_EQ(step(), first);
  // The row stays in the table and just its status changes, so the final count is 2: the deleted
  // document and the new one.
  sql("UPDATE documents SET status = 'DELETED'");
  const std::string again = add_job(pdf, "b.pdf");
  ASSERT_EQ(step(), again);
  EXPECT_EQ(row(again).status, "COMPLETED");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 2);
}

TEST_F(QueueTest, ClaimIsLostWhenTheJobChangedMeanwhile) {
  start();
  const std::string id = add_job(invoice_pdf("C-1"));
  sql("UPDATE processing_jobs SET status = 'COMPLETED'");
  // A job that is no longer PENDING is not selected at all, hence nullopt; the empty string in the
  // next test means selected but not won.
  EXPECT_EQ(step(), std::nullopt);
  EXPECT_EQ(row(id).status, "COMPLETED");
}

// Another writer changes the job between the worker's select and its conditional update: the trigger
// swallows the update, exactly as the row would look to a compare-and-set that lost. Nothing runs;
// the job is taken on the next round once nothing interferes.
TEST_F(QueueTest, ClaimWhoseCompareAndSetFailsRunsNothing) {
  start();
  const std::string id = add_job(invoice_pdf("CAS-1"));
  // RAISE(IGNORE) drops the update of that row without an error, so the statement succeeds with no
  // row changed. The WHEN clause limits this to the claim and leaves other status changes alone.
  sql("CREATE TRIGGER lose_claim BEFORE UPDATE OF status ON processing_jobs "
      "WHEN OLD.status = 'PENDING' AND NEW.status = 'PROCESSING' BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(step(), std::string()) << "a lost claim is reported as a round without a job";
  EXPECT_EQ(row(id).status, "PENDING");
  EXPECT_EQ(fake.count("/api/chat"), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  sql("DROP TRIGGER lose_claim");
  EXPECT_EQ(step(), id);
  EXPECT_EQ(row(id).status, "COMPLETED");
}

// Data the database refuses is final: the job fails at once (one attempt), with one notice, no
// document and no archive copy; the working file stays for a retry after the cause is fixed.
TEST_F(QueueTest, DataErrorFailsTheJobAtOnce) {
  start();
  // RAISE(ABORT) fails the INSERT itself, unlike the deferred constraint above that fails at
  // COMMIT. Its text comes back as the tail of the job's error message.
  sql("CREATE TRIGGER refuse_document BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'Wert abgelehnt'); END");
  const std::string id = add_job(invoice_pdf("D-1"), "daten.pdf");
  const std::string working = job_file(id);
  EXPECT_EQ(step(), id);
  const Row r = row(id);
  EXPECT_EQ(r.status, "FAILED");
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(r.error_message, "Dokument konnte nicht gespeichert werden: Wert abgelehnt");
  EXPECT_FALSE(r.error_code);
  EXPECT_FALSE(r.document_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(files_in(settings().ARCHIVE_DIR), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE type = 'SYSTEM'"), 1);
  EXPECT_TRUE(fs::exists(working));
  EXPECT_EQ(step(), std::nullopt);
}

// A job from a mail account with a scope is filed there whatever the model picked; without the
// account's scope the model's pick stands.
TEST_F(QueueTest, MailAccountScopeIsForced) {
  start();
  sql("INSERT INTO filing_scopes (id, name, slug, keywords, is_default) VALUES "
      "('verein-id', 'Verein', 'verein', '[]', 0)");
  sql("INSERT INTO email_accounts (id, name, imap_host, username, encrypted_password, filing_scope_id) VALUES "
      "(1, 'Vereinspost', 'imap.example.org', 'kasse', 'x', 'verein-id'), "
      "(2, 'Privatpost', 'imap.example.org', 'erika', 'x', NULL)");
  struct Case {
    std::int64_t account;
    std::string scope_slug;
  };
  const std::vector<Case> cases = {{1, "verein"}, {2, "privat"}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh number per case keeps the second job from being taken for a duplicate of the first.
    const std::string id = add_job(invoice_pdf("MAIL-" + std::to_string(++n)), "anhang.pdf");
    // add_job writes source UPLOAD and no account, so the mail origin is added afterwards. The
    // worker is paused, so it cannot take the job in between.
    sql("UPDATE processing_jobs SET source = 'EMAIL', email_account_id = " + std::to_string(c.account) +
        " WHERE id = '" + id + "'");
    EXPECT_EQ(step(), id);
    const Row r = row(id);
    ASSERT_TRUE(r.document_id) << c.account << ": " << r.status << " " << r.error_message.value_or("");
    const std::string slug = app().db().run([&](db::Session& s) {
      auto q = s.statement(
          "SELECT f.slug FROM documents d JOIN filing_scopes f ON f.id = d.filing_scope_id WHERE d.id = ?");
      q.bind(1, *r.document_id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string();
    });
    EXPECT_EQ(slug, c.scope_slug) << "account " << c.account;
  }
}

// The pause switch is read between jobs: the running job finishes, the next one waits for resume.
TEST_F(QueueTest, PausingWhileAJobRunsLetsItFinishAndHoldsTheNext) {
  // Shared with the fake's handler, which may outlive this test body's locals.
  struct Gate {
    // The first model call reports through asked and then waits for released, which keeps the
    // first job in PROCESSING while the test pauses the queue. release must be declared before
    // released, whose initialiser takes its future.
    std::promise<void> release, asked;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_call{true};
  };
  auto gate = std::make_shared<Gate>();
  auto asked = gate->asked.get_future();
  fake.set_handler("/api/chat", [gate](const test::FakeRequest&) {
    // exchange returns true once and false afterwards, so the second job is answered at once; a
    // second set_value on the same promise would throw.
    if (gate->first_call.exchange(false)) {
      gate->asked.set_value();
      (void)gate->released.wait_for(std::chrono::seconds(60));
    }
    return FakeReply::chat(test::invoice_answer().dump(), kModel);
  });
  start(Queue::Running);
  const std::string running = add_job(invoice_pdf("PW-1"), "eins.pdf", "PENDING", 20);
  const std::string waiting = add_job(invoice_pdf("PW-2"), "zwei.pdf", "PENDING", 10);
  asio::post(app().ioc(), [this] { app().queue_control().notify(); });
  // Waiting for asked before pausing makes sure that the first job is already running; a pause
  // before its claim would hold both jobs.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(row(running).status, "PROCESSING");
  EXPECT_EQ(server->request("POST", "/api/jobs/pause").status, 200);
  // Released after the pause was confirmed, so the worker meets the pause when it looks for its
  // next job.
  gate->release.set_value();
  EXPECT_EQ(wait_final(running)["status"], "COMPLETED");
  // Nothing signals "the worker looked and stayed idle"; a short real wait gives it the chance to
  // (wrongly) claim the next job right after the first one ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row(waiting).status, "PENDING");
  EXPECT_EQ(server->request("POST", "/api/jobs/resume").status, 200);
  EXPECT_EQ(wait_final(waiting)["status"], "COMPLETED");
}

TEST_F(QueueTest, RecoveryResetsInterruptedJobsAndEndsThemAfterTheLastAttempt) {
  start();
  const std::string first = add_job("x", "eins.pdf", "PROCESSING");
  const std::string third = add_job("y", "drei.pdf", "PROCESSING");
  // Two attempts used: the interrupted run counts as the third, so 2 + 1 = 3 ends this job, while
  // the first goes from 0 to 1 and waits again.
  sql("UPDATE processing_jobs SET retry_count = 2 WHERE id = '" + third + "'");
  const std::string done = add_job("z", "fertig.pdf", "COMPLETED");
  const int reset = app().db().run([&](db::Session& s) { return recover_interrupted_jobs(s, settings()); });
  EXPECT_EQ(reset, 2);
  const Row a = row(first), c = row(third);
  EXPECT_EQ(a.status, "PENDING");
  EXPECT_EQ(a.retry_count, 1);
  EXPECT_EQ(a.error_message, RESTART_RETRY_MESSAGE);
  EXPECT_EQ(c.status, "FAILED");
  EXPECT_EQ(c.retry_count, 3);
  EXPECT_EQ(c.error_message, RESTART_FAILED_MESSAGE);
  EXPECT_EQ(row(done).status, "COMPLETED");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE type = 'SYSTEM'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs WHERE processing_started_at IS NOT NULL"), 0);
}

TEST_F(QueueTest, PurgeRemovesDuplicateCopiesOnly) {
  start();
  const std::string dup = add_job("a", "dup.pdf", "FAILED");
  const std::string other = add_job("b", "fehler.pdf", "FAILED");
  sql("UPDATE processing_jobs SET error_code = 'DUPLICATE' WHERE id = '" + dup + "'");
  // Run on the server's loop like step(). Both rows stay in the table; what goes is the working
  // file of the duplicate.
  const int removed = asio::co_spawn(app().ioc(), purge_duplicate_upload_copies(app().worker()), asio::use_future).get();
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(fs::exists(job_file(dup)));
  EXPECT_TRUE(fs::exists(job_file(other)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs"), 2);
}

// ---- the jobs API ----

TEST_F(QueueTest, JobListFiltersPagesAndRejectsUnknownStatuses) {
  start();
  const std::string a = add_job("1", "a.pdf", "PENDING", 30);
  const std::string b = add_job("2", "b.pdf", "FAILED", 20);
  const std::string c = add_job("3", "c.pdf", "COMPLETED", 10);
  Json all = server->get("/api/jobs").json();
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 20);
  ASSERT_EQ(all["items"].size(), 3U);
  EXPECT_EQ(all["items"][0]["id"], c);  // newest first
  EXPECT_FALSE(all["items"][0].contains("ocr_text"));

  // Blanks are trimmed, case is ignored, empty parts are skipped and a repeated status counts
  // once, so this asks for PENDING and FAILED and leaves out the completed job.
  Json some = server->get("/api/jobs?status=%20pending,,FAILED,pending").json();
  EXPECT_EQ(some["total"], 2);
  EXPECT_EQ(some["items"][0]["id"], b);
  EXPECT_EQ(some["items"][1]["id"], a);

  // Three jobs in pages of two: page 2 holds the remaining one, the oldest, while total still
  // counts the whole list.
  Json second_page = server->get("/api/jobs?page=2&page_size=2").json();
  EXPECT_EQ(second_page["total"], 3);
  ASSERT_EQ(second_page["items"].size(), 1U);
  EXPECT_EQ(second_page["items"][0]["id"], a);

  // Unknown values are reported together in the order given, and the valid PENDING between them is
  // not named; the request is rejected although one value was good.
  auto bad = server->get("/api/jobs?status=foo,PENDING,bar");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["detail"], "Unbekannter Job-Status: foo, bar");
  EXPECT_EQ(server->get("/api/jobs?page_size=101").status, 422);
  EXPECT_EQ(server->get("/api/jobs?page=0").status, 422);
}

TEST_F(QueueTest, RetryAndDismissRules) {
  start();
  struct Case {
    std::string status;
    int retry_status;
    std::string retry_detail;
    int dismiss_status;
  };
  const std::vector<Case> cases = {
      {"COMPLETED", 400, "Nur fehlgeschlagene Jobs können wiederholt werden", 400},
      {"PENDING", 400, "Nur fehlgeschlagene Jobs können wiederholt werden", 400},
      {"AWAITING_SPLIT", 409,
       "Dieser Stapel wird über den Aufteilungs-Editor bearbeitet — eine Wiederholung ist nicht möglich.", 400},
      {"SPLIT", 409, "Dieser Stapel wird über den Aufteilungs-Editor bearbeitet — eine Wiederholung ist nicht möglich.",
       204},
  };
  for (const auto& c : cases) {
    const std::string id = add_job("inhalt", "x.pdf", c.status);
    auto retry = server->request("POST", "/api/jobs/" + id + "/retry");
    EXPECT_EQ(retry.status, c.retry_status) << c.status;
    EXPECT_EQ(retry.json()["detail"], c.retry_detail) << c.status;
    auto dismiss = server->request("DELETE", "/api/jobs/" + id);
    EXPECT_EQ(dismiss.status, c.dismiss_status) << c.status;
    // A 204 answer carries no body, so the text is compared for refusals alone.
    if (c.dismiss_status == 400) {
      EXPECT_EQ(dismiss.json()["detail"], "Nur fehlgeschlagene Jobs können entfernt werden");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs WHERE id = '" + id + "'"), c.dismiss_status == 204 ? 0 : 1);
  }
  EXPECT_EQ(server->request("POST", "/api/jobs/unbekannt/retry").json()["detail"], "Job nicht gefunden");
  EXPECT_EQ(server->request("DELETE", "/api/jobs/unbekannt").status, 404);

  // A failed job with its file: back to PENDING with a fresh count.
  const std::string failed = add_job("inhalt", "f.pdf", "FAILED");
  sql("UPDATE processing_jobs SET retry_count = 3, error_message = 'x', processing_started_at = '2024-01-01 00:00:00' "
      "WHERE id = '" +
      failed + "'");
  auto retry = server->request("POST", "/api/jobs/" + failed + "/retry");
  EXPECT_EQ(retry.json(), Json({{"message", "Job wird erneut verarbeitet"}, {"job_id", failed}}));
  const Row r = row(failed);
  EXPECT_EQ(r.status, "PENDING");
  EXPECT_EQ(r.retry_count, 0);
  EXPECT_FALSE(r.error_message);

  // Dismissing a failed job removes its working file.
  const std::string gone = add_job("inhalt", "g.pdf", "FAILED");
  // Read before the DELETE, since job_file() returns an empty string once the row is gone.
  const std::string path = job_file(gone);
  EXPECT_EQ(server->request("DELETE", "/api/jobs/" + gone).status, 204);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(QueueTest, DismissingAWaitingBatchDiscardsIt) {
  start();
  // The batch and the job refer to each other, so the job is inserted first, then the batch naming
  // it, then the job is updated. With a batch behind it the AWAITING_SPLIT job can be dismissed;
  // the same status without one is refused in the test before.
  const std::string job = add_job("inhalt", "stapel.pdf", "AWAITING_SPLIT");
  const std::string batch = db::new_uuid();
  const fs::path batch_dir = fs::path(settings().split_dir()) / batch;
  fs::create_directories(batch_dir);
  std::ofstream(batch_dir / "source.pdf") << "stapel";
  sql("INSERT INTO split_batches (id, origin, status, version, source_job_id, job_source, original_filename, "
      "file_path, file_hash) VALUES ('" +
      batch + "', 'AUTO', 'PROPOSED', 3, '" + job + "', 'UPLOAD', 'stapel.pdf', '" +
      (batch_dir / "source.pdf").string() + "', 'abc')");
  sql("UPDATE processing_jobs SET split_batch_id = '" + batch + "', split_role = 'SOURCE' WHERE id = '" + job + "'");
  EXPECT_EQ(server->request("DELETE", "/api/jobs/" + job).status, 204);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM split_batches WHERE status = 'DISCARDED' AND finished_at IS NOT NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs WHERE id = '" + job + "'"), 0);
  EXPECT_FALSE(fs::exists(batch_dir));
}

// ---- the batch-scan stage in the worker ----

TEST_F(QueueTest, ABatchScanWaitsForTheSplitEditorAndAnAbortedSplitRequestFailsAtOnce) {
  start(Queue::Paused, [](config::Settings& s) { s.SPLIT_USE_LLM = false; });
  std::vector<std::vector<std::string>> pages;
  for (int n = 1; n <= 3; ++n) {
    pages.push_back({"Musterfirma GmbH, Hauptstrasse " + std::to_string(n), "Schreiben Nummer " + std::to_string(n),
                     "Seite " + std::to_string(n) + " des Stapels"});
  }
  // Split before the analysis: the batch waits in the editor even without a proposed cut, and the
  // model is not asked about the document.
  const std::string forced = add_job(test::text_pdf(pages), "stapel.pdf");
  sql("UPDATE processing_jobs SET split_mode = 'FORCE' WHERE id = '" + forced + "'");
  EXPECT_EQ(step(), forced);
  EXPECT_EQ(row(forced).status, "AWAITING_SPLIT");
  EXPECT_FALSE(row(forced).document_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM split_batches WHERE status = 'PROPOSED' AND page_count = 3 AND "
                   "source_job_id = '" + forced + "'"), 1);
  // The job now points at the file kept for the batch, no longer at the one named after its id.
  EXPECT_EQ(fs::path(job_file(forced)).filename(), "source.pdf");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE title = 'Stapel aufteilen'"), 1);
  EXPECT_EQ(fake.count("/api/chat"), 0u);

  // A split of an archived document whose batch is gone cannot go on: failed at once, no retry.
  pages[0].push_back("Anderer Inhalt als der wartende Stapel");
  const std::string request = add_job(test::text_pdf(pages), "archiviert.pdf");
  sql("UPDATE processing_jobs SET split_mode = 'FORCE', source = 'SPLIT_REQUEST' WHERE id = '" + request + "'");
  EXPECT_EQ(step(), request);
  const Row failed = row(request);
  EXPECT_EQ(failed.status, "FAILED");
  EXPECT_EQ(failed.error_message,
            "Die Aufteilung wurde abgebrochen – bitte am Dokument erneut „Dokument aufteilen“ wählen.");
  // nullopt here covers both jobs: the failed one is not repeated, and the one waiting for the
  // editor is not picked up.
  EXPECT_EQ(step(), std::nullopt);
}

// ---- a killed process ----

TEST_F(QueueTest, JobOfAKilledProcessIsRecoveredAtTheNextStart) {
  // The model never answers, so the job stays PROCESSING until the process is killed.
  fake.set_handler("/api/chat", [](const test::FakeRequest&) { return FakeReply::hang_forever(); });
  // A folder of its own, because the first test server, the separate process and the second test
  // server must work on the same database and upload folder one after the other.
  test::TempDir root;
  config::Settings s = test::test_settings(root.path());
  s.OLLAMA_BASE_URL = fake.base_url();
  s.OLLAMA_MODEL = kModel;
  const std::string pdf = invoice_pdf("K-1");
  fs::create_directories(s.UPLOAD_DIR);
  {
    // Migrate and queue the job before the first start.
    start(Queue::Paused, [&](config::Settings& cfg) {
      // Replacing the whole settings object drops what start() set before, so the address of the
      // fake is entered again; the model can stay out because this server processes nothing.
      cfg = test::test_settings(root.path());
      cfg.OLLAMA_BASE_URL = fake.base_url();
    });
    // The first server is gone before the row is written and the process starts, so no two of them
    // share the database.
    server.reset();
  }
  const std::string id = db::new_uuid();
  const fs::path file = fs::path(s.UPLOAD_DIR) / (id + ".pdf");
  std::ofstream(file, std::ios::binary) << pdf;
  {
    // add_job needs a running server, so a similar row is written here through a connection of its
    // own, closed at the end of the block.
    db::Database database(s.sqlite_db_path());
    database.run([&](db::Session& sess) {
      auto q = sess.statement(
          "INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "source, status, retry_count, split_mode, created_at, updated_at) VALUES (?, 'k.pdf', ?, ?, 'pdf', ?, "
          "'UPLOAD', 'PENDING', 0, 'AUTO', ?, ?)");
      const auto now = UtcTime::now().to_db();
      q.bind(1, id);
      q.bind(2, id + ".pdf");
      q.bind(3, file.string());
      q.bind(4, static_cast<std::int64_t>(pdf.size()));
      q.bind(5, now);
      q.bind(6, now);
      q.exec();
      sess.commit();
    });
  }

  test::BackendProcess backend(root.path(), test::backend_environment(s));
  backend.start();
  // Wait until the worker has claimed the job and asked the model.
  ASSERT_TRUE(test::eventually([&] { return !fake.requests("/api/chat").empty(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(50)))
      << "the worker never reached the analysis";
  // SIGKILL cannot be caught, so no shutdown code runs and the job is left as the worker had it.
  const int status = backend.stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Takes out the hanging handler; otherwise the step() below would wait for an answer that does
  // not come.
  fake.clear_script();
  Json answer = test::invoice_answer();
  answer["title"] = "Stromrechnung K";
  fake.set_chat_content(answer.dump());
  start(Queue::Paused, [&](config::Settings& cfg) {
    cfg = test::test_settings(root.path());
    cfg.OLLAMA_BASE_URL = fake.base_url();
    cfg.OLLAMA_MODEL = kModel;
  });
  // The recovery has run during start(): the killed run counts as one attempt. The worker is
  // paused, so PENDING can be seen before step() finishes the job.
  const Row r = row(id);
  EXPECT_EQ(r.status, "PENDING");
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(r.error_message, RESTART_RETRY_MESSAGE);
  EXPECT_EQ(step(), id);
  EXPECT_EQ(row(id).status, "COMPLETED");
}

}  // namespace
}  // namespace ordvena::queue
