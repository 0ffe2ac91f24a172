/*
 * Tests bulk re-analysis runs by driving the runner by hand, one item per step, and reading the
 * outcome through the HTTP routes and the tables. Time comes from a manual clock that records its
 * sleeps, so back-off delays are summed up instead of waited for. The model server is made absent,
 * failing or healthy between steps to tell apart a waiting run, a failed item and a proposal.
 * Pausing, cancelling and recovery after a restart are checked in the middle of a run as well as
 * between steps.
 */
#include <numeric>

#include "intake/queue_control.hpp"
#include "reanalysis/proposal_store.hpp"
#include "reanalysis/runs.hpp"
#include "reanalysis_fixture.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::reanalysis::test {
namespace {

using ordvena::test::FakeReply;
using ordvena::test::FakeRequest;

// Built before the application that runs on it.
struct ClockHolder {
  // A fixed start time gives every test the same wall clock.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(Clock::WallTime{std::chrono::seconds{1'750'000'000}});
};

// Bases are constructed in the order they are listed here, so ClockHolder has to stay first: the
// fixture's constructor already receives its clock.
class Runs : protected ClockHolder, public ReanalysisFixture {
protected:
  // The queue has to be running, because the runner does no work while the queue is paused.
  Runs() : ClockHolder(), ReanalysisFixture(clock, ordvena::test::Queue::Running) {
    server->change_settings([](config::Settings& s) { s.OLLAMA_MAX_RETRIES = 0; });
    Json a = model_answer();
    // The stored amount is 119.0 from kBill, so 150.0 is a difference to propose.
    a["amount"] = 150.0;  // every document gets a proposal
    fake.set_chat_content(a.dump());
  }

  // One step of the runner, on the application's loop.
  bool step() {
    // True means the step did something, which includes a failed attempt or a back-off wait. False
    // means there was nothing to do or the run was held back.
    return boost::asio::co_spawn(app().ioc(), app().reanalysis_runner().process_next_item(), boost::asio::use_future)
        .get();
  }
  std::string start(const std::vector<std::string>& ids) {
    auto r = server->post_json("/api/reanalysis/runs", Json{{"document_ids", ids}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["id"];
  }
  Json current() { return server->get("/api/reanalysis/runs/current").json(); }
  std::string item(const std::string& doc) {
    // Looks the item up by document alone, which is unambiguous only while the document belongs to
    // a single run.
    return scalar("SELECT status FROM reanalysis_run_items WHERE document_id = '" + doc + "'");
  }
  // Seconds slept on the clock since the last call.
  long long slept() {
    // A single wait may be slept in several short pieces, so the new entries are added up. The
    // index then moves to the end, and the next call starts from zero.
    const auto sleeps = clock->sleeps();
    const auto total = std::accumulate(sleeps.begin() + static_cast<std::ptrdiff_t>(counted_sleeps_), sleeps.end(),
                                       Clock::Duration::zero());
    counted_sleeps_ = sleeps.size();
    return std::chrono::duration_cast<std::chrono::seconds>(total).count();
  }
  void model_down(bool down) {
    // Only the configured URL changes. The fake server stays up with its script, so switching back
    // needs no new setup.
    const std::string url = down ? std::string("http://127.0.0.1:9") : fake.base_url();
    server->change_settings([url](config::Settings& s) { s.OLLAMA_BASE_URL = url; });
  }

  std::size_t counted_sleeps_ = 0;
};

TEST_F(Runs, PreviewAndSelectionRules) {
  add({.id = "gone", .status = "DELETED"});
  add({.id = "checked", .review_status = "REVIEWED"});
  add({.id = "blank", .ocr_text = " \n\t "});
  add({.id = "current", .analysis_model = kModel});
  add({.id = "proposed"});
  // A stored proposal of the current model takes this document out of the "outdated" selection
  // although the document itself names no analysis model.
  exec(std::string("INSERT INTO reanalysis_proposals (id, document_id, model, analysis, created_at) VALUES ('p', "
                   "'proposed', '") + kModel + "', '{}', '2024-01-01 00:00:00.000000')");
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back("e" + std::to_string(i));
    add({.id = ten.back(), .analysis_model = "alt:1b"});
  }

  struct Case {
    Json request;
    Json preview;
  };
  // The estimates follow from 45 seconds per document and 90 with a new text recognition: 10 give
  // 450 or 900. In the last case "blank" joins the ten, so 11 times 90 gives 990. "gone" is
  // counted as missing only when it is named; the outdated selection does not pick it up at all.
  const std::vector<Case> cases = {
      {Json{{"document_ids", {"gone", "checked", "blank", "unbekannt"}}},
       Json{{"eligible", 0}, {"reviewed_excluded", 1}, {"no_text_excluded", 1}, {"deleted_or_missing", 2},
            {"estimate_seconds", 0}, {"model", kModel}}},
      {Json{{"document_ids", ten}, {"with_ocr", true}},
       Json{{"eligible", 10}, {"reviewed_excluded", 0}, {"no_text_excluded", 0}, {"deleted_or_missing", 0},
            {"estimate_seconds", 900}, {"model", kModel}}},
      // Not analysed with the current model and without a proposal of it; the blank text counts only
      // without a new recognition.
      {Json{{"outdated", true}},
       Json{{"eligible", 10}, {"reviewed_excluded", 1}, {"no_text_excluded", 1}, {"deleted_or_missing", 0},
            {"estimate_seconds", 450}, {"model", kModel}}},
      {Json{{"outdated", true}, {"with_ocr", true}},
       Json{{"eligible", 11}, {"reviewed_excluded", 1}, {"no_text_excluded", 0}, {"deleted_or_missing", 0},
            {"estimate_seconds", 990}, {"model", kModel}}},
  };
  for (const auto& c : cases) {
    auto r = server->post_json("/api/reanalysis/runs/preview", c.request);
    ASSERT_EQ(r.status, 200) << c.request.dump() << ": " << r.body;
    EXPECT_EQ(r.json(), c.preview) << c.request.dump();
  }
  // Naming documents and asking for outdated ones exclude each other, and giving neither is
  // refused with the same message.
  for (const Json& bad : {Json{{"document_ids", {"e1"}}, {"outdated", true}}, Json::object()}) {
    auto r = server->post_json("/api/reanalysis/runs/preview", bad);
    ASSERT_EQ(r.status, 422) << bad.dump();
    EXPECT_NE(r.body.find("Entweder Dokumente auswählen oder „nicht mit aktuellem Modell“ wählen."), std::string::npos);
  }
  // The first case has no eligible document, so the start is refused and no run is left behind, as
  // the 404 shows.
  auto r = server->post_json("/api/reanalysis/runs", cases[0].request);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"], "Keine Dokumente zum Neu-Analysieren.");
  EXPECT_EQ(server->get("/api/reanalysis/runs/current").status, 404);

  // One active run at a time: a second start answers with the active one.
  const std::string run = start({"e1", "e2"});
  // This selection has eligible documents of its own, so the refusal comes from the active run
  // alone. Its total of 2 shows that the second request added nothing to it.
  r = server->post_json("/api/reanalysis/runs", Json{{"outdated", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "Es läuft bereits eine Neu-Analyse.");
  EXPECT_EQ(r.json()["run"]["id"], run);
  EXPECT_EQ(r.json()["run"]["total"], 2);
}

// Covers what may hold a run back, the order of its items and what happens exactly once when it
// ends.
TEST_F(Runs, TheQueueGoesFirstAndTheLastItemFinishesTheRunOnce) {
  add({.id = "a", .created_at = "2024-01-01 00:00:00.000000"});
  add({.id = "b", .created_at = "2024-01-02 00:00:00.000000"});
  const std::string run = start({"b", "a"});

  // A job of the processing queue is running: the run waits for it.
  exec("INSERT INTO processing_jobs (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
       "source, status) VALUES ('job', 'x.pdf', 'x.pdf', '/x.pdf', 'pdf', 1, 'UPLOAD', 'PROCESSING')");
  EXPECT_FALSE(step());
  EXPECT_EQ(item("a"), "PENDING");
  // With the job gone, the pause switch is the only thing left that can block the next step.
  exec("DELETE FROM processing_jobs");
  // The pause switch lives on the event loop.
  server->on_loop([this] { app().queue_control().pause_queue(); });
  EXPECT_FALSE(step());
  server->on_loop([this] { app().queue_control().resume_queue(); });

  // Creation order, not request order.
  EXPECT_TRUE(step());
  EXPECT_EQ(item("a"), "PROPOSED");
  EXPECT_EQ(item("b"), "PENDING");
  EXPECT_EQ(current()["status"], "RUNNING");
  EXPECT_TRUE(step());
  EXPECT_EQ(item("b"), "PROPOSED");
  // The run becomes DONE within the step that handles its last item; no extra step is needed to
  // close it.
  Json summary = current();
  EXPECT_EQ(summary["status"], "DONE");
  EXPECT_EQ(summary["done"], 2);
  EXPECT_EQ(summary["proposed"], 2);
  EXPECT_FALSE(summary["finished_at"].is_null());
  // A further step finds nothing to do and must not send the notification a second time.
  EXPECT_FALSE(step());
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications WHERE type = 'REANALYSIS_DONE'"), "1");
  EXPECT_EQ(scalar("SELECT message FROM notifications"), "2 Vorschläge, 0 unverändert, 0 Fehler");
  EXPECT_EQ(scalar("SELECT count(*) FROM reanalysis_proposals WHERE run_id = '" + run + "'"), "2");

  // Three different refusals: a finished run is a conflict, an unknown run is not found, and an
  // unknown action is invalid even for a run that exists.
  auto r = server->request("POST", "/api/reanalysis/runs/" + run + "/pause");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "Der Neu-Analyse-Lauf ist bereits beendet.");
  EXPECT_EQ(server->request("POST", "/api/reanalysis/runs/unbekannt/pause").status, 404);
  EXPECT_EQ(server->request("POST", "/api/reanalysis/runs/" + run + "/springen").status, 422);
}

// An unreachable server is no fault of the document: the item stays PENDING however often the step
// is repeated, and the run as a whole waits.
TEST_F(Runs, AnAbsentModelServerMakesTheRunWaitWithGrowingBackOff) {
  add({.id = "a", .created_at = "2024-01-01 00:00:00.000000"});
  add({.id = "b", .created_at = "2024-01-02 00:00:00.000000"});
  start({"a", "b"});
  model_down(true);
  (void)slept();
  std::vector<long long> waits;
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(step());
    waits.push_back(slept());
  }
  // The delay grows with each failed step and stays at 900 seconds from the fifth on.
  EXPECT_EQ(waits, (std::vector<long long>{30, 60, 120, 300, 900, 900}));
  EXPECT_EQ(item("a"), "PENDING");
  Json summary = current();
  EXPECT_EQ(summary["status"], "WAITING_AI");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the technical detail after it open.
  EXPECT_EQ(summary["last_error"].get<std::string>().rfind("Die Re-Analyse ist fehlgeschlagen: ", 0), 0u);

  model_down(false);
  // The delay was already slept at the end of the failing step, so the first step after recovery
  // works at once and clears both the error and the back-off counter.
  EXPECT_TRUE(step());
  EXPECT_EQ(slept(), 0);
  EXPECT_EQ(item("a"), "PROPOSED");
  summary = current();
  EXPECT_EQ(summary["status"], "RUNNING");
  EXPECT_TRUE(summary["last_error"].is_null());
  EXPECT_EQ(app().reanalysis_runner().backoff_count(), 0);
}

TEST_F(Runs, ThreeServerErrorsFailOneItemAndTheRunGoesOn) {
  add({.id = "a", .created_at = "2024-01-01 00:00:00.000000"});
  add({.id = "b", .created_at = "2024-01-02 00:00:00.000000"});
  start({"a", "b"});
  // The server answers, but with an error. Unlike an absent server this counts against the
  // document, and the back-off counter stays at 0.
  fake.set_handler("/api/chat", [](const FakeRequest&) { return FakeReply::error(500, "kaputt"); });
  EXPECT_TRUE(step());
  EXPECT_TRUE(step());
  EXPECT_EQ(item("a"), "PENDING");
  EXPECT_TRUE(step());  // the third server error of the same document
  EXPECT_EQ(item("a"), "FAILED");
  EXPECT_EQ(current()["status"], "RUNNING");
  EXPECT_EQ(app().reanalysis_runner().backoff_count(), 0);
  fake.clear_script();
  EXPECT_TRUE(step());
  EXPECT_EQ(item("b"), "PROPOSED");
  Json summary = current();
  EXPECT_EQ(summary["status"], "DONE");
  EXPECT_EQ(summary["failed"], 1);
  ASSERT_EQ(summary["failures"].size(), 1u);
  EXPECT_EQ(summary["failures"][0]["document_id"], "a");
  EXPECT_EQ(summary["failures"][0]["title"], "Stromrechnung");
  EXPECT_EQ(summary["failures"][0]["error"].get<std::string>().rfind("Die Re-Analyse ist fehlgeschlagen: ", 0), 0u);
  EXPECT_EQ(scalar("SELECT message FROM notifications"), "1 Vorschläge, 0 unverändert, 1 Fehler");
}

TEST_F(Runs, PauseResumeAndCancel) {
  add({.id = "a", .created_at = "2024-01-01 00:00:00.000000"});
  add({.id = "b", .created_at = "2024-01-02 00:00:00.000000"});
  add({.id = "c", .created_at = "2024-01-03 00:00:00.000000"});
  const std::string run = start({"a", "b", "c"});

  // Pausing during a model wait ends the wait at the next 5-second step.
  model_down(true);
  auto* db = &app().db();
  // The hook runs on the clock's sleep, so the pause arrives while the runner is waiting. The
  // first delay would be 30 seconds; only 5 are slept because the status is looked at again after
  // each piece.
  clock->on_sleep([db] {
    db->run([](db::Session& s) {
      s.exec("UPDATE reanalysis_runs SET status = 'PAUSED'");
      s.commit();
    });
  });
  (void)slept();
  EXPECT_TRUE(step());
  EXPECT_EQ(slept(), 5);
  // Without removing the hook, a later sleep would pause the resumed run again.
  clock->on_sleep({});
  EXPECT_EQ(current()["status"], "PAUSED");
  EXPECT_FALSE(step());
  model_down(false);

  auto r = server->request("POST", "/api/reanalysis/runs/" + run + "/resume");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "RUNNING");
  r = server->request("POST", "/api/reanalysis/runs/" + run + "/resume");  // already running: unchanged
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["status"], "RUNNING");

  // Cancelled while the document is being analysed: that document keeps its proposal and its item
  // its state; the others are skipped.
  auto* srv = server.get();
  const std::string target = "/api/reanalysis/runs/" + run + "/cancel";
  Json a = model_answer();
  a["amount"] = 150.0;
  // The cancel request is sent from inside the model call, which places it between the start and
  // the end of the work on "a". The handler still returns a full answer, so there is a result to
  // keep.
  fake.set_handler("/api/chat", [srv, target, a](const FakeRequest&) {
    EXPECT_EQ(srv->request("POST", target).status, 200);
    return FakeReply::chat(a.dump());
  });
  EXPECT_TRUE(step());
  fake.clear_script();
  EXPECT_EQ(item("a"), "PROPOSED");
  EXPECT_EQ(item("b"), "SKIPPED");
  EXPECT_EQ(item("c"), "SKIPPED");
  EXPECT_EQ(scalar("SELECT count(*) FROM reanalysis_proposals WHERE document_id = 'a'"), "1");
  Json summary = current();
  EXPECT_EQ(summary["status"], "CANCELLED");
  EXPECT_EQ(summary["skipped"], 2);
  // A cancelled run sends no notification, unlike one that reaches DONE.
  EXPECT_EQ(scalar("SELECT count(*) FROM notifications"), "0");
  EXPECT_FALSE(step());
}

TEST_F(Runs, ARestartPutsTheInterruptedItemBack) {
  add({.id = "a"});
  start({"a"});
  // Leaves the item as a process that stopped in the middle of an analysis would: marked as in
  // work with nobody working on it.
  exec("UPDATE reanalysis_run_items SET status = 'PROCESSING'");
  EXPECT_EQ(with_db([](db::Session& s) { return recover_reanalysis_runs(s); }), 1);
  EXPECT_EQ(item("a"), "PENDING");
  EXPECT_EQ(current()["status"], "RUNNING");
  EXPECT_TRUE(step());
  EXPECT_EQ(item("a"), "PROPOSED");
  EXPECT_EQ(current()["status"], "DONE");
}

}  // namespace
}  // namespace ordvena::reanalysis::test
