// The web interface end to end: the real executable serves the built interface, the scripted model
// stands in for Ollama, and headless Chromium (driven by web/e2e/run.mjs) clicks through the pages.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_ollama.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ordvena {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kModel = "qwen2.5:7b";
constexpr const char* kEmbedModel = "qwen3-embedding:4b";
// A Fernet key (32 bytes, URL-safe Base64) for the stored mail passwords.
constexpr const char* kMailKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

unsigned short free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

Json analysis(const std::string& title, const std::string& type, const std::string& issuer, const std::string& date,
              double amount, bool tax_relevant, const std::string& tax_category) {
  Json a = Json::object();
  a["document_type"] = type;
  a["confidence"] = 0.93;
  a["title"] = title;
  a["sender"] = issuer;
  a["recipient"] = "Erika Mustermann";
  a["document_date"] = date;
  a["amount"] = amount;
  a["currency"] = "EUR";
  a["reference_number"] = nullptr;
  a["tags"] = Json::array();
  a["summary"] = title + ".";
  a["tax_relevant"] = tax_relevant;
  a["tax_category"] = tax_category;
  a["tax_year"] = 2024;
  a["warranty_info"] = nullptr;
  a["needs_review"] = false;
  a["review_questions"] = Json::array();
  a["filing_scope"] = "Privat";
  a["filing_scope_confidence"] = 0.9;
  return a;
}

// The model's answers, chosen by the prompt: a chat question (its excerpts stand between
// document_excerpts tags) is answered in words citing the first document; for document analyses the
// electricity bill is a plain invoice, and for the painter's invoice the model is unsure of the filing
// scope, which the archive turns into a review question with the scopes as suggested answers.
FakeReply answer_for(const FakeRequest& r) {
  if (r.body.find("<document_excerpts>") != std::string::npos) {
    return FakeReply::chat("Laut der Rechnung [Dok. 1] wurden 119,00 EUR berechnet.", kModel);
  }
  if (r.body.find("Malerbetrieb") != std::string::npos) {
    Json a = analysis("Rechnung Malerbetrieb Farbenfroh", "HANDWERKER_RECHNUNG", "Malerbetrieb Farbenfroh",
                      "2024-05-10", 480.0, true, "Handwerkerleistungen");
    a["filing_scope"] = "Vermietung";
    a["filing_scope_confidence"] = 0.4;
    return FakeReply::chat(a.dump(), kModel);
  }
  Json a = analysis("Stromrechnung Februar 2024", "RECHNUNG", "Stadtwerke Musterstadt", "2024-03-15", 119.0, true,
                    "Haushaltsnahe_Dienstleistungen");
  return FakeReply::chat(a.dump(), kModel);
}

// A model that reads the electricity bill differently the second time: every analysis after the first
// (a re-analysis) gives the issuer's full name and another amount, so that a change proposal results.
struct RevisingModel {
  std::shared_ptr<std::atomic<int>> bill_analyses = std::make_shared<std::atomic<int>>(0);
  FakeReply operator()(const FakeRequest& r) const {
    const bool is_analysis = r.body.find("Analysiere das folgende Dokument") != std::string::npos;
    if (is_analysis && r.body.find("Stadtwerke") != std::string::npos && (*bill_analyses)++ > 0) {
      Json a = analysis("Stromrechnung Februar 2024", "RECHNUNG", "Stadtwerke Musterstadt GmbH", "2024-03-15", 121.0,
                        true, "Haushaltsnahe_Dienstleistungen");
      return FakeReply::chat(a.dump(), kModel);
    }
    return answer_for(r);
  }
};

// The real executable in a folder of its own, stopped when the object goes away.
class ServerProcess {
 public:
  ServerProcess(const fs::path& root, const std::map<std::string, std::string>& settings) : port_(free_port()) {
    const std::string exe = (test::binary_dir() / "ordvena-backend").string();
    std::map<std::string, std::string> overrides = settings;
    overrides["SERVER_HOST"] = "127.0.0.1";
    overrides["SERVER_PORT"] = std::to_string(port_);
    // The environment is prepared before fork: after it only exec runs.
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
    const std::string cwd = root.string();
    log_ = (root / "server.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      FILE* out = std::freopen(log_.c_str(), "w", stderr);
      (void)out;
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::string& log_path() const { return log_; }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
  std::string log_;
};

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// Runs the browser script for one scenario; its output comes back for the failure message.
RunResult run_browser(const std::string& scenario, const std::string& url, const fs::path& work) {
  const fs::path script = test::source_dir() / "web" / "e2e" / "run.mjs";
  const fs::path shots = test::binary_dir() / "web-screenshots";
  fs::create_directories(shots);
  const std::string cmd = "node '" + script.string() + "' '" + scenario + "' '" + url + "' '" + shots.string() + "' '" +
                          work.string() + "' 2>&1";
  RunResult r;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) r.output += buf.data();
  const int status = pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::map<std::string, std::string> base_settings(const fs::path& root, const test::FakeOllama& fake) {
  const fs::path data = root / "data";
  return {{"DATABASE_URL", "sqlite:///" + (data / "ordvena.db").string()},
          {"UPLOAD_DIR", (data / "uploads").string()},
          {"WATCH_DIR", (data / "watch").string()},
          {"ARCHIVE_DIR", (data / "archive").string()},
          {"THUMBNAIL_DIR", (data / "thumbnails").string()},
          {"OLLAMA_BASE_URL", fake.base_url()},
          {"OLLAMA_MODEL", kModel},
          {"EMBEDDING_MODEL", kEmbedModel},
          {"CHROMADB_MODE", "embedded"},
          {"QUEUE_POLL_INTERVAL", "1"},
          {"LOG_LEVEL", "WARNING"},
          // the interface built by the fixture; being set and present also makes the mode "native",
          // so the browser runs under the security headers of that mode
          {"FRONTEND_DIST_DIR", (test::binary_dir() / "web-dist").string()}};
}

std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

class WebInterface : public ::testing::Test {
 protected:
  WebInterface() {
    fake.set_models({kModel, kEmbedModel});
    fake.set_handler("/api/chat", answer_for);
  }
  void run(const std::string& scenario, std::map<std::string, std::string> extra = {}) {
    ASSERT_TRUE(fs::is_regular_file(test::binary_dir() / "web-dist" / "index.html"))
        << "the interface was not built (fixture web_interface_build)";
    auto settings = base_settings(root.path(), fake);
    for (auto& [k, v] : extra) settings[k] = v;
    ServerProcess server(root.path(), settings);
    ASSERT_TRUE(server.started());
    const fs::path work = root.path() / "browser";
    fs::create_directories(work);
    const RunResult r = run_browser(scenario, server.url(), work);
    EXPECT_EQ(r.exit_code, 0) << r.output << "\n--- server log ---\n" << tail_of(server.log_path());
  }
  test::TempDir root;
  test::FakeOllama fake;
};

TEST_F(WebInterface, UploadSearchEditReviewAndTaxPackage) { run("main"); }

TEST_F(WebInterface, ReanalysisProposalChatCitationAndMailAccount) {
  fake.set_handler("/api/chat", RevisingModel{});
  run("vorschlaege", {{"EMAIL_ENCRYPTION_KEY", kMailKey}});
}

TEST_F(WebInterface, PinLoginAndLostSessionLeadBackToTheLogin) {
  run("pin", {{"PIN_ENABLED", "true"}, {"PIN_CODE", "4711"}});
}

}  // namespace
}  // namespace ordvena
