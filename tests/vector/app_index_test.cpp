// The vector index inside the running application: the documents API keeps it current in both store
// modes (embedded and a real Chroma server), the rebuild route runs the task with its guard, and the
// initial vectorisation decides from the collection count and the embedding model.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/eventually.hpp"
#include "db/database.hpp"
#include "startup/application.hpp"
#include "support/app/rows.hpp"
#include "support/app/test_server.hpp"
#include "support/chroma_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/log_capture.hpp"
#include "core/http_client.hpp"
#include "support/manual_clock.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"
#include "vector/rebuild.hpp"
#include "vector/vectorize_service.hpp"
#include "vector_fixture.hpp"

namespace ordvena::vector {
namespace {

namespace asio = boost::asio;
using test::FakeReply;
using test::run_coro;

enum class Mode { Embedded, Chroma };

// Members are destroyed in reverse order, so the application stops before the Chroma server and
// the fake Ollama it talks to. Keep the server last.
struct IndexedApp {
  test::FakeOllama ollama;
  std::unique_ptr<test::ChromaServer> chroma;
  std::unique_ptr<test::TestServer> server;

  explicit IndexedApp(Mode mode = Mode::Embedded, std::shared_ptr<Clock> clock = std::make_shared<SystemClock>()) {
    // Has to exist before the test server is built, because the settings callback below tests this
    // pointer and reads host and port from it.
    if (mode == Mode::Chroma) chroma = std::make_unique<test::ChromaServer>();
    ollama.add_model("bge-m3");
    server = std::make_unique<test::TestServer>(
        [&](config::Settings& s) {
          s.OLLAMA_BASE_URL = ollama.base_url();
          // Without retries an error reply from the fake Ollama counts at once, and an enqueued
          // reply is not followed by repeat requests.
          s.OLLAMA_MAX_RETRIES = 0;
          s.EMBEDDING_MODEL = "bge-m3";
          s.RAG_CHUNK_SIZE = 100;
          s.RAG_CHUNK_OVERLAP = 20;
          if (chroma) {
            s.CHROMADB_MODE = "http";
            s.CHROMADB_HOST = chroma->host();
            s.CHROMADB_PORT = chroma->port();
          }
        },
        std::move(clock));
  }

  startup::Application& app() { return server->app(); }
  VectorIndex& index() { return app().vector_index(); }

  // Writes the row straight to the database, past the documents API, so the document has no
  // vectors until a PATCH, a rebuild or an explicit revectorise creates them.
  void add_document(const std::string& id, const std::string& text, const std::string& title = "Brief") {
    app().db().run([&](db::Session& s) {
      test::insert_document(s, {.id = id, .title = title, .ocr_text = text});
      s.commit();
    });
  }

  // The stored chunk texts of a document, by chunk number.
  std::vector<std::string> chunk_texts(const std::string& id) {
    // A nearest-neighbour query used as a listing: the filter selects the document, and the query
    // vector only affects the order, which is discarded below. A document with more than 100
    // chunks would come back incomplete.
    auto found = run_coro(index().store().query(index().collection(), seeded_vector("x", 0, "", 8), 100,
                                                ChunkFilter::doc(id)));
    // Sized by the number of hits, so a gap in the numbering shows up: hits 0 and 2 give two
    // slots, the second stays empty and chunk 2 is dropped.
    std::vector<std::string> out(found.size());
    for (const auto& f : found)
      if (static_cast<std::size_t>(f.metadata.chunk_index) < out.size())
        out[static_cast<std::size_t>(f.metadata.chunk_index)] = f.document;
    return out;
  }

  // Blocks the calling thread on the future, so the io_context has to be run by another thread.
  // The row is read only after the wait has ended, and it must exist, since the optional is
  // dereferenced directly.
  db::BackgroundTask finished(const std::string& task_id) {
    asio::co_spawn(app().ioc(), tasks::wait_task_done(app().tasks(), task_id), asio::use_future).get();
    return app().db().run([&](db::Session& s) { return *tasks::find_task(s, task_id); });
  }
};

class DocumentsKeepTheIndex : public ::testing::TestWithParam<Mode> {};

TEST_P(DocumentsKeepTheIndex, EditTagDeleteThroughTheApi) {
  IndexedApp a(GetParam());
  a.add_document("d1", "Der Vertrag endet am 31. Dezember. Die Kuendigungsfrist betraegt drei Monate.", "Vertrag");
  // The document has no vectors yet; this edit is what creates them. Chunk 0 then holds the
  // metadata with the new title and chunk 1 the text.
  auto r = a.server->request("PATCH", "/api/documents/d1", R"({"title": "Handyvertrag"})",
                             {{"content-type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The new vectors follow the answer. Until the first of them is written, Chroma answers a query on
  // the still empty collection with an error; that counts as "not yet".
  std::vector<std::string> texts;
  // The lambda leaves its last reading in texts, which serves both the failure message and the
  // checks after the loop.
  EXPECT_TRUE(test::eventually([&] {
    try {
      texts = a.chunk_texts("d1");
    } catch (const std::exception&) {
      return false;
    }
    return texts.size() == 2u && texts[0] == "Titel: Handyvertrag\nTyp: SONSTIGES";
  })) << (texts.empty() ? std::string("keine Chunks") : texts[0]);
  // Stops the test here if a chunk is missing, as texts[1] below would be out of range.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].rfind("Der Vertrag endet", 0), 0u) << texts[1];

  r = a.server->post_json("/api/documents/d1/tags", Json{{"name", "Mobilfunk"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The tag arrives as Mobilfunk and is expected in lower case. It changes only the metadata
  // chunk, so chunk 0 alone is compared.
  EXPECT_TRUE(test::eventually(
      [&] { return a.chunk_texts("d1").at(0) == "Titel: Handyvertrag\nTyp: SONSTIGES\nTags: mobilfunk"; }))
      << a.chunk_texts("d1").at(0);

  r = a.server->request("DELETE", "/api/documents/d1");
  ASSERT_EQ(r.status, 204) << r.body;
  // Unlike the edits above, deletion is checked without polling: the vectors have to be gone by
  // the time the 204 arrives.
  EXPECT_TRUE(a.chunk_texts("d1").empty());
  EXPECT_EQ(run_coro(a.index().get_collection_count()), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, DocumentsKeepTheIndex, ::testing::Values(Mode::Embedded, Mode::Chroma),
                         [](const auto& info) { return info.param == Mode::Embedded ? "Embedded" : "Chroma"; });

TEST(RebuildRoute, IndexesEveryDocumentAndReportsProgress) {
  IndexedApp a;
  for (int i = 0; i < 3; ++i) a.add_document("d" + std::to_string(i), "Inhalt " + std::to_string(i));
  a.add_document("weg", "geloescht");
  // The row stays in the table and only its status changes, so the rebuild has to leave it out by
  // status. It therefore counts neither in total nor as failed.
  a.app().db().run([](db::Session& s) {
    s.exec("UPDATE documents SET status = 'DELETED' WHERE id = 'weg'");
    s.commit();
  });
  auto r = a.server->request("POST", "/api/system/maintenance/rebuild-vectors");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json()["kind"], "rebuild_vectors");
  auto task = a.finished(r.json()["id"].get<std::string>());
  EXPECT_EQ(task.status, db::TaskStatus::SUCCEEDED) << task.error.value_or("");
  // Each short document gives two chunks, metadata and text, so three documents make 6.
  EXPECT_EQ(Json::parse(*task.result), (Json{{"total", 3}, {"processed", 3}, {"chunks", 6}, {"failed", 0}}));
  EXPECT_EQ(task.progress_percent, 100);
  EXPECT_EQ(task.progress_text, "3 von 3 Dokumenten verarbeitet");
  EXPECT_EQ(run_coro(a.index().get_collection_count()), 6);
  EXPECT_TRUE(a.chunk_texts("weg").empty());
}

// The two halves separate an empty result from a failure: no documents at all succeeds with total
// 0, while five documents of which none could be embedded fails the task.
TEST(RebuildRoute, FailsWhenNothingWasEmbeddedAndSucceedsWithoutDocuments) {
  {
    IndexedApp a;
    auto r = a.server->request("POST", "/api/system/maintenance/rebuild-vectors");
    ASSERT_EQ(r.status, 202) << r.body;
    auto task = a.finished(r.json()["id"].get<std::string>());
    EXPECT_EQ(task.status, db::TaskStatus::SUCCEEDED);
    EXPECT_EQ(Json::parse(*task.result)["total"], 0);
  }
  IndexedApp a;
  for (int i = 0; i < 5; ++i) a.add_document("d" + std::to_string(i), "Inhalt " + std::to_string(i));
  // Replaces the embedding route for every call, so no document gets through, unlike a single
  // enqueued reply.
  a.ollama.set_handler("/api/embed", [](const test::FakeRequest&) {
    return FakeReply::error(404, "model \"bge-m3\" not found, try pulling it first");
  });
  auto r = a.server->request("POST", "/api/system/maintenance/rebuild-vectors");
  ASSERT_EQ(r.status, 202) << r.body;
  auto task = a.finished(r.json()["id"].get<std::string>());
  EXPECT_EQ(task.status, db::TaskStatus::FAILED);
  // The task's error must be this exact constant, not the text of the 404 reply.
  EXPECT_EQ(task.error, NOTHING_EMBEDDED);
}

TEST(RebuildRoute, SecondStartWhileOneRunsIsAConflict) {
  IndexedApp a;
  a.add_document("d1", "Inhalt");
  // The embedding request never answers: the first rebuild stays running until shutdown.
  a.ollama.enqueue("/api/embed", FakeReply::hang_forever());
  auto first = a.server->request("POST", "/api/system/maintenance/rebuild-vectors");
  // The 202 comes back although the rebuild is still hanging, so the route answers without waiting
  // for the task. The second request relies on that.
  ASSERT_EQ(first.status, 202) << first.body;
  auto second = a.server->request("POST", "/api/system/maintenance/rebuild-vectors");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.json()["detail"], "Der Vektor-Index wird bereits neu aufgebaut.");
  // Shutdown cancels the hanging rebuild.
  a.server->stop();
}

// One row of the decision table: the state before the loop starts, then whether a rebuild is
// started, the log text and the recorded waits.
struct InitialCase {
  std::string name;
  bool collection_filled;
  int model_missing_polls;  // /api/tags answers without the model this many times
  bool store_unreachable;
  bool starts_rebuild;
  std::string log_line;
  std::vector<double> sleeps;  // seconds, in order
};

class InitialVectorize : public ::testing::TestWithParam<InitialCase> {};

TEST_P(InitialVectorize, DecidesFromCountAndModel) {
  const auto& c = GetParam();
  // The loop's own clock; the application keeps the system clock for everything else.
  auto clock = std::make_shared<ManualClock>();
  IndexedApp a;
  a.add_document("d1", "Inhalt eins");
  if (c.collection_filled) {
    // Fills the collection through the index itself, without a rebuild task: one metadata chunk
    // and one text chunk.
    ASSERT_EQ(run_coro(a.index().revectorize_document_safe("d1")), 2);
  }
  // The model shows up once the loop has waited for it `model_missing_polls` times.
  a.ollama.set_handler("/api/tags", [clock, missing = c.model_missing_polls](const test::FakeRequest&) {
    int polls = 0;
    for (auto d : clock->sleeps()) polls += d == std::chrono::seconds(30) ? 1 : 0;
    Json models = Json::array();
    // The name carries the :latest tag while the setting says plain bge-m3; the two have to be
    // matched as the same model.
    if (polls >= missing) models.push_back(Json{{"name", "bge-m3:latest"}, {"model", "bge-m3:latest"}});
    return FakeReply::json(Json{{"models", models}});
  });
  // Declared out here because index may point at it until the coroutine has finished.
  std::unique_ptr<VectorIndex> unreachable;
  VectorIndex* index = &a.index();
  if (c.store_unreachable) {
    // An index on a Chroma server that is not there.
    auto store = make_vector_store(
        [&] {
          config::Settings s = a.server->settings();
          s.CHROMADB_MODE = "http";
          s.CHROMADB_HOST = "127.0.0.1";
          s.CHROMADB_PORT = 1;
          return s;
        }(),
        a.app().pool(), std::make_shared<HttpClient>(), *clock);
    // Only the store differs from the application's index; database, pool and Ollama client are
    // shared, and the settings passed here are unchanged.
    unreachable = std::make_unique<VectorIndex>(a.server->settings(), a.app().db(), a.app().pool(), a.app().ollama(),
                                                store);
    index = unreachable.get();
  }
  // Has to be in place before the coroutine starts, or the expected line would be missed.
  test::LogCapture log;
  // Waits for the decision only. The returned id belongs to a rebuild that may still be running,
  // which is why finished() waits for it below.
  auto id = asio::co_spawn(a.app().ioc(), run_initial_vectorize(*clock, a.app().tasks(), *index), asio::use_future)
                .get();
  EXPECT_EQ(id.has_value(), c.starts_rebuild);
  EXPECT_TRUE(log.contains(c.log_line)) << log.dump();
  std::vector<double> sleeps;
  for (auto d : clock->sleeps()) sleeps.push_back(std::chrono::duration<double>(d).count());
  // Compares the whole schedule: 5 seconds at the start, 30 for each wait on the model, and three
  // waits of 5 when the store cannot be reached.
  EXPECT_EQ(sleeps, c.sleeps);
  if (id) {
    auto task = a.finished(*id);
    EXPECT_EQ(task.status, db::TaskStatus::SUCCEEDED) << task.error.value_or("");
    EXPECT_EQ(run_coro(a.index().get_collection_count()), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialVectorize,
    ::testing::Values(
        InitialCase{"Filled", true, 0, false, false, "ChromaDB enthaelt 2 Eintraege, ueberspringe initiale Vektorisierung",
                    {5.0}},
        InitialCase{"EmptyModelReady", false, 0, false, true, "Initiale Vektorisierung gestartet (Vorgang ", {5.0}},
        InitialCase{"EmptyWaitsForModel", false, 2, false, true,
                    "Initiale Vektorisierung wartet auf Embedding-Modell 'bge-m3'", {5.0, 30.0, 30.0}},
        InitialCase{"StoreUnreachable", false, 0, true, false,
                    "ChromaDB nicht erreichbar — initiale Vektorisierung uebersprungen", {5.0, 5.0, 5.0}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ordvena::vector
