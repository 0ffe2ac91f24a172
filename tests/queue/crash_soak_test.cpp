// Crash soak: documents arrive through the upload route and the watch folder of the real executable
// while it is killed with SIGKILL at random moments and started again. Afterwards every accepted file
// is exactly one live document with its archive file (or a job that ended for good), the archive holds
// no file without its row and no row without its file, the upload folder holds no leftover, there are
// no duplicate documents and SQLite finds the database intact.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "ai/llm_service.hpp"
#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "support/app/test_server.hpp"
#include "support/backend_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_ollama.hpp"
#include "support/loopback.hpp"
#include "support/upload_form.hpp"
#include "support/model_answer.hpp"
#include "support/temp_dir.hpp"
#include "support/text_pdf.hpp"

namespace ordvena::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDocuments = 40;
constexpr int kKills = 6;
constexpr const char* kModel = "qwen2.5:7b";

// Uploads one file to the child; none when the connection failed or broke off.
std::optional<test::TestResponse> upload(std::uint16_t port, const std::string& name, const std::string& content) {
  try {
    return test::upload_files(port, {{name, content, "application/pdf"}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rows of a query, each row's columns joined by '|'.
std::vector<std::string> rows(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<cannot open>"};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("<error> ") + sqlite3_errmsg(db));
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        const auto* text = sqlite3_column_text(st, i);
        line += text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      out.push_back(line);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<fs::path> regular_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  return out;
}

TEST(CrashSoak, DocumentsSurviveRepeatedKills) {
  ai::set_prompts_dir(test::source_dir() / "prompts");
  test::FakeOllama fake;
  fake.set_models({kModel});
  fake.set_chat_content(test::invoice_answer().dump());

  test::TempDir root;
  config::Settings s = test::test_settings(root.path());
  s.OLLAMA_BASE_URL = fake.base_url();
  s.OLLAMA_MODEL = kModel;
  s.OLLAMA_MAX_RETRIES = 1;
  s.QUEUE_POLL_INTERVAL = 1;
  const std::string db_path = s.sqlite_db_path();
  test::BackendProcess backend(root.path(), test::backend_environment(s));
  fs::create_directories(s.WATCH_DIR);

  // A fixed seed keeps the kill moments of one run repeatable in spirit (the machine's speed still
  // decides what each kill hits); ORDVENA_SOAK_SEED picks another sequence.
  unsigned seed = 20261217u;
  if (const char* env = std::getenv("ORDVENA_SOAK_SEED")) seed = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ORDVENA_SOAK_SEED)");
  std::mt19937 rng(seed);

  struct Doc {
    std::string name;
    std::string content;
    bool via_upload = false;
  };
  std::vector<Doc> docs;
  for (int i = 0; i < kDocuments; ++i) {
    // Long enough for the text layer to count, so no page goes through OCR.
    docs.push_back({"beleg-" + std::to_string(i) + ".pdf",
                    test::text_pdf({{"Beleg Nummer " + std::to_string(i) +
                                     " aus dem Dauertest: Rechnung der Stadtwerke Musterstadt ueber Strom und Wasser"}}),
                    i % 2 == 0});
  }
  std::set<int> accepted;   // answered 200 with an uploaded entry, or placed in the watch folder
  std::set<int> uncertain;  // the upload was under way when the process died
  std::size_t next = 0;

  // Feeds documents on a thread of its own until they are all in or the process is gone.
  auto feed = [&](std::uint16_t port, std::atomic<bool>& killed, std::mt19937 feed_rng) {
    while (next < docs.size() && !killed) {
      const int i = static_cast<int>(next);
      const Doc& d = docs[next];
      if (d.via_upload) {
        const auto r = upload(port, d.name, d.content);
        if (!r) {
          uncertain.insert(i);  // not answered: the client would not know whether it arrived
        } else if (r->status == 200 && r->json()["uploaded"].size() == 1) {
          accepted.insert(i);
        } else {
          ADD_FAILURE() << "upload of " << d.name << " answered " << r->status << ": " << r->body;
        }
      } else {
        // Written under an ignored name, then renamed: the watch folder sees only complete files.
        const fs::path part = fs::path(s.WATCH_DIR) / (d.name + ".part");
        std::ofstream(part, std::ios::binary) << d.content;
        fs::rename(part, fs::path(s.WATCH_DIR) / d.name);
        accepted.insert(i);
      }
      ++next;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(feed_rng)));
    }
  };

  int kills = 0;
  for (int round = 0; round < kKills; ++round) {
    backend.start();
    ASSERT_EQ(backend.wait_until_answering(60s), 200) << "the backend did not start (round " << round << ")";
    const std::uint16_t port = backend.port();
    std::atomic<bool> killed{false};
    // Each round feeds some documents; the kill comes at a random moment while they are handled. The
    // child is a real process on the real clock, so this wait is real time; the rounds stay short (at
    // most 2.5 s each) so that the whole soak, with the final settling, stays near a minute.
    std::thread feeder([&, feed_rng = std::mt19937(rng())] { feed(port, killed, feed_rng); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2500)(rng)));
    killed = true;
    const int status = backend.stop(SIGKILL);
    feeder.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the backend ended on its own: " << status;
    ++kills;
  }
  ASSERT_GE(kills, 5);

  // The last start: the rest of the documents, then everything settles.
  backend.start();
  ASSERT_EQ(backend.wait_until_answering(60s), 200);
  std::atomic<bool> never{false};
  feed(backend.port(), never, std::mt19937(rng()));
  ASSERT_EQ(next, docs.size());
  auto settled = [&] {
    const auto open = rows(db_path, "SELECT COUNT(*) FROM processing_jobs WHERE status IN ('PENDING', 'PROCESSING')");
    bool watch_empty = true;
    for (const auto& f : regular_files(s.WATCH_DIR)) watch_empty = watch_empty && f.extension() != ".pdf";
    return open == std::vector<std::string>{"0"} && watch_empty;
  };
  ASSERT_TRUE(test::eventually(settled, 120s, 200ms))
      << "jobs or watch-folder files left: "
      << ::testing::PrintToString(rows(db_path, "SELECT status, original_filename FROM processing_jobs WHERE status "
                                                "IN ('PENDING', 'PROCESSING')"));
  const int status = backend.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;

  // Every accepted file: exactly one live document with its file, or a job that ended for good.
  for (int i : accepted) {
    const fs::path probe = root.path() / ("probe-" + std::to_string(i) + ".pdf");
    std::ofstream(probe, std::ios::binary) << docs[i].content;
    const std::string h = archive::file_sha256(probe);
    const auto live = rows(db_path, "SELECT file_path FROM documents WHERE status != 'DELETED' AND file_hash = '" + h + "'");
    if (live.size() == 1) {
      EXPECT_TRUE(fs::is_regular_file(live[0])) << docs[i].name << ": " << live[0];
    } else {
      EXPECT_TRUE(live.empty()) << docs[i].name << " is " << live.size() << " documents";
      const auto failed =
          rows(db_path, "SELECT error_message FROM processing_jobs WHERE status = 'FAILED' AND original_filename = '" +
                            docs[i].name + "'");
      EXPECT_FALSE(failed.empty()) << docs[i].name << " was accepted but is neither a document nor a failed job";
    }
  }
  // No duplicate documents.
  EXPECT_EQ(rows(db_path, "SELECT file_hash, COUNT(*) FROM documents WHERE status != 'DELETED' GROUP BY file_hash "
                          "HAVING COUNT(*) > 1"),
            std::vector<std::string>{});
  // No archive file without its row, no row without its file.
  std::set<std::string> row_files;
  for (const auto& p : rows(db_path, "SELECT file_path FROM documents WHERE status != 'DELETED'")) {
    row_files.insert(fs::weakly_canonical(fs::absolute(p)).string());
    EXPECT_TRUE(fs::is_regular_file(p)) << "row without its file: " << p;
  }
  for (const auto& f : regular_files(s.ARCHIVE_DIR)) {
    EXPECT_TRUE(row_files.count(fs::weakly_canonical(f).string())) << "archive file without its row: " << f;
  }
  // No leftover in the upload folder: a file there belongs to a job that keeps it (a failed one).
  std::set<std::string> kept;
  for (const auto& p : rows(db_path, "SELECT file_path FROM processing_jobs WHERE status = 'FAILED'")) {
    kept.insert(fs::weakly_canonical(fs::absolute(p)).string());
  }
  for (const auto& f : regular_files(s.UPLOAD_DIR)) {
    EXPECT_TRUE(kept.count(fs::weakly_canonical(f).string())) << "leftover in the upload folder: " << f;
  }
  EXPECT_EQ(rows(db_path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rows(db_path, "PRAGMA foreign_key_check"), std::vector<std::string>{});
  RecordProperty("accepted", static_cast<int>(accepted.size()));
  RecordProperty("uncertain", static_cast<int>(uncertain.size()));
}

}  // namespace
}  // namespace ordvena::queue
