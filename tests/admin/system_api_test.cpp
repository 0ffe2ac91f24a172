// The system page's routes in the running application: the detailed health report with its storage
// statistics, the maintenance routes and their exclusivity, the split-check settings and the update
// check switch.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "admin/system_health.hpp"
#include "admin/vector_maintenance.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "netshare/folders.hpp"
#include "search/fts_index.hpp"
#include "startup/application.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/model_answer.hpp"
#include "support/text_pdf.hpp"
#include "support/upload_form.hpp"
#include "ai/llm_service.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_runner.hpp"

namespace ordvena::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;
using test::TestServer;

// Time that moves only when the test says so; loops that sleep on it wait on real timers, so they
// neither spin nor push the caches' clock forward behind the test's back.
class SteppedClock final : public Clock {
 public:
  [[nodiscard]] WallTime now() const override { return WallTime{std::chrono::seconds{1'700'000'000}} + offset(); }
  [[nodiscard]] MonoTime monotonic() const override { return MonoTime{std::chrono::hours{1}} + offset(); }
  boost::asio::awaitable<void> sleep_for(Duration d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
  }

 private:
  Duration offset() const {
    std::lock_guard lock(mutex_);
    return offset_;
  }
  mutable std::mutex mutex_;
  Duration offset_{0};
};

// The vector index as the system page sees it: a count that the test sets, and the stand-in's rebuild.
class ScriptedVectors final : public VectorMaintenance {
 public:
  std::optional<std::int64_t> count;
  std::atomic<int> counted{0};
  std::shared_ptr<VectorMaintenance> rebuild;

  boost::asio::awaitable<std::optional<std::int64_t>> collection_count() override {
    ++counted;
    co_return count;
  }
  boost::asio::awaitable<db::BackgroundTask> start_rebuild() override { co_return co_await rebuild->start_rebuild(); }
};

class SystemApi : public ::testing::Test {
 protected:
  void start(std::function<void(config::Settings&)> extra = {}, test::Queue queue = test::Queue::Paused) {
    server = std::make_unique<TestServer>(
        [this, extra](config::Settings& s) {
          s.OLLAMA_BASE_URL = ollama.base_url();
          s.OLLAMA_MODEL = "qwen2.5:7b";
          s.EMBEDDING_MODEL = "bge-m3";
          s.OLLAMA_MAX_RETRIES = 1;
          s.QUEUE_POLL_INTERVAL = 1;
          s.UPDATE_MANIFEST_URL = manifest.base_url() + "/latest.json";
          if (extra) extra(s);
        },
        clock, queue,
        [this](startup::Application& app) {
          vectors->rebuild = no_vector_maintenance(app.tasks());
          app.use_vector_maintenance(vectors);
        });
  }
  startup::Application& app() { return server->app(); }
  const config::Settings& settings() { return server->settings(); }

  void sql(const std::string& statement) {
    app().db().run([&](db::Session& s) {
      s.exec(statement);
      s.commit();
    });
  }

  // A document row with its full-text entry, as filing writes them.
  void add_document(const std::string& id, const std::string& title, const std::string& text,
                    const std::string& issuer = "Stadtwerke", const std::string& status = "ACTIVE",
                    const std::string& type = "RECHNUNG") {
    app().db().run([&](db::Session& s) {
      test::insert_document(s, {.id = id,
                                .title = title,
                                .type = type,
                                .date = "2024-03-15",
                                .issuer = issuer,
                                .ocr_text = text,
                                .status = status});
      s.commit();
    });
  }

  Json health() {
    auto r = server->get("/api/system/health");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  bool maintenance_running() {
    bool running = false;
    server->on_loop([&] { running = app().system().maintenance_running(); });
    return running;
  }

  test::FakeOllama ollama;    // the model server
  test::FakeOllama manifest;  // the maker's manifest server, as a plain HTTP peer
  test::FakeOllama chroma;    // answers the vector server's heartbeat as scripted
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::shared_ptr<ScriptedVectors> vectors = std::make_shared<ScriptedVectors>();
  std::unique_ptr<TestServer> server;
};

TEST_F(SystemApi, HealthReportNamesEveryComponentAndTheWorstStatus) {
  ollama.set_models({"qwen2.5:7b", "bge-m3:latest"});
  start();

  struct Case {
    std::string name;
    std::string mode;
    int heartbeat;  // 0: nothing listens at the vector server's address
    std::optional<std::int64_t> count;
    Json component;
    std::string overall;
    bool count_asked;
  };
  const std::vector<Case> cases{
      {"embedded store with entries", "embedded", 200, 42, {{"status", "ok"}, {"vectors", 42}}, "ok", true},
      {"embedded store without a count", "embedded", 200, std::nullopt,
       {{"status", "warning"}, {"message", "Nicht erreichbar"}}, "warning", true},
      {"server answers 503", "http", 503, 42, {{"status", "warning"}, {"message", "HTTP 503"}}, "warning", false},
      {"server healthy", "http", 200, 0, {{"status", "ok"}, {"vectors", 0}}, "ok", true},
      {"server not running", "http", 0, 42, {{"status", "warning"}, {"message", "Nicht erreichbar"}}, "warning",
       false},
  };
  std::string dead_port;
  {
    test::FakeOllama gone;
    dead_port = std::to_string(gone.port());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chroma.clear_script();
    if (c.heartbeat) chroma.set_handler("/api/v2/heartbeat", [status = c.heartbeat](const test::FakeRequest&) {
      return FakeReply::json({{"nanosecond heartbeat", 1}}, status);
    });
    server->change_settings([&](config::Settings& s) {
      s.CHROMADB_MODE = c.mode;
      s.CHROMADB_HOST = "127.0.0.1";
      s.CHROMADB_PORT = c.heartbeat ? chroma.port() : std::stoi(dead_port);
    });
    vectors->count = c.count;
    const int counted_before = vectors->counted;

    const Json report = health();
    EXPECT_EQ(report["components"]["chromadb"], c.component);
    EXPECT_EQ(report["status"], c.overall);
    EXPECT_EQ(vectors->counted > counted_before, c.count_asked);
  }

  const Json report = health();
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "app_version", "deployment_mode", "components", "statistics"}));
  std::vector<std::string> components;
  for (const auto& [k, v] : report["components"].items()) components.push_back(k);
  ASSERT_GE(components.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(components.begin(), components.begin() + 4),
            (std::vector<std::string>{"backend", "database", "ollama", "chromadb"}));
  EXPECT_EQ(report["components"]["database"], Json({{"status", "ok"}}));
  const Json& model_server = report["components"]["ollama"];
  EXPECT_EQ(model_server["status"], "ok");
  EXPECT_EQ(model_server["configured_models"],
            Json::parse(R"([{"name": "qwen2.5:7b", "purpose": "llm", "available": true, "downloading": false},
                            {"name": "bge-m3", "purpose": "embedding", "available": true, "downloading": false}])"));
  EXPECT_EQ(model_server["missing"], Json::array());
  EXPECT_TRUE(model_server["last_calls"].is_object());
  EXPECT_EQ(model_server["version"], "0.40.6");
  EXPECT_EQ(model_server["min_version"], "0.30.3");

  // A network folder in trouble shows up as its own component and makes the whole report a warning.
  server->on_loop([&] {
    netshare::FolderStatusUpdate u;
    u.mode = "unc";
    u.state = "getrennt";
    u.path = "\\\\nas\\scans";
    u.reason = "Server nicht gefunden";
    app().network_folders().status().update("export", u, "2026-12-17T12:00:00+00:00");
  });
  const Json with_export = health();
  ASSERT_TRUE(with_export["components"].contains("export_folder")) << with_export.dump();
  EXPECT_EQ(with_export["components"]["export_folder"]["status"], "warning");
  EXPECT_EQ(with_export["status"], "warning");

  // A model server that is gone is a warning, never an error, and the answer stays 200.
  ollama.stop();
  clock->advance(std::chrono::seconds(10));  // past the model server's health cache
  const Json without_models = health();
  EXPECT_EQ(without_models["components"]["ollama"]["status"], "warning");
  EXPECT_EQ(without_models["status"], "warning");
}

TEST_F(SystemApi, StatisticsAreCachedForAMinuteButTheDocumentCountIsNot) {
  start();
  fs::remove_all(settings().UPLOAD_DIR);
  const fs::path archive = settings().ARCHIVE_DIR;
  fs::create_directories(archive / "privat" / "2024" / "03");
  std::ofstream(archive / "privat" / "2024" / "03" / "a.pdf", std::ios::binary) << std::string(1000, 'a');
  std::ofstream(archive / "b.pdf", std::ios::binary) << std::string(234, 'b');
  // A link to a large file elsewhere is not part of the archive's size.
  std::ofstream(server->dir() / "outside.bin", std::ios::binary) << std::string(50000, 'o');
  fs::create_symlink(server->dir() / "outside.bin", archive / "link.bin");
  add_document("00000000-0000-0000-0000-000000000001", "Eins", "Text");
  add_document("00000000-0000-0000-0000-000000000002", "Zwei", "Text");
  add_document("00000000-0000-0000-0000-000000000003", "Weg", "Text", "X", "DELETED");

  Json stats = health()["statistics"];
  EXPECT_EQ(stats["total_documents"], 2);
  EXPECT_EQ(stats["archive_size_bytes"], 1234);
  EXPECT_EQ(stats["upload_size_bytes"], 0);
  EXPECT_EQ(stats["database_size_bytes"], fs::file_size(settings().sqlite_db_path()));
  const auto total = stats["disk_total_bytes"].get<std::uint64_t>();
  EXPECT_GT(total, 0U);
  EXPECT_LE(stats["disk_used_bytes"].get<std::uint64_t>() + stats["disk_free_bytes"].get<std::uint64_t>(), total);

  std::ofstream(archive / "c.pdf", std::ios::binary) << std::string(66, 'c');
  add_document("00000000-0000-0000-0000-000000000004", "Vier", "Text");
  clock->advance(std::chrono::seconds(59));
  stats = health()["statistics"];
  EXPECT_EQ(stats["total_documents"], 3);
  EXPECT_EQ(stats["archive_size_bytes"], 1234);

  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(health()["statistics"]["archive_size_bytes"], 1300);

  // Another archive folder is another key: measured at once.
  const fs::path other = server->dir() / "other-archive";
  fs::create_directories(other);
  std::ofstream(other / "x.pdf", std::ios::binary) << std::string(5, 'x');
  server->change_settings([&](config::Settings& s) { s.ARCHIVE_DIR = other.string(); });
  EXPECT_EQ(health()["statistics"]["archive_size_bytes"], 5);
}

TEST_F(SystemApi, InstallPathIsShownOnlyWhenWritten) {
  start();
  const fs::path marker = fs::path(settings().data_dir()) / ".install-path";
  EXPECT_FALSE(health().contains("install_path"));
  std::ofstream(marker, std::ios::binary) << "   \n";
  EXPECT_FALSE(health().contains("install_path"));
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF  C:\\Programme\\Ordvena \r\n";
  EXPECT_EQ(health()["install_path"], "C:\\Programme\\Ordvena");
}

TEST_F(SystemApi, CompactionAndFullTextRebuildExcludeEachOther) {
  start();
  add_document("00000000-0000-0000-0000-000000000001", "Stromrechnung", "Stromlieferung Februar");

  // A reader on a connection of its own keeps VACUUM waiting for its lock, so the first compaction is
  // still running when the next requests arrive.
  SQLite::Database reader(settings().sqlite_db_path(), SQLite::OPEN_READONLY);
  reader.exec("BEGIN");
  {
    SQLite::Statement q(reader, "SELECT COUNT(*) FROM documents");
    ASSERT_TRUE(q.executeStep());
  }
  auto first = std::async(std::launch::async, [&] { return server->request("POST", "/api/system/maintenance/optimize-db"); });
  // Waiting for the other thread's request to reach the flag is a real wait; it is polled briefly.
  for (int i = 0; i < 2000 && !maintenance_running(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(maintenance_running());

  const std::string busy = "Es läuft bereits eine Datenbank-Wartung. Bitte warten, bis sie fertig ist.";
  for (const char* path : {"/api/system/maintenance/optimize-db", "/api/system/maintenance/rebuild-index"}) {
    auto r = server->request("POST", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.json(), Json({{"detail", busy}})) << path;
  }
  // The vector rebuild is guarded by its task, not by this flag: it is not turned away. (Its task row
  // has to wait for the compaction's lock, so it is answered once the reader lets go.)
  auto vectors_rebuild =
      std::async(std::launch::async, [&] { return server->request("POST", "/api/system/maintenance/rebuild-vectors"); });
  // Nothing observable tells that this request has reached the waiting write; a short real pause does.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(maintenance_running());

  reader.exec("COMMIT");
  const auto rebuild_answer = vectors_rebuild.get();
  EXPECT_EQ(rebuild_answer.status, 202) << rebuild_answer.body;
  auto done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(), Json({{"message", "Datenbank optimiert"}}));
  EXPECT_FALSE(maintenance_running());
  // The vector task writes its end while the next request runs; let it finish first (a concurrent
  // writer can still make the full-text rebuild fail: see the issue note).
  const std::string vector_task = rebuild_answer.json()["id"].get<std::string>();
  for (int i = 0; i < 400 && server->get("/api/tasks/" + vector_task).json()["done"] != true; ++i)
    std::this_thread::sleep_for(10ms);

  auto rebuilt = server->request("POST", "/api/system/maintenance/rebuild-index");
  EXPECT_EQ(rebuilt.status, 200);
  EXPECT_EQ(rebuilt.json(), Json({{"message", "Index für 1 Dokumente neu aufgebaut"}}));

  // Failures answer 500 and leave the flag clear for the next attempt.
  const std::string url = settings().DATABASE_URL;
  struct Failure {
    std::string database_url;
    std::string detail;
  };
  const std::vector<Failure> failures{
      {"postgresql://ordvena@localhost/ordvena", "DB-Pfad konnte nicht ermittelt werden"},
      {"sqlite:///" + (server->dir() / "fehlt" / "nichts.db").string(), "Optimierung fehlgeschlagen"},
  };
  for (const auto& f : failures) {
    server->change_settings([&](config::Settings& s) { s.DATABASE_URL = f.database_url; });
    auto r = server->request("POST", "/api/system/maintenance/optimize-db");
    EXPECT_EQ(r.status, 500) << f.database_url;
    EXPECT_EQ(r.json(), Json({{"detail", f.detail}}));
    EXPECT_FALSE(maintenance_running());
  }
  EXPECT_FALSE(fs::exists(server->dir() / "fehlt" / "nichts.db"));
  server->change_settings([&](config::Settings& s) { s.DATABASE_URL = url; });
  EXPECT_EQ(server->request("POST", "/api/system/maintenance/optimize-db").status, 200);
}

TEST_F(SystemApi, VectorRebuildIsATaskThatSaysWhenTheIndexIsMissing) {
  start();
  auto r = server->request("POST", "/api/system/maintenance/rebuild-vectors");
  ASSERT_EQ(r.status, 202) << r.body;
  const Json task = r.json();
  EXPECT_EQ(task["kind"], "rebuild_vectors");
  EXPECT_EQ(task["key"], "global");
  Json state;
  for (int i = 0; i < 400; ++i) {
    state = server->get("/api/tasks/" + task["id"].get<std::string>()).json();
    if (state["done"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state["status"], "FAILED") << state.dump();
  EXPECT_EQ(state["error"], "Der Vektor-Index ist in dieser Version noch nicht verfügbar.");
}

// A generated archive with a skewed vocabulary, some deleted documents and gaps in the row numbers:
// the same queries answer the same after a full-text rebuild and after a compaction.
TEST_F(SystemApi, RebuildAndCompactionKeepSearchResults) {
  start();
  std::mt19937 rng(20261217);
  const std::vector<std::string> words{"rechnung", "strom", "versicherung", "vertrag", "kuendigung", "miete",
                                       "gas",      "wasser", "steuer",      "bescheid", "garantie",  "arzt",
                                       "apotheke", "zahnarzt", "kfz",       "handy",    "internet",  "rente"};
  // Zipf-like: the first words are far more frequent than the last.
  std::vector<double> weights;
  for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  const std::vector<std::string> issuers{"Stadtwerke", "Allianz", "Finanzamt", "Telekom", "Praxis Dr. Weber"};
  std::vector<std::string> ids;
  for (int i = 0; i < 240; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i);
    std::string text;
    for (int w = 0; w < 40; ++w) text += words[pick(rng)] + (w % 9 == 8 ? ". " : " ");
    const std::string title = words[pick(rng)] + " " + std::to_string(2020 + i % 5);
    add_document(id, title, text, issuers[static_cast<std::size_t>(i) % issuers.size()],
                 i % 17 == 0 ? "DELETED" : "ACTIVE", i % 3 == 0 ? "MIETVERTRAG" : "RECHNUNG");
    ids.push_back(id);
  }
  // Rows removed outright leave gaps that a compaction may close by renumbering the table.
  app().db().run([&](db::Session& s) {
    for (std::size_t i = 5; i < ids.size(); i += 11) {
      search::remove_document_from_index(s, ids[i]);
      auto q = s.statement("DELETE FROM documents WHERE id = ?");
      q.bind(1, ids[i]);
      q.exec();
    }
    s.commit();
  });

  const std::vector<std::string> queries{"q=rechnung", "q=rente",           "q=strom+miete", "q=strom+OR+gas",
                                         "q=kfz&document_type=MIETVERTRAG", "q=versich", "q=Finanzamt",
                                         "q=steuer&sort_by=date"};
  using Snapshot = std::map<std::string, Json>;
  auto snapshot = [&] {
    Snapshot out;
    for (const auto& q : queries) {
      auto r = server->get("/api/search?" + q + "&page_size=100");
      EXPECT_EQ(r.status, 200) << q << r.body;
      Json j = r.json();
      // Ties in rank may come back in another order; each hit is compared by its id.
      Json hits = Json::object();
      for (const auto& item : j["results"]) {
        Json h = item;
        h["relevance_score"] = std::round(item["relevance_score"].get<double>() * 1e6) / 1e6;
        hits[item["id"].get<std::string>()] = h;
      }
      out[q] = Json{{"total", j["total"]}, {"facets", j["facets"]}, {"hits", hits}};
    }
    return out;
  };
  auto sorted_hits = [](Snapshot s) {
    for (auto& [q, j] : s) {
      std::map<std::string, Json> m;
      for (const auto& [k, v] : j["hits"].items()) m[k] = v;
      j["hits"] = m;
    }
    return s;
  };
  const Snapshot before = sorted_hits(snapshot());
  ASSERT_GT(before.at("q=rechnung")["total"].get<int>(), 50);
  ASSERT_GT(before.at("q=rente")["total"].get<int>(), 0);

  auto rebuilt = server->request("POST", "/api/system/maintenance/rebuild-index");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  const auto indexed = app().db().run([](db::Session& s) {
    auto q = s.statement("SELECT COUNT(*) FROM documents WHERE status != 'DELETED'");
    q.executeStep();
    return q.getColumn(0).getInt();
  });
  EXPECT_EQ(rebuilt.json()["message"], "Index für " + std::to_string(indexed) + " Dokumente neu aufgebaut");
  EXPECT_EQ(sorted_hits(snapshot()), before);

  ASSERT_EQ(server->request("POST", "/api/system/maintenance/optimize-db").status, 200);
  EXPECT_EQ(sorted_hits(snapshot()), before);
}

// The worker holds no transaction while it waits for the model: a compaction and a full-text rebuild
// in that moment succeed at once, and the job then finishes with its document archived and findable.
TEST_F(SystemApi, MaintenanceWhileTheQueueWorksOnAJob) {
  ai::set_prompts_dir(test::source_dir() / "prompts");
  ollama.set_models({"qwen2.5:7b", "bge-m3:latest"});
  // Shared with the fake's thread, which may outlive this test body's locals.
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> chats{0};
    std::string answer = test::invoice_answer().dump();
  };
  auto gate = std::make_shared<Gate>();
  ollama.set_handler("/api/chat", [gate](const test::FakeRequest&) {
    if (gate->chats++ == 0) {
      gate->entered.set_value();
      // Holds the model's answer (on the fake's own thread) until the maintenance is done.
      gate->released.wait_for(60s);
    }
    return FakeReply::chat(gate->answer);
  });
  start({}, test::Queue::Running);

  const std::string pdf = test::text_pdf({{"Stadtwerke Musterstadt GmbH", "Rechnung Nr. RE-2024-1",
                                           "Stromlieferung Februar 2024", "Gesamtbetrag: 119,00 EUR"}});
  auto uploaded = test::upload_files(server->port(), {{"strom.pdf", pdf, "application/pdf"}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string job_id = uploaded.json()["uploaded"][0]["job_id"];
  ASSERT_EQ(gate->entered.get_future().wait_for(60s), std::future_status::ready);

  auto optimized = server->request("POST", "/api/system/maintenance/optimize-db");
  auto reindexed = server->request("POST", "/api/system/maintenance/rebuild-index");
  gate->release.set_value();
  EXPECT_EQ(optimized.status, 200) << optimized.body;
  EXPECT_EQ(reindexed.status, 200) << reindexed.body;

  Json job;
  for (int i = 0; i < 1800; ++i) {
    job = server->get("/api/documents/" + job_id + "/status").json();
    if (job["status"] != "PENDING" && job["status"] != "PROCESSING") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(job["status"], "COMPLETED") << job.dump();
  EXPECT_EQ(job["retry_count"], 0);
  const Json hits = server->get("/api/search?q=Stromlieferung").json();
  ASSERT_EQ(hits["total"], 1) << hits.dump();
  EXPECT_EQ(hits["results"][0]["title"], "Stromrechnung Februar 2024");
  EXPECT_EQ(health()["statistics"]["total_documents"], 1);
}

TEST_F(SystemApi, SplitSettings) {
  start([](config::Settings& s) {
    s.SPLIT_MAX_PAGES = 100;
    s.SPLIT_USE_LLM = false;
  });
  auto got = server->get("/api/system/split-settings");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["use_llm"], false);
  EXPECT_EQ(got.json()["max_pages"], 100);

  auto put = [&](const Json& body) {
    return server->request("PUT", "/api/system/split-settings", body.dump(), {{"content-type", "application/json"}});
  };
  auto saved = put({{"auto_enabled", false}, {"min_pages", 4}, {"use_llm", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), Json({{"auto_enabled", false}, {"min_pages", 4}, {"use_llm", true}, {"max_pages", 100}}));

  // Without use_llm (absent or null) the stored value stays.
  for (const Json& body : {Json{{"auto_enabled", true}, {"min_pages", 5}},
                           Json{{"auto_enabled", true}, {"min_pages", 6}, {"use_llm", nullptr}}}) {
    auto r = put(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["use_llm"], true);
    EXPECT_EQ(r.json()["min_pages"], body["min_pages"]);
  }
  EXPECT_EQ(server->get("/api/system/split-settings").json(),
            Json({{"auto_enabled", true}, {"min_pages", 6}, {"use_llm", true}, {"max_pages", 100}}));

  auto too_many = put({{"auto_enabled", true}, {"min_pages", 150}});
  EXPECT_EQ(too_many.status, 422);
  EXPECT_EQ(too_many.json(), Json({{"detail", "Die Mindestseitenzahl darf höchstens 100 sein."}}));
  for (const Json& body : {Json{{"auto_enabled", true}, {"min_pages", 1}}, Json{{"auto_enabled", true}, {"min_pages", 1001}},
                           Json{{"min_pages", 3}}, Json{{"auto_enabled", "ja"}, {"min_pages", 3}}}) {
    auto r = put(body);
    EXPECT_EQ(r.status, 422) << body.dump();
    EXPECT_TRUE(r.json()["detail"].is_array()) << r.body;
  }
  EXPECT_EQ(server->get("/api/system/split-settings").json()["min_pages"], 6);
}

TEST_F(SystemApi, UpdateCheckSwitch) {
  manifest.set_handler("/latest.json",
                       [](const test::FakeRequest&) { return FakeReply::json({{"latest_version", "999.0.0"}}); });
  start();

  // Off (the default): not a single request, not even when forced.
  for (const char* target : {"/api/system/update-check", "/api/system/update-check?force=true"}) {
    auto r = server->get(target);
    ASSERT_EQ(r.status, 200);
    const Json j = r.json();
    EXPECT_EQ(j["enabled"], false);
    EXPECT_FALSE(j["current_version"].get<std::string>().empty());
    EXPECT_EQ(j["latest_version"], nullptr);
    EXPECT_EQ(j["checked_at"], nullptr);
    EXPECT_EQ(j["update_available"], false);
  }
  EXPECT_EQ(manifest.requests().size(), 0U);

  auto put = [&](bool on) {
    return server->request("PUT", "/api/system/update-check", Json{{"enabled", on}}.dump(),
                           {{"content-type", "application/json"}});
  };
  // Switching on checks at once.
  auto on = put(true);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json()["enabled"], true);
  EXPECT_EQ(on.json()["latest_version"], "999.0.0");
  EXPECT_EQ(on.json()["update_available"], true);
  EXPECT_EQ(on.json()["checked_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(manifest.count("/latest.json"), 1U);
  const auto sent = manifest.requests("/latest.json").front();
  EXPECT_EQ(sent.method, "GET");

  auto cached = server->get("/api/system/update-check").json();
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(manifest.count("/latest.json"), 1U);
  EXPECT_EQ(server->get("/api/system/update-check?force=true").json()["cached"], false);
  EXPECT_EQ(manifest.count("/latest.json"), 2U);

  auto off = put(false);
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["enabled"], false);
  EXPECT_EQ(server->get("/api/system/update-check?force=true").json()["enabled"], false);
  EXPECT_EQ(manifest.count("/latest.json"), 2U);
  EXPECT_EQ(put(true).status, 200);
  EXPECT_EQ(manifest.count("/latest.json"), 3U);

  EXPECT_EQ(server->request("PUT", "/api/system/update-check", "{}", {{"content-type", "application/json"}}).status,
            422);
  EXPECT_EQ(server->get("/api/system/update-check?force=vielleicht").status, 422);
}

}  // namespace
}  // namespace ordvena::admin
