#pragma once
// The whole application in-process with the scripted model server: archived documents are put in
// through SQL, re-analyses run through the real routes, tasks and runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <SQLiteCpp/Statement.h>

#include <memory>
#include <optional>
#include <string>

#include "ai/llm_service.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/recording_vectors.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_runner.hpp"

namespace ordvena::reanalysis::test {

inline constexpr const char* kModel = "qwen2.5:7b";

// A complete answer of the model; tests change single keys.
inline Json model_answer() {
  Json a = Json::object();
  a["document_type"] = "RECHNUNG";
  a["confidence"] = 0.95;
  a["title"] = "Stromrechnung";
  a["sender"] = "Stadtwerke";
  a["recipient"] = nullptr;
  a["document_date"] = "2024-03-15";
  a["amount"] = 119.0;
  a["currency"] = "EUR";
  a["reference_number"] = nullptr;
  a["tags"] = Json::array({"strom"});
  a["summary"] = "Strom.";
  a["tax_relevant"] = false;
  a["tax_category"] = nullptr;
  a["tax_year"] = nullptr;
  a["warranty_info"] = nullptr;
  a["needs_review"] = false;
  a["review_questions"] = Json::array();
  a["filing_scope"] = nullptr;
  a["filing_scope_confidence"] = 0.0;
  return a;
}

// An archived document as the tests put it in.
struct Doc {
  std::string id;
  std::string title = "Stromrechnung";
  std::string type = "RECHNUNG";
  std::optional<std::string> issuer = "Stadtwerke";
  std::optional<std::string> date = "2024-03-15";
  std::optional<std::string> amount = "119.00";
  std::string summary = "Strom.";
  bool tax_relevant = false;
  std::optional<int> tax_year{};
  std::string ocr_text = "Stadtwerke Rechnung Strom";
  std::string review_status = "OK";
  std::string status = "ACTIVE";
  std::optional<std::string> analysis_model{};
  std::string scope_slug = "privat";
  std::string file_path = "/nirgendwo/a.pdf";
  std::string created_at = "2024-04-01 10:00:00.000000";
};

class ReanalysisFixture : public ::testing::Test {
protected:
  explicit ReanalysisFixture(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                             ordvena::test::Queue queue = ordvena::test::Queue::Paused) {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    fake.set_models({kModel});
    fake.set_chat_content(model_answer().dump());
    server = std::make_unique<ordvena::test::TestServer>(
        [this](config::Settings& s) {
          s.OLLAMA_BASE_URL = fake.base_url();
          s.OLLAMA_MODEL = kModel;
          s.OLLAMA_MAX_RETRIES = 1;
        },
        std::move(clock), queue, [this](startup::Application& app) {
          app.use_document_vectors(vectors);
          // The start-up model check and the watch folder would sleep on the suites' clocks; the
          // analyses ask the model server themselves, and no file arrives here.
          app.loops().suppressed.insert({"ollama-modelle", "watch-folder"});
        });
  }

  startup::Application& app() { return server->app(); }

  template <class F>
  auto with_db(F fn) {
    return app().db().run(fn);
  }
  void exec(const std::string& sql) {
    with_db([&](db::Session& s) {
      s.exec(sql);
      s.commit();
    });
  }
  std::string scalar(const std::string& sql) {
    return with_db([&](db::Session& s) {
      SQLite::Statement q(s.db(), sql);
      if (!q.executeStep()) return std::string("<none>");
      return q.getColumn(0).isNull() ? std::string("<null>") : q.getColumn(0).getString();
    });
  }

  void add(const Doc& d) {
    with_db([&](db::Session& s) {
      auto q = s.statement(
          "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "file_hash, document_type, title, issuer, document_date, amount, summary, tax_relevant, tax_year, ocr_text, "
          "ocr_confidence, review_status, status, analysis_model, filing_scope_id, created_at) VALUES (?, 'a.pdf', "
          "'a.pdf', ?, 'pdf', 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0.9, ?, ?, ?, (SELECT id FROM filing_scopes WHERE slug = ?), ?)");
      int i = 1;
      q.bind(i++, d.id);
      q.bind(i++, d.file_path);
      q.bind(i++, "hash-" + d.id);
      q.bind(i++, d.type);
      q.bind(i++, d.title);
      if (d.issuer) q.bind(i, *d.issuer);
      ++i;
      if (d.date) q.bind(i, *d.date);
      ++i;
      if (d.amount) q.bind(i, std::stod(*d.amount));
      ++i;
      q.bind(i++, d.summary);
      q.bind(i++, d.tax_relevant ? 1 : 0);
      if (d.tax_year) q.bind(i, *d.tax_year);
      ++i;
      q.bind(i++, d.ocr_text);
      q.bind(i++, d.review_status);
      q.bind(i++, d.status);
      if (d.analysis_model) q.bind(i, *d.analysis_model);
      ++i;
      q.bind(i++, d.scope_slug);
      q.bind(i++, d.created_at);
      q.exec();
      s.commit();
    });
  }
  void tag(const std::string& doc_id, const std::string& name, bool by_user) {
    exec("INSERT OR IGNORE INTO tags (name, is_auto_generated) VALUES ('" + name + "', " + (by_user ? "0" : "1") + ")");
    exec("INSERT INTO document_tags (document_id, tag_id) SELECT '" + doc_id + "', id FROM tags WHERE name = '" + name +
         "'");
  }
  void audit(const std::string& doc_id, const std::string& action, const Json& details) {
    with_db([&](db::Session& s) {
      auto q = s.statement("INSERT INTO audit_log (document_id, action, details) VALUES (?, ?, ?)");
      q.bind(1, doc_id);
      q.bind(2, action);
      q.bind(3, details.dump());
      q.exec();
      s.commit();
    });
  }

  // Starts the single re-analysis of a document and waits for its task; returns the task record.
  Json reanalyze(const std::string& id, bool with_ocr = false) {
    auto r = server->post_json("/api/review/documents/" + id + "/reanalyze", Json{{"with_ocr", with_ocr}});
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string task_id = r.json()["id"];
    boost::asio::co_spawn(app().ioc(), tasks::wait_task_done(app().tasks(), task_id), boost::asio::use_future).get();
    return server->get("/api/tasks/" + task_id).json();
  }
  Json wait_task(const std::string& task_id) {
    boost::asio::co_spawn(app().ioc(), tasks::wait_task_done(app().tasks(), task_id), boost::asio::use_future).get();
    return server->get("/api/tasks/" + task_id).json();
  }

  ordvena::test::FakeOllama fake;
  std::shared_ptr<ordvena::test::RecordingVectors> vectors = std::make_shared<ordvena::test::RecordingVectors>();
  std::unique_ptr<ordvena::test::TestServer> server;
};

// The changes of a proposal by field.
inline std::map<std::string, Json> changes_by_field(const Json& proposal) {
  std::map<std::string, Json> out;
  for (const auto& c : proposal["changes"]) out[c["field"].get<std::string>()] = c;
  return out;
}

}  // namespace ordvena::reanalysis::test
