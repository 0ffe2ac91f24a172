// The web interface end to end: the real executable serves the built interface, the scripted model
// stands in for Ollama, and headless Chromium (driven by web/e2e/run.mjs) clicks through the pages.
#include <gtest/gtest.h>

#include <sys/wait.h>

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
#include "support/backend_process.hpp"
#include "support/fake_ollama.hpp"
#include "support/model_answer.hpp"
#include "support/temp_dir.hpp"

namespace ordvena {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kModel = "qwen2.5:7b";
constexpr const char* kEmbedModel = "qwen3-embedding:4b";
// A Fernet key (32 bytes, URL-safe Base64) for the stored mail passwords.
constexpr const char* kMailKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// The scripted model's analysis: the shared electricity bill with this document's values.
Json analysis(const std::string& title, const std::string& type, const std::string& issuer, const std::string& date,
              double amount, bool tax_relevant, const std::string& tax_category) {
  Json a = test::invoice_answer();
  a["document_type"] = type;
  a["confidence"] = 0.93;
  a["title"] = title;
  a["sender"] = issuer;
  a["document_date"] = date;
  a["amount"] = amount;
  a["reference_number"] = nullptr;
  a["tags"] = Json::array();
  a["summary"] = title + ".";
  a["tax_relevant"] = tax_relevant;
  a["tax_category"] = tax_category;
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

std::string tail_of(const fs::path& path) {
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
    const fs::path log = root.path() / "server.log";
    test::BackendProcess server(root.path(), settings, log);
    server.start();
    ASSERT_NE(server.wait_until_answering(), 0) << tail_of(log);
    const fs::path work = root.path() / "browser";
    fs::create_directories(work);
    const RunResult r = run_browser(scenario, server.url(), work);
    EXPECT_EQ(r.exit_code, 0) << r.output << "\n--- server log ---\n" << tail_of(log);
    server.stop(SIGTERM);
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
