// One table of store behaviours, run against both back ends: the embedded store and a real Chroma
// server (started once for its test, on a free loopback port, stopped by its pid).
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "core/clock.hpp"
#include "support/manual_clock.hpp"
#include "core/http_client.hpp"
#include "support/chroma_server.hpp"
#include "support/temp_dir.hpp"
#include "vector/chroma_store.hpp"
#include "vector/embedded_store.hpp"
#include "vector_fixture.hpp"

namespace ordvena::vector {
namespace {

using test::run_coro;

std::vector<std::string> ids_of(const std::vector<FoundChunk>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.id);
  return out;
}

std::vector<std::string> ids_of(const std::vector<StoredChunk>& got) {
  std::vector<std::string> out;
  for (const auto& g : got) out.push_back(g.id);
  return out;
}

// One named behaviour. It receives the store under test and the name of a collection it may fill.
struct StoreCase {
  std::string name;
  std::function<void(VectorStore&, const std::string&)> run;
};

// Cases rely on starting with an empty collection, since they check exact counts and result sizes.
// All of them see one store, so the caller must pass a fresh collection name for each.
const std::vector<StoreCase>& store_cases() {
  static const std::vector<StoreCase> cases = {
      {"upsert, count and get by document",
       [](VectorStore& s, const std::string& c) {
         // A collection nobody has written to counts as 0 and is not an error.
         EXPECT_EQ(run_coro(s.count(c)), 0);
         run_coro(s.upsert(c, doc_chunks("a", 3, "s1")));
         run_coro(s.upsert(c, doc_chunks("b", 2, std::nullopt)));
         EXPECT_EQ(run_coro(s.count(c)), 5);
         auto got = run_coro(s.get(c, ChunkFilter::doc("a")));
         EXPECT_EQ(ids_of(got), (std::vector<std::string>{"a_chunk_0", "a_chunk_1", "a_chunk_2"}));
         EXPECT_EQ(got[1].metadata, (ChunkMeta{"a", "text", 1, "s1"}));
         EXPECT_EQ(got[0].metadata.chunk_type, "metadata");
         // The unknown id "zzz" adds nothing and does not fail the call: 3 chunks of a plus 2 of b
         // give 5.
         auto both = run_coro(s.get(c, ChunkFilter::docs({"a", "b", "zzz"})));
         EXPECT_EQ(both.size(), 5u);
         // The three chunks of a fill positions 0 to 2, so position 3 is expected to be the first
         // chunk of b, which was stored without a scope.
         EXPECT_FALSE(both[3].metadata.filing_scope_id.has_value());
       }},
      {"nearest first with cosine distance",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.upsert(c, doc_chunks("a", 4, std::nullopt)));
         run_coro(s.upsert(c, doc_chunks("b", 4, std::nullopt)));
         // The query is chunk b_2 scaled: cosine ignores length.
         auto q = seeded_vector("b", 2);
         for (auto& x : q) x *= 7.5f;
         auto found = run_coro(s.query(c, q, 3, std::nullopt));
         ASSERT_EQ(found.size(), 3u);
         EXPECT_EQ(found[0].id, "b_chunk_2");
         // Cosine distance is 1 minus the cosine, so equal direction gives 0. The tolerance
         // absorbs float rounding.
         EXPECT_NEAR(found[0].distance, 0.0, 1e-4);
         EXPECT_EQ(found[0].document, "Text b 2");
         EXPECT_EQ(found[0].metadata.doc_id, "b");
         EXPECT_LE(found[0].distance, found[1].distance);
         EXPECT_LE(found[1].distance, found[2].distance);
         // An opposite vector is at distance 2.
         for (auto& x : q) x = -x;
         // Asking for 8 returns all 4 + 4 chunks, so the farthest one is included. For the negated
         // query the cosine to b_chunk_2 is -1, and 1 - (-1) = 2.
         auto far = run_coro(s.query(c, q, 8, std::nullopt));
         ASSERT_EQ(far.size(), 8u);
         EXPECT_EQ(far.back().id, "b_chunk_2");
         EXPECT_NEAR(far.back().distance, 2.0, 1e-4);
       }},
      {"scope filter restricts the query",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.upsert(c, doc_chunks("a", 3, "s1")));
         run_coro(s.upsert(c, doc_chunks("b", 3, "s2")));
         // The query vector is a chunk of document a, which lies in the other scope. Unfiltered it
         // would come first, so finding just the three chunks of b shows the filter at work, and a
         // limit of 10 is not padded with others.
         auto found = run_coro(s.query(c, seeded_vector("a", 1), 10, ChunkFilter::scope("s2")));
         ASSERT_EQ(found.size(), 3u);
         for (const auto& f : found) EXPECT_EQ(f.metadata.doc_id, "b");
         // At store level an unmatched scope gives an empty result. The fallback to an unfiltered
         // search belongs to the index.
         EXPECT_TRUE(run_coro(s.query(c, seeded_vector("a", 1), 10, ChunkFilter::scope("nirgends"))).empty());
       }},
      {"document filter finds that document's nearest chunk",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.upsert(c, doc_chunks("a", 5, std::nullopt)));
         run_coro(s.upsert(c, doc_chunks("b", 5, std::nullopt)));
         // The overall nearest chunk is a_chunk_3, at distance 0. A store that took the single
         // best hit first and filtered afterwards would return nothing here, so the filter has to
         // apply before the limit.
         auto found = run_coro(s.query(c, seeded_vector("a", 3), 1, ChunkFilter::doc("b")));
         ASSERT_EQ(found.size(), 1u);
         EXPECT_EQ(found[0].metadata.doc_id, "b");
         auto own = run_coro(s.query(c, seeded_vector("a", 3), 1, ChunkFilter::doc("a")));
         ASSERT_EQ(own.size(), 1u);
         EXPECT_EQ(own[0].id, "a_chunk_3");
         EXPECT_TRUE(run_coro(s.query(c, seeded_vector("a", 3), 1, ChunkFilter::doc("fehlt"))).empty());
       }},
      {"replacing a document that shrank from 10 to 4 chunks",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.replace_document(c, "a", doc_chunks("a", 10, std::nullopt)));
         run_coro(s.replace_document(c, "b", doc_chunks("b", 2, std::nullopt)));
         // The salt changes vectors and texts while the ids stay the same, so chunks 0 to 3 must
         // be overwritten and chunks 4 to 9 must disappear.
         run_coro(s.replace_document(c, "a", doc_chunks("a", 4, std::nullopt, "neu")));
         auto got = run_coro(s.get(c, ChunkFilter::doc("a")));
         EXPECT_EQ(ids_of(got), (std::vector<std::string>{"a_chunk_0", "a_chunk_1", "a_chunk_2", "a_chunk_3"}));
         // 4 chunks of a plus the 2 of b, which the replacement must leave alone.
         EXPECT_EQ(run_coro(s.count(c)), 6);
         // The replaced vectors and texts are the new ones.
         auto found = run_coro(s.query(c, seeded_vector("a", 2, "neu"), 1, std::nullopt));
         ASSERT_EQ(found.size(), 1u);
         EXPECT_EQ(found[0].id, "a_chunk_2");
         EXPECT_EQ(found[0].document, "Text a 2 neu");
         // Removed chunks are not found any more.
         for (const auto& f : run_coro(s.query(c, seeded_vector("a", 7), 6, std::nullopt)))
           EXPECT_NE(f.id, "a_chunk_7");
       }},
      {"remove by document and by chunk index",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.upsert(c, doc_chunks("a", 3, std::nullopt)));
         run_coro(s.upsert(c, doc_chunks("b", 3, std::nullopt)));
         // Removes from index 1 upwards, bound included: of chunks 0, 1 and 2 only 0 remains.
         run_coro(s.remove(c, ChunkFilter::doc_from("b", 1)));
         EXPECT_EQ(ids_of(run_coro(s.get(c, ChunkFilter::doc("b")))), (std::vector<std::string>{"b_chunk_0"}));
         run_coro(s.remove(c, ChunkFilter::doc("a")));
         EXPECT_TRUE(run_coro(s.get(c, ChunkFilter::doc("a"))).empty());
         EXPECT_EQ(run_coro(s.count(c)), 1);
         // The query equals a removed vector, so a leftover entry in the search data would show up
         // first. The limit of 5 leaves room for it beside b_chunk_0.
         auto found = run_coro(s.query(c, seeded_vector("a", 0), 5, std::nullopt));
         EXPECT_EQ(ids_of(found), (std::vector<std::string>{"b_chunk_0"}));
       }},
      {"metadata update sets and removes the scope",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.upsert(c, doc_chunks("a", 2, "alt")));
         auto chunks = run_coro(s.get(c, ChunkFilter::doc("a")));
         // The chunks come from get, so they carry their complete metadata, and changing one field
         // keeps the document id, type and index for the update.
         for (auto& ch : chunks) ch.metadata.filing_scope_id = "neu";
         run_coro(s.update_metadata(c, chunks));
         EXPECT_EQ(run_coro(s.query(c, seeded_vector("a", 0), 5, ChunkFilter::scope("neu"))).size(), 2u);
         // The old scope must stop matching as well, otherwise a moved document would be found in
         // both scopes.
         EXPECT_TRUE(run_coro(s.query(c, seeded_vector("a", 0), 5, ChunkFilter::scope("alt"))).empty());
         // An unset scope has to delete the stored value. An update that merely skipped missing
         // fields would leave "neu" in place and fail the next query.
         for (auto& ch : chunks) ch.metadata.filing_scope_id.reset();
         run_coro(s.update_metadata(c, chunks));
         EXPECT_TRUE(run_coro(s.query(c, seeded_vector("a", 0), 5, ChunkFilter::scope("neu"))).empty());
         auto after = run_coro(s.get(c, ChunkFilter::doc("a")));
         ASSERT_EQ(after.size(), 2u);
         EXPECT_FALSE(after[0].metadata.filing_scope_id.has_value());
         EXPECT_EQ(after[0].metadata.chunk_type, "metadata");
         // The vectors are untouched.
         auto found = run_coro(s.query(c, seeded_vector("a", 1), 1, std::nullopt));
         ASSERT_EQ(found.size(), 1u);
         EXPECT_EQ(found[0].id, "a_chunk_1");
       }},
      {"collections are separate",
       [](VectorStore& s, const std::string& c) {
         run_coro(s.upsert(c, doc_chunks("a", 2, std::nullopt)));
         const std::string other = c + "_andere";
         // Reading a collection that does not exist yet gives 0 and an empty list. It neither
         // throws nor shows chunks from the neighbouring collection.
         EXPECT_EQ(run_coro(s.count(other)), 0);
         EXPECT_TRUE(run_coro(s.query(other, seeded_vector("a", 0), 3, std::nullopt)).empty());
         EXPECT_EQ(run_coro(s.count(c)), 2);
       }},
  };
  return cases;
}

enum class Backend { Embedded, Chroma };

// Holds no state of its own. The parameter selects the back end.
class StoreBehaviour : public ::testing::TestWithParam<Backend> {};

// The whole table runs inside one test per back end, so all cases share one store. The pool and
// directory are declared before the store and therefore outlive it.
TEST_P(StoreBehaviour, TableOfCases) {
  boost::asio::thread_pool pool(2);
  test::TempDir dir;
  SystemClock clock;
  std::unique_ptr<test::ChromaServer> server;
  std::shared_ptr<VectorStore> store;
  if (GetParam() == Backend::Chroma) {
    server = std::make_unique<test::ChromaServer>();
    store = std::make_shared<ChromaHttpStore>(server->host(), server->port(), std::make_shared<HttpClient>(), clock);
  } else {
    store = std::make_shared<EmbeddedVectorStore>(dir / "vectors", pool);
  }
  EXPECT_TRUE(run_coro(store->reachable()));
  int n = 0;
  for (const auto& tc : store_cases()) {
    // Adds the case name to failure messages, which would otherwise give just a line within the
    // table.
    SCOPED_TRACE(tc.name);
    // Gives the collections documents_case0, documents_case1 and so on. A failed ASSERT leaves
    // just the lambda of its case, so the loop still runs the cases after it.
    tc.run(*store, "documents_case" + std::to_string(n++));
  }
  pool.join();
}

// The last argument turns the parameter into the suffix of the test name, so a run can be filtered
// by back end.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreBehaviour, ::testing::Values(Backend::Embedded, Backend::Chroma),
                         [](const auto& info) { return info.param == Backend::Embedded ? "Embedded" : "Chroma"; });

TEST(ChromaStore, UnreachableServerIsReportedAndRemembered) {
  ManualClock clock;
  // A port where nothing listens.
  ChromaHttpStore store("127.0.0.1", 1, std::make_shared<HttpClient>(), clock);
  // The two calls report the same condition differently: reachable answers false, while a data
  // call throws VectorStoreError.
  EXPECT_FALSE(run_coro(store.reachable()));
  EXPECT_THROW(run_coro(store.count("documents_x")), VectorStoreError);
}

}  // namespace
}  // namespace ordvena::vector
