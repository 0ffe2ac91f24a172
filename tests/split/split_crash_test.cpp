// The real executable killed with SIGKILL at several points of a confirmed split; every restart's
// recovery leads to a state from which the split completes with every part archived exactly once.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "startup/application.hpp"
#include "ai/llm_service.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
#include "split/split_fixture.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"

extern char** environ;

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using ordvena::test::FakeReply;

constexpr const char* kModel = "qwen2.5:7b";

unsigned short free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Waits for `ready` (polled every 50 ms) up to two minutes: a safety net against a hang, not a
// speed requirement.
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The executable under test, started in its own data folder and killed or stopped by its pid.
class Backend {
 public:
  Backend(const config::Settings& s, const std::string& ollama, const fs::path& cwd) : port_(free_port()) {
    const std::string exe = (ordvena::test::binary_dir() / "ordvena-backend").string();
    const std::map<std::string, std::string> overrides = {{"DATABASE_URL", s.DATABASE_URL},
                                                          {"UPLOAD_DIR", s.UPLOAD_DIR},
                                                          {"WATCH_DIR", s.WATCH_DIR},
                                                          {"ARCHIVE_DIR", s.ARCHIVE_DIR},
                                                          {"THUMBNAIL_DIR", s.THUMBNAIL_DIR},
                                                          {"OLLAMA_BASE_URL", ollama},
                                                          {"OLLAMA_MODEL", kModel},
                                                          {"OLLAMA_MAX_RETRIES", "1"},
                                                          {"QUEUE_POLL_INTERVAL", "1"},
                                                          {"CHROMADB_MODE", "embedded"},
                                                          {"SERVER_HOST", "127.0.0.1"},
                                                          {"SERVER_PORT", std::to_string(port_)},
                                                          {"LOG_LEVEL", "WARNING"}};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (overrides.count(key) == 0 && key != "ORDVENA_CONFIG") env.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
    const std::string dir = cwd.string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Backend() {
    if (pid_ > 0) kill_now();
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Answers HTTP, i.e. the start-up (with its recoveries) is over: a bare TCP connect would already
  // succeed while the start-up still runs, because the socket listens before requests are served.
  bool listening() const {
    try {
      asio::io_context ioc;
      asio::ip::tcp::socket sock(ioc);
      sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      const timeval wait{5, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      asio::write(sock, asio::buffer(request));
      char head[8] = {};
      asio::read(sock, asio::buffer(head));
      return std::string(head, sizeof head) == "HTTP/1.1";
    } catch (const std::exception&) {
      return false;
    }
  }

  // A complete request and its answer.
  std::pair<int, Json> post(const std::string& target, const Json& body) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    send(sock, target, body);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    return {static_cast<int>(res.result_int()), Json::parse(res.body(), nullptr, false)};
  }

  // Sends a request on a thread of its own without waiting for the answer (the process is killed
  // while it works on it).
  void post_detached(const std::string& target, const Json& body) {
    std::thread([port = port_, target, body] {
      try {
        asio::io_context ioc;
        asio::ip::tcp::socket sock(ioc);
        sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        send(sock, target, body);
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        boost::system::error_code ec;
        bhttp::read(sock, buf, res, ec);
      } catch (const std::exception&) {
      }
    }).detach();
  }

  void kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static void send(asio::ip::tcp::socket& sock, const std::string& target, const Json& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body.dump();
    req.prepare_payload();
    bhttp::write(sock, req);
  }

  unsigned short port_;
  pid_t pid_ = -1;
};

Json analysis_answer() {
  return Json{{"document_type", "SONSTIGES"}, {"confidence", 0.93},      {"title", "Schreiben"},
              {"sender", "Musterfirma GmbH"}, {"recipient", nullptr},     {"document_date", "2024-05-02"},
              {"amount", nullptr},            {"currency", "EUR"},        {"reference_number", nullptr},
              {"tags", Json::array()},        {"summary", "Ein Brief."},  {"tax_relevant", false},
              {"tax_category", "Keine"},      {"tax_year", nullptr},      {"warranty_info", nullptr},
              {"needs_review", false},        {"review_questions", Json::array()},
              {"filing_scope", "Privat"},     {"filing_scope_confidence", 0.9}};
}

class SplitCrash : public ::testing::Test {
 protected:
  SplitCrash() : settings(ordvena::test::test_settings(root.path())) {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    fake.set_models({kModel});
    fake.set_chat_content(analysis_answer().dump());
    settings.OLLAMA_BASE_URL = fake.base_url();
  }

  std::string q(const std::string& sql, const std::string& param = {}) {
    db::Database database(settings.sqlite_db_path());
    auto s = database.open_session();
    return test::scalar(s, sql, param);
  }

  std::unique_ptr<Backend> start() {
    auto b = std::make_unique<Backend>(settings, fake.base_url(), root.path());
    EXPECT_TRUE(eventually([&] { return b->listening(); })) << "the backend never listened";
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
    backend->post_detached(confirm, Json{{"version", version}, {"parts", parts}});
    ASSERT_TRUE(eventually([&] {
      return q("SELECT status FROM split_batches WHERE id = ?", batch.batch_id) == "SPLITTING" &&
             (std::string(blocked) == "teil-01.pdf.tmp" || fs::exists(folder / "teil-01.pdf"));
    })) << blocked;
    backend->kill_now();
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
    auto [status, body] = backend->post(confirm, Json{{"version", version}, {"parts", parts}});
    ASSERT_EQ(status, 202) << body.dump();
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    backend->kill_now();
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
    if (first_part) return FakeReply::chat(analysis_answer().dump(), kModel);
    ++calls;
    return FakeReply::hang_forever();
  });
  {
    auto backend = start();
    ASSERT_TRUE(eventually([&] { return calls.load() > 0; }));
    backend->kill_now();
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
