// Crash soak: documents arrive through the upload route and the watch folder of the real executable
// while it is killed with SIGKILL at random moments and started again. Afterwards every accepted file
// is exactly one live document with its archive file (or a job that ended for good), the archive holds
// no file without its row and no row without its file, the upload folder holds no leftover, there are
// no duplicate documents and SQLite finds the database intact.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "ai/llm_service.hpp"
#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ordvena::queue {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

constexpr int kDocuments = 40;
constexpr int kKills = 6;
constexpr const char* kModel = "qwen2.5:7b";

// A one-page PDF with a text layer (so no OCR is needed) whose text makes its content unique.
std::string text_pdf(const std::string& line) {
  const std::string content = "BT /F1 12 Tf 72 770 Td (" + line + ") Tj ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

Json analysis_answer() {
  Json a = Json::object();
  a["document_type"] = "RECHNUNG";
  a["confidence"] = 0.95;
  a["title"] = "Rechnung";
  a["sender"] = "Stadtwerke Musterstadt";
  a["document_date"] = "2024-03-15";
  a["amount"] = 19.5;
  a["currency"] = "EUR";
  a["tags"] = Json::array({"strom"});
  a["summary"] = "Rechnung.";
  a["tax_relevant"] = false;
  a["tax_category"] = "Keine";
  a["warranty_info"] = nullptr;
  a["needs_review"] = false;
  a["review_questions"] = Json::array();
  a["filing_scope"] = "Privat";
  a["filing_scope_confidence"] = 0.9;
  return a;
}

unsigned short free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One request to the child; none when the connection failed or broke off.
std::optional<std::pair<int, std::string>> send(unsigned short port, http::verb verb, const std::string& target,
                                                const std::string& body = {}, const std::string& content_type = {}) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(20s);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return std::make_pair(static_cast<int>(res.result_int()), res.body());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string multipart(const std::string& name, const std::string& content, const std::string& boundary) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
         "\"\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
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

class Backend {
public:
  Backend(const std::string& cwd, std::map<std::string, std::string> overrides) : cwd_(cwd) {
    exe_ = (test::binary_dir() / "ordvena-backend").string();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (overrides.count(key) == 0 && key != "ORDVENA_CONFIG") env_.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env_.push_back(k + "=" + v);
  }
  ~Backend() { stop(SIGKILL); }

  // Starts the executable on `port`; prepared before fork, only exec runs in the child.
  void start(unsigned short port) {
    auto env = env_;
    env.push_back("SERVER_PORT=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {exe_.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd_.c_str()) != 0) _exit(127);
      execve(exe_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  // Ends the process with `sig` and reaps it; returns its wait status.
  int stop(int sig) {
    if (pid_ <= 0) return 0;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  [[nodiscard]] bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

private:
  std::string cwd_;
  std::string exe_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

TEST(CrashSoak, DocumentsSurviveRepeatedKills) {
  ai::set_prompts_dir(test::source_dir() / "prompts");
  test::FakeOllama fake;
  fake.set_models({kModel});
  fake.set_chat_content(analysis_answer().dump());

  test::TempDir root;
  const config::Settings s = test::test_settings(root.path());
  const std::string db_path = s.sqlite_db_path();
  Backend backend(root.path().string(), {{"DATABASE_URL", s.DATABASE_URL},
                                         {"UPLOAD_DIR", s.UPLOAD_DIR},
                                         {"WATCH_DIR", s.WATCH_DIR},
                                         {"ARCHIVE_DIR", s.ARCHIVE_DIR},
                                         {"THUMBNAIL_DIR", s.THUMBNAIL_DIR},
                                         {"OLLAMA_BASE_URL", fake.base_url()},
                                         {"OLLAMA_MODEL", kModel},
                                         {"OLLAMA_MAX_RETRIES", "1"},
                                         {"QUEUE_POLL_INTERVAL", "1"},
                                         {"CHROMADB_MODE", "embedded"},
                                         {"SERVER_HOST", "127.0.0.1"},
                                         {"LOG_LEVEL", "WARNING"}});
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
    docs.push_back({"beleg-" + std::to_string(i) + ".pdf", text_pdf("Beleg Nummer " + std::to_string(i) +
                                                                   " aus dem Dauertest: Rechnung der Stadtwerke "
                                                                   "Musterstadt ueber Strom und Wasser"),
                    i % 2 == 0});
  }
  std::set<int> accepted;   // answered 200 with an uploaded entry, or placed in the watch folder
  std::set<int> uncertain;  // the upload was under way when the process died
  std::size_t next = 0;

  auto wait_ready = [&](unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = send(port, http::verb::get, "/api/health"); r && r->first == 200) return true;
      if (backend.exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // Feeds documents on a thread of its own until they are all in or the process is gone.
  auto feed = [&](unsigned short port, std::atomic<bool>& killed, std::mt19937 feed_rng) {
    while (next < docs.size() && !killed) {
      const int i = static_cast<int>(next);
      const Doc& d = docs[next];
      if (d.via_upload) {
        const std::string boundary = "----soak" + std::to_string(i);
        auto r = send(port, http::verb::post, "/api/documents/upload", multipart(d.name, d.content, boundary),
                      "multipart/form-data; boundary=" + boundary);
        if (!r) {
          uncertain.insert(i);  // not answered: the client would not know whether it arrived
        } else if (r->first == 200 && Json::parse(r->second)["uploaded"].size() == 1) {
          accepted.insert(i);
        } else {
          ADD_FAILURE() << "upload of " << d.name << " answered " << r->first << ": " << r->second;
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
    const unsigned short port = free_port();
    backend.start(port);
    ASSERT_TRUE(wait_ready(port)) << "the backend did not start (round " << round << ")";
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
  const unsigned short port = free_port();
  backend.start(port);
  ASSERT_TRUE(wait_ready(port));
  std::atomic<bool> never{false};
  feed(port, never, std::mt19937(rng()));
  ASSERT_EQ(next, docs.size());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto settled = [&] {
    const auto open = rows(db_path, "SELECT COUNT(*) FROM processing_jobs WHERE status IN ('PENDING', 'PROCESSING')");
    bool watch_empty = true;
    for (const auto& f : regular_files(s.WATCH_DIR)) watch_empty = watch_empty && f.extension() != ".pdf";
    return open == std::vector<std::string>{"0"} && watch_empty;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(settled()) << "jobs or watch-folder files left: "
                         << ::testing::PrintToString(rows(db_path, "SELECT status, original_filename FROM "
                                                                   "processing_jobs WHERE status IN ('PENDING', "
                                                                   "'PROCESSING')"));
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
