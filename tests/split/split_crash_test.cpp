// The real executable killed with SIGKILL at several points of a confirmed split; every restart's
// recovery leads to a state from which the split completes with every part archived exactly once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "ai/llm_service.hpp"
#include "db/database.hpp"
#include "split/split_fixture.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/backend_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;
using ordvena::test::FakeReply;

constexpr const char* kModel = "qwen2.5:7b";

// A JSON request to the executable under test and its answer.
std::pair<int, Json> post(std::uint16_t port, const std::string& target, const Json& body) {
  const auto r =
      ordvena::test::loopback_request(port, "POST", target, body.dump(), {{"content-type", "application/json"}});
  return {r.status, Json::parse(r.body, nullptr, false)};
}

// Sends a request on a thread of its own without waiting for the answer (the process is killed
// while it works on it).
void post_detached(std::uint16_t port, const std::string& target, const Json& body) {
  std::thread([port, target, body] {
    try {
      (void)post(port, target, body);
    } catch (const std::exception&) {
    }
  }).detach();
}

// Waits for `ready` up to two minutes, polled every 50 ms (each poll opens the database): a safety net
// against a hang, not a speed requirement.
bool eventually(const std::function<bool()>& ready) {
  return ordvena::test::eventually(ready, std::chrono::minutes(2), std::chrono::milliseconds(50));
}

class SplitCrash : public ::testing::Test {
 protected:
  SplitCrash() : settings(ordvena::test::test_settings(root.path())) {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    fake.set_models({kModel});
    fake.set_chat_content(test::letter_answer("Schreiben").dump());
    settings.OLLAMA_BASE_URL = fake.base_url();
    settings.OLLAMA_MODEL = kModel;
    settings.OLLAMA_MAX_RETRIES = 1;
    settings.QUEUE_POLL_INTERVAL = 1;
  }

  std::string q(const std::string& sql, const std::string& param = {}) {
    db::Database database(settings.sqlite_db_path());
    auto s = database.open_session();
    return test::scalar(s, sql, param);
  }

  // The executable on the suite's data; returned once it answers HTTP.
  std::unique_ptr<ordvena::test::BackendProcess> start() {
    auto b = std::make_unique<ordvena::test::BackendProcess>(root.path(), ordvena::test::backend_environment(settings));
    b->start();
    EXPECT_NE(b->wait_until_answering(), 0) << "the backend never answered";
    return b;
  }

  // What must hold after every crash: each part index archived at most once, the batch file kept.
  void expect_consistent(const test::SeededBatch& batch) {
    EXPECT_TRUE(fs::exists(batch.source)) << "the batch file went before all parts were archived";
    EXPECT_EQ(q("SELECT COUNT(*) FROM (SELECT split_part_index FROM documents WHERE split_batch_id = ? AND "
                "status != 'DELETED' GROUP BY split_part_index HAVING COUNT(*) > 1)",
                batch.batch_id),
              "0");
  }

  ordvena::test::TempDir root;
  config::Settings settings;
  ordvena::test::FakeOllama fake;
};

TEST_F(SplitCrash, KilledAnywhereInAConfirmTheSplitStillCompletesOnce) {
  test::SeededBatch batch;
  {
    // Schema and the batch waiting in the editor.
    ordvena::test::TestServer server([&](config::Settings& s) { s = settings; });
    batch = server.app().db().run(
        [&](db::Session& s) { return test::seed_proposed_batch(s, settings, 4, "Scan.pdf", {2}); });
  }
  const fs::path folder = batch.source.parent_path();
  const Json parts = Json::array({Json{{"pages", {1, 2}}}, Json{{"pages", {3, 4}}}});
  const std::string confirm = "/api/split/" + batch.batch_id + "/confirm";

  // 1. and 2. Killed while a part file is being written (its temporary file is a pipe nobody reads,
  // so writing it blocks): first part 1, then part 2 with part 1 already on disk.
  for (const char* blocked : {"teil-01.pdf.tmp", "teil-02.pdf.tmp"}) {
    ASSERT_EQ(mkfifo((folder / blocked).c_str(), 0600), 0);
    const int version = std::stoi(q("SELECT version FROM split_batches WHERE id = ?", batch.batch_id));
    auto backend = start();
    post_detached(backend->port(), confirm, Json{{"version", version}, {"parts", parts}});
    ASSERT_TRUE(eventually([&] {
      return q("SELECT status FROM split_batches WHERE id = ?", batch.batch_id) == "SPLITTING" &&
             (std::string(blocked) == "teil-01.pdf.tmp" || fs::exists(folder / "teil-01.pdf"));
    })) << blocked;
    backend->stop(SIGKILL);
    expect_consistent(batch);
    EXPECT_EQ(q("SELECT COUNT(*) FROM processing_jobs WHERE split_role = 'PART'"), "0");
    // The restart's recovery puts the batch back into the editor without leftovers.
    auto restarted = start();
    EXPECT_EQ(q("SELECT status || '/' || error_message FROM split_batches WHERE id = ?", batch.batch_id),
              "PROPOSED/Die Aufteilung wurde durch einen Neustart unterbrochen.");
    EXPECT_FALSE(fs::exists(folder / "teil-01.pdf"));
    EXPECT_FALSE(fs::exists(folder / blocked));
    restarted->stop();
  }

  // 3. Killed after the confirm answered, while the worker analyses part 1.
  std::atomic<int> calls{0};
  fake.set_handler("/api/chat", [&](const ordvena::test::FakeRequest&) {
    ++calls;
    return FakeReply::hang_forever();
  });
  {
    auto backend = start();
    const int version = std::stoi(q("SELECT version FROM split_batches WHERE id = ?", batch.batch_id));
    auto [status, body] = post(backend->port(), confirm, Json{{"version", version}, {"parts", parts}});
    ASSERT_EQ(status, 202) << body.dump();
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    backend->stop(SIGKILL);
  }
  expect_consistent(batch);
  EXPECT_EQ(q("SELECT COUNT(*) FROM documents WHERE split_batch_id = ?", batch.batch_id), "0");

  // 4. Killed while part 2 is analysed, part 1 already archived.
  fake.clear_script();
  calls = 0;
  fake.set_handler("/api/chat", [&](const ordvena::test::FakeRequest&) {
    const bool first_part =
        q("SELECT status FROM processing_jobs WHERE split_batch_id = ? AND split_part_index = 1", batch.batch_id) ==
        "PROCESSING";
    if (first_part) return FakeReply::chat(test::letter_answer("Schreiben").dump(), kModel);
    ++calls;
    return FakeReply::hang_forever();
  });
  {
    auto backend = start();
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    backend->stop(SIGKILL);
  }
  expect_consistent(batch);
  EXPECT_EQ(q("SELECT COUNT(*) FROM documents WHERE split_batch_id = ?", batch.batch_id), "1");
  EXPECT_EQ(q("SELECT status FROM split_batches WHERE id = ?", batch.batch_id), "SPLITTING");

  // 5. A last start finishes the split.
  fake.clear_script();
  {
    auto backend = start();
    // The working files go after the commit that ends the batch (after the vector index learned the
    // part), so wait for both.
    ASSERT_TRUE(eventually([&] {
      return q("SELECT status FROM split_batches WHERE id = ?", batch.batch_id) == "DONE" &&
             !fs::exists(folder / "teil-01.pdf") && !fs::exists(folder / "teil-02.pdf");
    })) << q("SELECT status FROM split_batches WHERE id = ?", batch.batch_id);
    backend->stop();
  }
  expect_consistent(batch);
  EXPECT_EQ(q("SELECT group_concat(split_part_index) FROM (SELECT split_part_index FROM documents WHERE "
              "split_batch_id = ? AND status = 'ACTIVE' ORDER BY split_part_index)",
              batch.batch_id),
            "1,2");
  EXPECT_EQ(q("SELECT group_concat(status) FROM processing_jobs WHERE split_batch_id = ? AND split_role = 'PART'",
              batch.batch_id),
            "COMPLETED,COMPLETED");
  EXPECT_FALSE(fs::exists(folder / "teil-01.pdf"));
  EXPECT_FALSE(fs::exists(folder / "teil-02.pdf"));
}

}  // namespace
}  // namespace ordvena::split
