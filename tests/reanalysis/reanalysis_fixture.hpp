/*
 * Pairs a complete model answer with a stored bill that agrees with it, so a re-analysis can be
 * steered by changing a single value on one side. The fixture scripts the fake model server first
 * and then builds the application, whose settings point at it. The small helpers each open their
 * own database session and commit before they return. Re-analysis goes over HTTP: the helpers post
 * the request, block until the background task has ended and read its record back.
 */
#pragma once
// The whole application in-process with the scripted model server: archived documents are put in
// through SQL, re-analyses run through the real routes, tasks and runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>

#include "ai/llm_service.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "startup/application.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/recording_vectors.hpp"
#include "support/temp_dir.hpp"
#include "tasks/task_runner.hpp"

namespace ordvena::reanalysis::test {

inline constexpr const char* kModel = "qwen2.5:7b";

// A complete answer of the model; tests change single keys.
inline Json model_answer() {
  // Type, title, sender, date, amount, summary and tax flag carry the same values as kBill.
  // Whoever changes one side has to change the other too, or tests that alter one key will see
  // further differences.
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

// An archived electricity bill: what a document is unless a case says otherwise.
inline const ordvena::test::DocumentRow kBill{.title = "Stromrechnung",
                                              .type = "RECHNUNG",
                                              .date = "2024-03-15",
                                              .amount = 119.0,
                                              .issuer = "Stadtwerke",
                                              .summary = "Strom.",
                                              .tax_relevant = false,
                                              .ocr_text = "Stadtwerke Rechnung Strom",
                                              .ocr_confidence = 0.9,
                                              .scope = "privat",
                                              .review_status = "OK",
                                              .status = "ACTIVE",
                                              .created_at = "2024-04-01 10:00:00.000000",
                                              .file_path = "/nirgendwo/a.pdf"};

// Base of the re-analysis suites. A derived suite may pass its own clock and queue state; by
// default the real clock runs and the processing queue is paused.
class ReanalysisFixture : public ::testing::Test {
protected:
  explicit ReanalysisFixture(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                             ordvena::test::Queue queue = ordvena::test::Queue::Paused) {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    fake.set_models({kModel});
    fake.set_chat_content(model_answer().dump());
    // Built last: the callbacks read fake.base_url() and the vectors member while the server
    // starts, so both must already exist and the model script must be in place.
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
  void exec(const std::string& sql) { ordvena::test::exec(app().db(), sql); }
  std::string scalar(const std::string& sql) { return ordvena::test::scalar(app().db(), sql); }

  void add(const ordvena::test::DocumentRow& d) {
    with_db([&](db::Session& s) {
      ordvena::test::insert_document(s, d, kBill);
      s.commit();
    });
  }
  void tag(const std::string& doc_id, const std::string& name, bool by_user) {
    with_db([&](db::Session& s) {
      // The helper takes the opposite flag: by_user = true is passed on as false.
      ordvena::test::tag_document(s, doc_id, name, !by_user);
      s.commit();
    });
  }
  void audit(const std::string& doc_id, const std::string& action, const Json& details) {
    with_db([&](db::Session& s) {
      ordvena::test::insert_audit(s, doc_id, action, details.dump());
      s.commit();
    });
  }

  // Starts the single re-analysis of a document and waits for its task; returns the task record.
  Json reanalyze(const std::string& id, bool with_ocr = false) {
    auto r = server->post_json("/api/review/documents/" + id + "/reanalyze", Json{{"with_ocr", with_ocr}});
    // EXPECT instead of ASSERT, because a fatal assertion can only stand in a function returning
    // void. After a wrong status the code runs on, and the body is printed to explain what
    // follows.
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string task_id = r.json()["id"];
    // The future blocks the calling thread until the coroutine on the application's loop has
    // finished, so this must not be called from the loop's own thread, where it would wait for
    // itself.
    boost::asio::co_spawn(app().ioc(), tasks::wait_task_done(app().tasks(), task_id), boost::asio::use_future).get();
    return server->get("/api/tasks/" + task_id).json();
  }
  // The waiting half of reanalyze, for tasks that were started through another route and whose id
  // is already known.
  Json wait_task(const std::string& task_id) {
    boost::asio::co_spawn(app().ioc(), tasks::wait_task_done(app().tasks(), task_id), boost::asio::use_future).get();
    return server->get("/api/tasks/" + task_id).json();
  }

  // Members are destroyed in reverse order, so the server goes down before the model server and
  // the recorder it uses. Keep it declared last.
  ordvena::test::FakeOllama fake;
  std::shared_ptr<ordvena::test::RecordingVectors> vectors = std::make_shared<ordvena::test::RecordingVectors>();
  std::unique_ptr<ordvena::test::TestServer> server;
};

// The changes of a proposal by field.
inline std::map<std::string, Json> changes_by_field(const Json& proposal) {
  // Keyed by field name for direct lookup; if a field came twice, the later entry would replace
  // the earlier one. The proposal must have a "changes" array, since it is read through a const
  // reference that cannot add the key.
  std::map<std::string, Json> out;
  for (const auto& c : proposal["changes"]) out[c["field"].get<std::string>()] = c;
  return out;
}

}  // namespace ordvena::reanalysis::test
