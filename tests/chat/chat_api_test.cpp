// The chat routes in the running application: answers with sources go into the history, failures of
// the model answer 503 and store nothing, and an answer to a client that hung up is not stored.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/database.hpp"
#include "startup/application.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/log_capture.hpp"
#include "vector/run_coro.hpp"
#include "vector/vectorize_service.hpp"

namespace ordvena::chat {
namespace {

using test::FakeReply;

// Runs the whole application against a scripted model server and talks to it over HTTP, as a
// browser would. A test first stores and vectorizes a document, then scripts the model's reply,
// posts a question and reads the history route to see what was kept. Database and history belong
// to one ChatApp, so messages stored in a test stay until that test deletes them. The model server
// must exist before the application, whose settings take its address.
struct ChatApp {
  test::FakeOllama ollama;
  // The lambda reads ollama.base_url() while server is being built, so ollama has to be declared
  // first; it is also destroyed last.
  test::TestServer server{[this](config::Settings& s) {
    s.OLLAMA_BASE_URL = ollama.base_url();
    // Without retries a single scripted failure decides the outcome, and the handler in the last
    // test is not called again for the same question.
    s.OLLAMA_MAX_RETRIES = 0;
    s.EMBEDDING_MODEL = "bge-m3";
    s.RAG_CHUNK_SIZE = 200;
    s.RAG_CHUNK_OVERLAP = 20;
  }};

  void indexed(const std::string& id, const std::string& text, const std::string& title) {
    server.app().db().run([&](db::Session& s) {
      test::insert_document(s, {.id = id,
                                .title = title,
                                .date = "2024-03-01",
                                .issuer = "Stadtwerke",
                                .ocr_text = text,
                                .original_filename = "scan.pdf"});
      // The row is committed before vectorizing, so that work outside this session can see the
      // document.
      s.commit();
    });
    // A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
    // recorded.
    ASSERT_TRUE(test::run_coro(server.app().vector_index().revectorize_document_safe(id)).has_value());
  }

  Json history(const std::string& query = "") {
    auto r = server.get("/api/chat/history" + query);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

TEST(ChatApi, AnswerWithSourcesEntersTheHistory) {
  ChatApp a;
  a.indexed("d1", "Die Stromrechnung fuer Maerz betraegt 84,20 Euro.", "");
  a.ollama.set_chat_content("Die Rechnung betraegt 84,20 Euro [Dok. 1].");
  auto r = a.server.post_json("/api/chat", Json{{"question", "Wie hoch ist die Stromrechnung?"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.json();
  EXPECT_EQ(body["answer"], "Die Rechnung betraegt 84,20 Euro [Dok. 1].");
  // The one document supplies two chunks, yet it is listed as a single source below.
  EXPECT_EQ(body["chunks_found"], 2);
  const Json source = {{"document_id", "d1"},
                       {"title", "scan.pdf"},  // no title: the original file name
                       {"document_type", "SONSTIGES"},
                       {"document_date", "2024-03-01"},
                       {"issuer", "Stadtwerke"}};
  EXPECT_EQ(body["sources"], Json::array({source}));

  const Json h = a.history();
  // The total counts messages, not exchanges: one question and its answer make 2.
  EXPECT_EQ(h["total"], 2);
  ASSERT_EQ(h["messages"].size(), 2u);
  EXPECT_EQ(h["messages"][0]["role"], "user");
  EXPECT_EQ(h["messages"][0]["content"], "Wie hoch ist die Stromrechnung?");
  EXPECT_EQ(h["messages"][0]["sources"], Json::array());
  EXPECT_EQ(h["messages"][1]["role"], "assistant");
  EXPECT_EQ(h["messages"][1]["sources"], Json::array({source}));
  // The times are compared as strings, and strictly, so the question sorts before its own answer.
  EXPECT_LT(h["messages"][0]["created_at"].get<std::string>(), h["messages"][1]["created_at"].get<std::string>());

  auto cleared = a.server.request("DELETE", "/api/chat/history");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.json()["message"], "Chatverlauf gelöscht");
  EXPECT_EQ(a.history()["total"], 0);
}

TEST(ChatApi, RejectedAndFailedQuestionsStoreNothing) {
  ChatApp a;
  // With a document in the index the valid questions get as far as the model, which the two 503
  // cases need.
  a.indexed("d1", "Inhalt", "Eins");
  const std::string hint = " Bitte versuchen Sie es später erneut.";
  struct Case {
    std::string name;
    Json body;
    std::function<void()> arrange;
    int status;
    std::string detail;  // "" when only the status matters
  };
  // The cases share one application and run in this order. Stopping the model server has to come
  // last, since nothing starts it again.
  const std::vector<Case> cases = {
      {"unbekannter Bereich", Json{{"question", "Frage?"}, {"filing_scope_id", "fehlt"}}, [] {}, 422,
       "Ablagebereich nicht gefunden"},
      {"leere Frage", Json{{"question", ""}}, [] {}, 422, ""},
      {"zu lange Frage", Json{{"question", std::string(2001, 'x')}}, [] {}, 422, ""},
      {"leere Antwort", Json{{"question", "Frage?"}},
       [&] { a.ollama.enqueue("/api/chat", FakeReply::chat("  ")); }, 503,
       "Der KI-Assistent konnte keine Antwort erzeugen." + hint},
      {"Ollama weg", Json{{"question", "Frage?"}}, [&] { a.ollama.stop(); }, 503,
       "Der KI-Dienst (Ollama) ist nicht erreichbar." + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = a.server.post_json("/api/chat", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail);
    }
    // The history is shared by all cases, so a message stored by any earlier case would show up
    // here too.
    EXPECT_EQ(a.history()["total"], 0);
  }
  for (const std::string bad : {"?limit=0", "?limit=201", "?offset=-1"})
    EXPECT_EQ(a.server.get("/api/chat/history" + bad).status, 422) << bad;
}

TEST(ChatApi, AnswerForAClientThatHungUpIsNotStored) {
  ChatApp a;
  a.indexed("d1", "Inhalt", "Eins");
  std::promise<void> asked, hung_up;
  // share() makes the future copyable, so the handler can keep its own copy; a plain std::future
  // can only be moved.
  auto hung_up_future = hung_up.get_future().share();
  a.ollama.set_handler("/api/chat", [&asked, hung_up_future](const test::FakeRequest&) {
    // A promise can be fulfilled once; a second model call in this test would throw here.
    asked.set_value();
    hung_up_future.wait();
    return FakeReply::chat("Antwort");
  });
  test::LogCapture log;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(a.server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = R"({"question": "Frage?"})";
  // Content-Length is taken from the body's byte count, so the server can tell that the request is
  // complete while the connection stays open.
  const std::string req = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Waiting until the model has been asked makes sure the connection closes in the middle of the
  // request, not before the server has read it.
  asked.get_future().wait();
  ::close(fd);
  // The model may answer only after the socket is closed; the other way round, the answer could be
  // stored while the client was still there.
  hung_up.set_value();
  // The server finishes the request on its own thread; wait (bounded) for its decision.
  const std::string line = "Chat-Anfrage vom Client abgebrochen — Antwort wird nicht gespeichert";
  // At most 500 waits of 10 ms, about 5 s, so a missing log line fails the test instead of hanging
  // it.
  for (int i = 0; i < 500 && !log.contains(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.contains(line)) << log.dump();
  // This is checked after the log line, because before the server's decision an empty history
  // would prove nothing.
  EXPECT_EQ(a.history()["total"], 0);
}

}  // namespace
}  // namespace ordvena::chat
