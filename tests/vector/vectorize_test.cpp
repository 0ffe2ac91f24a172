/*
 * Checks the way from document rows to stored chunks and back through search, with the fixture's
 * scripted model server in place of a real one. Tests write rows, run an index coroutine to its
 * end, then compare the stored chunks with the requests the server recorded. Replies queued on the
 * server make chosen calls fail. Since requests accumulate, tests clear them before asserting that
 * no embedding took place.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "vector/index_fixture.hpp"
#include "db/rows.hpp"
#include "vector/chunking.hpp"

namespace ordvena::vector {
namespace {

using test::FakeReply;
using test::run_coro;

TEST(EmbedBatch, SendsBatchesOf32AndChecksTheAnswer) {
  IndexFixture f;
  std::vector<std::string> texts;
  // 70 texts split into batches of 32, 32 and 6.
  for (int i = 0; i < 70; ++i) texts.push_back("Text " + std::to_string(i));
  auto vectors = run_coro(embed_batch(*f.client, texts, f.settings));
  ASSERT_EQ(vectors.size(), 70u);
  auto reqs = f.ollama.requests("/api/embed");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].json["input"].size(), 32u);
  EXPECT_EQ(reqs[2].json["input"].size(), 6u);
  // The last batch starts at text 64, so its position 5 holds text 69.
  EXPECT_EQ(reqs[2].json["input"][5], "Text 69");
  EXPECT_EQ(reqs[0].json["model"], "bge-m3");
  EXPECT_EQ(reqs[0].json["keep_alive"], f.settings.OLLAMA_KEEP_ALIVE);
  EXPECT_EQ(reqs[0].json["options"]["num_ctx"], f.settings.OLLAMA_NUM_CTX);
  // Equal texts embed equally: the order is kept across batches.
  EXPECT_EQ(vectors[69], run_coro(embed_batch(*f.client, {"Text 69"}, f.settings)).front());

  f.ollama.clear_requests();
  // An empty list must return without contacting the server. The requests were cleared just
  // before, so the count of 0 covers this call alone.
  EXPECT_TRUE(run_coro(embed_batch(*f.client, {}, f.settings)).empty());
  EXPECT_EQ(f.ollama.count("/api/embed"), 0u);

  // One vector for two texts: accepting it would leave a text without its vector, so the mismatch
  // has to surface as an invalid response.
  f.ollama.enqueue("/api/embed", FakeReply::json(Json{{"embeddings", Json::array({Json::array({0.1, 0.2})})}}));
  try {
    (void)run_coro(embed_batch(*f.client, {"a", "b"}, f.settings));
    FAIL() << "keine Ausnahme";
  } catch (const ai::OllamaError& e) {
    EXPECT_EQ(e.kind(), ai::OllamaErrorKind::INVALID_RESPONSE);
    EXPECT_EQ(e.detail(), "1 Vektoren fuer 2 Texte");
  }
}

TEST(EmbedQuery, PrefixesQuestionsForTheQwenFamily) {
  IndexFixture f;
  f.settings.EMBEDDING_MODEL = "qwen3-embedding:0.6b";
  (void)run_coro(embed_query(*f.client, "Was kostet Strom?", f.settings));
  auto reqs = f.ollama.requests("/api/embed");
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing with format_query shows that the helper is applied. The check after it looks for
  // literal text, so it does not depend on the helper being right.
  EXPECT_EQ(reqs[0].json["input"][0], format_query("Was kostet Strom?", "qwen3-embedding:0.6b"));
  EXPECT_NE(reqs[0].json["input"][0].get<std::string>().find("Query:Was kostet Strom?"), std::string::npos);
}

TEST(VectorizeDocument, StoresMetadataAndTextChunksWithTheScope) {
  IndexFixture f;
  f.add_scope("s1");
  f.add_document("d1", sentences(6), "Stromrechnung", "s1");
  // Inserted in reverse alphabetical order, so the sorted tag line expected below cannot come from
  // insertion order.
  f.exec("INSERT INTO tags (name) VALUES ('Zeta'), ('Alpha')");
  f.exec("INSERT INTO document_tags (document_id, tag_id) SELECT 'd1', id FROM tags");
  auto n = run_coro(f.index->revectorize_document_safe("d1"));
  ASSERT_TRUE(n.has_value());
  auto chunks = f.chunks_of("d1");
  // The returned number is the count of all stored chunks, metadata chunk included.
  ASSERT_EQ(static_cast<int>(chunks.size()), *n);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].id, "d1_chunk_0");
  EXPECT_EQ(chunks[0].metadata.chunk_type, "metadata");
  // Position 0 is the metadata chunk, so text chunks start at index 1.
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].metadata.chunk_type, "text");
    EXPECT_EQ(chunks[i].metadata.chunk_index, static_cast<int>(i));
  }
  for (const auto& c : chunks) EXPECT_EQ(c.metadata.filing_scope_id, "s1");
  // The metadata chunk text went to the model first, with the tags sorted by name.
  auto embed = f.ollama.requests("/api/embed");
  // Metadata and text chunks travel in one request, as together they stay within a batch of 32.
  ASSERT_EQ(embed.size(), 1u);
  EXPECT_EQ(embed[0].json["input"][0], "Titel: Stromrechnung\nTyp: SONSTIGES\nTags: Alpha, Zeta");

  // A document with a title and no OCR text has exactly its metadata chunk.
  f.add_document("d2", "", "Nur Titel");
  EXPECT_EQ(run_coro(f.index->revectorize_document_safe("d2")), 1);
  auto only = f.chunks_of("d2");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].metadata.chunk_type, "metadata");
  EXPECT_FALSE(only[0].metadata.filing_scope_id.has_value());

  // Missing and deleted documents are skipped.
  f.exec("UPDATE documents SET status = 'DELETED' WHERE id = 'd2'");
  EXPECT_FALSE(run_coro(f.index->revectorize_document_safe("d2")).has_value());
  EXPECT_FALSE(run_coro(f.index->revectorize_document_safe("fehlt")).has_value());
}

TEST(VectorizeDocument, ShrinkingAndModelFailureKeepWholeChunkSets) {
  IndexFixture f;
  f.add_document("d1", sentences(18));
  const int before = *run_coro(f.index->revectorize_document_safe("d1"));
  // The count must be well above what the short text below would produce, or an unwanted
  // replacement would go unnoticed.
  ASSERT_GE(before, 10);

  // Ollama answers with an error: the old chunks stay, the failure is the embedding one.
  f.exec("UPDATE documents SET ocr_text = 'kurz' WHERE id = 'd1'");
  f.ollama.enqueue("/api/embed", FakeReply::error(500, "kaputt"));
  // The row is read after the update, so the document passed on already has the short text.
  auto doc = f.database->run([](db::Session& s) { return db::find_document(s, "d1").value(); });
  try {
    (void)run_coro(f.index->vectorize_document(doc));
    FAIL() << "keine Ausnahme";
  } catch (const VectorizeError& e) {
    // A search with rfind limited to position 0 is a prefix test. The rest of the message is left
    // open and printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind("Embedding fehlgeschlagen: ", 0), 0u) << e.what();
  }
  // Embedding has to succeed before stored chunks are touched. Deleting first would leave the
  // document with no chunks after this error.
  EXPECT_EQ(static_cast<int>(f.chunks_of("d1").size()), before);

  // Ollama stopped altogether: revectorize logs and keeps the chunks.
  {
    test::LogCapture log;
    f.ollama.stop();
    // Unlike vectorize_document, the safe variant turns the failure into an empty optional and a
    // log entry.
    EXPECT_FALSE(run_coro(f.index->revectorize_document_safe("d1")).has_value());
    EXPECT_TRUE(log.contains("Re-Vektorisierung fuer d1 fehlgeschlagen")) << log.dump();
    EXPECT_EQ(static_cast<int>(f.chunks_of("d1").size()), before);
  }
}

TEST(VectorizeDocument, ShrinkFromTenToFourChunks) {
  IndexFixture f;
  // Texts giving 9 and 3 text chunks; with the metadata chunk 10 and 4.
  auto text_with = [&](std::size_t wanted) {
    // Tries growing texts until the real chunker gives the wanted number, so the test does not
    // hard-code how sentences map to chunks. The throw after the loop ends the test if no length
    // fits.
    for (int n = 1; n < 100; ++n)
      if (chunk_text(sentences(n), f.settings.RAG_CHUNK_SIZE, f.settings.RAG_CHUNK_OVERLAP).size() == wanted)
        return sentences(n);
    throw std::runtime_error("kein passender Text");
  };
  f.add_document("d1", text_with(9));
  ASSERT_EQ(run_coro(f.index->revectorize_document_safe("d1")), 10);
  f.exec("UPDATE documents SET ocr_text = '" + text_with(3) + "' WHERE id = 'd1'");
  ASSERT_EQ(run_coro(f.index->revectorize_document_safe("d1")), 4);
  auto chunks = f.chunks_of("d1");
  std::vector<int> idx;
  for (const auto& c : chunks) idx.push_back(c.metadata.chunk_index);
  // Chunks 4 to 9 of the first run must be gone, and the rest must be numbered without gaps. The
  // collection count then confirms that nothing else is left.
  EXPECT_EQ(idx, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(run_coro(f.index->get_collection_count()), 4);
}

TEST(SimilaritySearch, ScopeFilterFallsBackToUnfilteredSearch) {
  IndexFixture f;
  f.add_scope("s1");
  f.add_scope("leer");
  // Each document gets its own word, so text chunks differ between documents, while the shared
  // title gives all six the same metadata text.
  for (int i = 0; i < 6; ++i) f.add_document("d" + std::to_string(i), sentences(3, "Wort" + std::to_string(i)), "T", "s1");
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(run_coro(f.index->revectorize_document_safe("d" + std::to_string(i))));
  const auto total = *run_coro(f.index->get_collection_count());
  // Leaves enough chunks for the nine hits expected from the unfiltered search.
  ASSERT_GT(total, 12);
  auto q = run_coro(embed_batch(*f.client, {"Frage"}, f.settings)).front();

  // The scope has more chunks than needed, so RAG_TOP_K limits the result to 3.
  EXPECT_EQ(run_coro(f.index->search_similar_chunks(q, std::nullopt, std::string("s1"))).size(), 3u);
  test::LogCapture log;
  // The scope "leer" exists but holds no documents. The search then drops the filter, returns nine
  // hits and logs that it did so.
  auto fallback = run_coro(f.index->search_similar_chunks(q, std::nullopt, std::string("leer")));
  EXPECT_EQ(fallback.size(), 9u);
  EXPECT_TRUE(log.contains("ChromaDB-Suche mit Scope-Filter leer")) << log.dump();

  // The exact text of a chunk finds that chunk first.
  auto chunk_vec = run_coro(embed_batch(*f.client, {"Titel: T\nTyp: SONSTIGES"}, f.settings)).front();
  // The metadata chunks of d4 and d1 both match the query exactly, so distance cannot order them.
  // The expected result is one chunk per document in the order of the given ids, with "fehlt" left
  // out.
  auto best = run_coro(f.index->best_chunks_for_documents(chunk_vec, {"d4", "fehlt", "d1"}));
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].id, "d4_chunk_0");
  EXPECT_EQ(best[1].id, "d1_chunk_0");
  EXPECT_NEAR(best[0].distance, 0.0, 1e-4);
}

TEST(DocumentVectorsHooks, ScopeMoveAndDeletion) {
  IndexFixture f;
  f.add_scope("s1");
  f.add_scope("s2");
  f.add_document("d1", sentences(4), "T", "s1");
  auto hooks = make_document_vectors(f.index);
  run_coro(hooks->vectorize("d1"));
  const auto n = f.chunks_of("d1").size();
  ASSERT_GE(n, 2u);
  // Drops the requests made by the first vectorize, so the later count of 0 refers to the scope
  // changes alone.
  f.ollama.clear_requests();

  // The hook receives just the document id, so the row must be changed first. The new scope is
  // taken from there.
  f.exec("UPDATE documents SET filing_scope_id = 's2' WHERE id = 'd1'");
  run_coro(hooks->update_scope("d1"));
  for (const auto& c : f.chunks_of("d1")) EXPECT_EQ(c.metadata.filing_scope_id, "s2");
  f.exec("UPDATE documents SET filing_scope_id = NULL WHERE id = 'd1'");
  run_coro(hooks->update_scope("d1"));
  for (const auto& c : f.chunks_of("d1")) EXPECT_FALSE(c.metadata.filing_scope_id.has_value());
  // Scope changes never embed again.
  EXPECT_EQ(f.ollama.count("/api/embed"), 0u);
  EXPECT_EQ(run_coro(f.index->update_scope_metadata({}, std::string("s1"))), 0);
  // The result counts updated chunks, not documents, and an unknown id adds 0.
  EXPECT_EQ(run_coro(f.index->update_scope_metadata({"d1", "fehlt"}, std::string("s1"))), static_cast<int>(n));

  run_coro(hooks->remove("d1"));
  EXPECT_TRUE(f.chunks_of("d1").empty());
  EXPECT_EQ(run_coro(f.index->get_collection_count()), 0);
}

TEST(Rebuild, CountsChunksAndFailures) {
  IndexFixture f;
  for (int i = 0; i < 4; ++i) f.add_document("d" + std::to_string(i), sentences(2));
  f.add_document("weg", sentences(2));
  // A deleted document must not count towards the total, which is why 4 and not 5 is expected
  // below.
  f.exec("UPDATE documents SET status = 'DELETED' WHERE id = 'weg'");
  std::vector<std::pair<int, int>> progress;
  // A single queued error makes one document fail. The rebuild has to go on with the others.
  f.ollama.enqueue("/api/embed", FakeReply::error(500, "kaputt"));
  // The callback is awaited, and it captures the vector by reference, which is fine because
  // run_coro returns after the rebuild has ended.
  auto r = run_coro(f.index->vectorize_all_documents([&](int p, int t) -> boost::asio::awaitable<void> {
    progress.emplace_back(p, t);
    co_return;
  }));
  EXPECT_EQ(r.total, 4);
  // The failed document counts as processed too, so progress still reaches 4 of 4.
  EXPECT_EQ(r.processed, 4);
  EXPECT_EQ(r.failed, 1);
  EXPECT_GT(r.chunks, 3);
  // Progress starts with a call at 0 before any document is done, which makes five calls for four
  // documents.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // The reported chunk number must equal what is really stored, so the failed document may not add
  // to it.
  EXPECT_EQ(run_coro(f.index->get_collection_count()), r.chunks);
  EXPECT_TRUE(f.chunks_of("weg").empty());
}

}  // namespace
}  // namespace ordvena::vector
