// The embedded store beyond the shared table: its in-memory index against an exact model through a
// random sequence of writes, the record surviving a restart, and a process killed while writing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "support/temp_dir.hpp"
#include "vector/embedded_store.hpp"
#include "vector/vector_math.hpp"
#include "vector_fixture.hpp"

namespace ordvena::vector {
namespace {

// What the store should hold, searched by brute force.
struct Model {
  std::map<std::string, ChunkRecord> records;

  // Overwrites by id, then erases the document's chunks numbered from recs.size() upwards: going
  // from 8 chunks to 3 erases 3 to 7. With an empty list that is every chunk, so the same method
  // also models a removal.
  void replace(const std::string& doc, const std::vector<ChunkRecord>& recs) {
    for (const auto& r : recs) records[r.id] = r;
    for (auto it = records.begin(); it != records.end();)
      it = it->second.metadata.doc_id == doc && it->second.metadata.chunk_index >= static_cast<int>(recs.size())
               ? records.erase(it)
               : std::next(it);
  }
  // Takes the query by value because it is normalised in place; the stored vectors are copied for
  // the same reason.
  std::vector<std::string> nearest(std::vector<float> q, int n, const std::optional<ChunkFilter>& f) const {
    normalize(q);
    std::vector<std::pair<double, std::string>> all;
    for (const auto& [id, r] : records) {
      if (f && !f->matches(r.metadata)) continue;
      auto v = r.embedding;
      normalize(v);
      all.emplace_back(cosine_distance_normalized(q, v), id);
    }
    // Pairs sort by distance and then by id, which makes the expected order definite even for
    // equal distances.
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    for (int i = 0; i < n && i < static_cast<int>(all.size()); ++i) out.push_back(all[static_cast<std::size_t>(i)].second);
    return out;
  }
};

std::vector<std::string> ids_of(const std::vector<FoundChunk>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.id);
  return out;
}

TEST(EmbeddedStore, IndexFollowsEveryWriteAndSurvivesRestart) {
  test::TempDir dir;
  boost::asio::thread_pool pool(1);
  Model model;
  const std::string c = "documents_model";
  // The fixed seed makes the sequence of writes the same in every run, so a failing round can be
  // reproduced.
  std::mt19937 rng(42);
  {
    EmbeddedVectorStore store(dir / "v", pool);
    // Starts from a single vector, so the quantiser is relearnt several times while it grows.
    for (int round = 0; round < 400; ++round) {
      // With 60 documents over 400 rounds the same ones are hit again and again, so replacements
      // meet existing chunks of other lengths.
      const std::string doc = "d" + std::to_string(rng() % 60);
      const int op = static_cast<int>(rng() % 10);
      // Of ten values, 0 to 6 replace a document, 7 and 8 remove it, and 9 changes metadata only.
      if (op < 7) {
        const int n = 1 + static_cast<int>(rng() % 8);
        const std::optional<std::string> scope =
            rng() % 3 == 0 ? std::nullopt : std::optional<std::string>("s" + std::to_string(rng() % 3));
        auto recs = doc_chunks(doc, n, scope, "r" + std::to_string(round));
        store.replace_document_now(c, doc, recs);
        model.replace(doc, recs);
      } else if (op < 9) {
        store.remove_now(c, ChunkFilter::doc(doc));
        model.replace(doc, {});
      } else {
        auto got = store.get_now(c, ChunkFilter::doc(doc));
        // s9 is outside the s0 to s2 handed out above, so only this branch produces it. The scoped
        // query after the restart thus shows that metadata updates were recorded too.
        for (auto& g : got) g.metadata.filing_scope_id = "s9";
        store.update_metadata_now(c, got);
        for (auto& [id, r] : model.records)
          if (r.metadata.doc_id == doc) r.metadata.filing_scope_id = "s9";
      }
      // Twenty comparisons, from round 19 to round 399. The ids must match in order, so an
      // approximate result would not pass. The scoped filter rotates through s0, s1 and s2.
      if (round % 20 == 19) {
        auto q = seeded_vector("frage", round);
        EXPECT_EQ(ids_of(store.query_now(c, q, 15, std::nullopt)), model.nearest(q, 15, std::nullopt)) << round;
        auto f = ChunkFilter::scope("s" + std::to_string(round % 3));
        EXPECT_EQ(ids_of(store.query_now(c, q, 15, f)), model.nearest(q, 15, f)) << round;
      }
    }
    EXPECT_EQ(store.count_now(c), static_cast<std::int64_t>(model.records.size()));
  }
  // A new store on the same folder builds its index from the record.
  EmbeddedVectorStore reopened(dir / "v", pool);
  EXPECT_EQ(reopened.count_now(c), static_cast<std::int64_t>(model.records.size()));
  for (int i = 0; i < 5; ++i) {
    auto q = seeded_vector("nach-neustart", i);
    EXPECT_EQ(ids_of(reopened.query_now(c, q, 15, std::nullopt)), model.nearest(q, 15, std::nullopt));
    auto f = ChunkFilter::scope("s9");
    EXPECT_EQ(ids_of(reopened.query_now(c, q, 15, f)), model.nearest(q, 15, f));
  }
  pool.join();
}

TEST(EmbeddedStore, RejectsBadVectorsWithoutLosingData) {
  test::TempDir dir;
  boost::asio::thread_pool pool(1);
  EmbeddedVectorStore store(dir / "v", pool);
  const std::string c = "documents_x";
  // Three good chunks as the baseline each rejected write must leave untouched.
  store.upsert_now(c, doc_chunks("a", 3, std::nullopt));
  const std::vector<std::vector<ChunkRecord>> bad = {
      doc_chunks("a", 2, std::nullopt, "x", kTestDimension + 1),  // other dimension than the collection
      {ChunkRecord{"a_chunk_0", {}, "leer", ChunkMeta{"a", "text", 0, std::nullopt}}},
      {ChunkRecord{"a_chunk_0", std::vector<float>(kTestDimension, std::nanf("")), "nan", ChunkMeta{"a", "text", 0, {}}}},
  };
  for (const auto& records : bad) {
    // The first bad set has only two records; had the replacement begun before the check, chunk 2
    // would be gone and the count below 3.
    EXPECT_THROW(store.replace_document_now(c, "a", records), VectorStoreError);
    EXPECT_EQ(store.count_now(c), 3);
    // Counting is not enough: the old vector must still be found by search, with its old text.
    auto found = store.query_now(c, seeded_vector("a", 1), 1, std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "a_chunk_1");
    EXPECT_EQ(found[0].document, "Text a 1");
  }
  pool.join();
}

// A collection and a scope large enough to be searched through the sign bits first (more than 8192
// vectors of 256 dimensions), thinned out by removals and shorter replacements: the compacted codes,
// bits and row numbers must stay aligned, in memory and when rebuilt from the record. Every stored
// vector finds itself first, scoped results stay in their scope, and nothing removed comes back.
TEST(EmbeddedStore, LargeCollectionStaysAlignedThroughRemovals) {
  test::TempDir dir;
  boost::asio::thread_pool pool(1);
  constexpr int kDim = 256;
  const std::string c = "documents_large";
  // Every tenth document goes to the small scope: 110 documents with 1100 chunks, against 990 with
  // 9900 in the large one.
  auto scope_of = [](int doc) { return std::string(doc % 10 == 0 ? "klein" : "gross"); };
  // The expected content, kept in step by hand with every write and removal below.
  std::map<std::string, std::pair<std::vector<float>, std::string>> kept;  // id -> vector, scope
  auto remember = [&](const std::vector<ChunkRecord>& recs) {
    for (const auto& r : recs) kept[r.id] = {r.embedding, *r.metadata.filing_scope_id};
  };
  auto check = [&](EmbeddedVectorStore& store, const std::string& when) {
    int i = 0;
    for (const auto& [id, entry] : kept) {
      // Samples every 97th entry, about a hundred stored vectors, each used as its own query.
      if (i++ % 97 != 0) continue;
      const auto& [vec, scope] = entry;
      auto all = store.query_now(c, vec, 5, std::nullopt);
      ASSERT_FALSE(all.empty()) << when << " " << id;
      EXPECT_EQ(all.front().id, id) << when;
      // A vector compared with itself should be at distance 0; the tolerance allows for float
      // rounding.
      EXPECT_NEAR(all.front().distance, 0.0, 1e-5) << when << " " << id;
      auto scoped = store.query_now(c, vec, 5, ChunkFilter::scope(scope));
      ASSERT_FALSE(scoped.empty()) << when << " " << id;
      EXPECT_EQ(scoped.front().id, id) << when;
      for (const auto& f : scoped) EXPECT_EQ(f.metadata.filing_scope_id, scope) << when << " " << f.id;
      for (const auto& f : all) EXPECT_TRUE(kept.count(f.id)) << when << ": entfernter Chunk " << f.id;
    }
  };
  {
    EmbeddedVectorStore store(dir / "v", pool);
    std::vector<ChunkRecord> batch;
    for (int doc = 0; doc < 1100; ++doc) {
      auto recs = doc_chunks("d" + std::to_string(doc), 10, scope_of(doc), "", kDim);
      remember(recs);
      batch.insert(batch.end(), recs.begin(), recs.end());
      // Ten chunks per document fill a batch after 50 documents. As 11000 divides evenly by 500,
      // the upsert after the loop receives an empty batch; it matters once these numbers change.
      if (batch.size() >= 500) {
        store.upsert_now(c, batch);
        batch.clear();
      }
    }
    store.upsert_now(c, batch);
    // Removes 44 documents, 440 chunks. Their numbers end in 3 or 8, so all come from the large
    // scope.
    for (int doc = 3; doc < 1100; doc += 25) {
      const std::string id = "d" + std::to_string(doc);
      store.remove_now(c, ChunkFilter::doc(id));
      for (int i = 0; i < 10; ++i) kept.erase(id + "_chunk_" + std::to_string(i));
    }
    for (int doc = 5; doc < 1100; doc += 11) {
      const std::string id = "d" + std::to_string(doc);
      // Documents 203, 478, 753 and 1028 fall in both loops. Replacing them would bring back what
      // was just removed.
      if (!kept.count(id + "_chunk_0")) continue;
      auto recs = doc_chunks(id, 4, scope_of(doc), "neu", kDim);
      store.replace_document_now(c, id, recs);
      // The new version has chunks 0 to 3 only, so 4 to 9 have to disappear from the store as
      // well.
      for (int i = 4; i < 10; ++i) kept.erase(id + "_chunk_" + std::to_string(i));
      remember(recs);
    }
    const auto in_large =
        std::count_if(kept.begin(), kept.end(), [](const auto& e) { return e.second.second == "gross"; });
    // Makes sure the thinning has not pushed the large scope under the limit: 9900 less 440
    // removed and 516 lost to shorter replacements leaves 8944.
    ASSERT_GT(in_large, 8192);
    EXPECT_EQ(store.count_now(c), static_cast<std::int64_t>(kept.size()));
    check(store, "im Betrieb");
  }
  EmbeddedVectorStore reopened(dir / "v", pool);
  check(reopened, "nach Neustart");
  pool.join();
}

// Version v of the document: 10 chunks for even v, 4 for odd v, every text tagged with v.
std::vector<ChunkRecord> version(int v) { return doc_chunks("doc", v % 2 == 0 ? 10 : 4, "s1", "v" + std::to_string(v)); }

TEST(EmbeddedStore, KilledWriterLeavesOldOrNewChunksWhole) {
  test::TempDir dir;
  const auto folder = dir / "v";
  const std::string c = "documents_kill";
  int next_version = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Version numbers run on across attempts, so a leftover from an earlier attempt is recognised
    // by its number.
    const int first = next_version;
    // Forked while the parent has no pool or store open, since only the calling thread exists in
    // the child. Each side builds its own afterwards.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      boost::asio::thread_pool pool(1);
      EmbeddedVectorStore store(folder, pool);
      // Runs until killed. The mark is sent only after the replacement has returned, so every byte
      // in the pipe stands for a finished version.
      for (int v = first;; ++v) {
        store.replace_document_now(c, "doc", version(v));
        const char mark = 'x';
        if (::write(fds[1], &mark, 1) != 1) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // Let a few versions commit, then kill the writer in the middle of its next one.
    char buf[1];
    // Counts marks in two steps: 3 to 8 before the kill, depending on the attempt, then those
    // still in the pipe. The second loop ends at end of file, which needs the parent's own write
    // end closed first.
    int committed = 0;
    while (committed < 3 + attempt && ::read(fds[0], buf, 1) == 1) ++committed;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], buf, 1) == 1) ++committed;
    ::close(fds[0]);
    // The child must have died from the signal; an exit through the failed pipe write would not
    // test anything.
    ASSERT_TRUE(WIFSIGNALED(status));
    // With first = 0 and 3 marks, versions 0 to 2 are finished and version 3 may or may not be
    // stored. The next attempt therefore starts at 4.
    next_version = first + committed + 1;

    boost::asio::thread_pool pool(1);
    EmbeddedVectorStore store(folder, pool);
    auto got = store.get_now(c, ChunkFilter::doc("doc"));
    ASSERT_FALSE(got.empty()) << "Dokument ohne Vektoren nach kill -9";
    // All chunks belong to one version, complete and numbered from 0.
    auto found = store.query_now(c, seeded_vector("doc", 0), 50, ChunkFilter::doc("doc"));
    // The tag is the last word of each text, so one distinct value means that no two versions are
    // mixed.
    std::set<std::string> versions;
    for (const auto& f : found) versions.insert(f.document.substr(f.document.rfind(' ') + 1));
    ASSERT_EQ(versions.size(), 1u) << "Chunks verschiedener Fassungen gemischt";
    const int v = std::stoi(versions.begin()->substr(1));
    // Version first + committed - 1 was acknowledged and must not be lost; the one after it may
    // have been stored before its mark was sent.
    EXPECT_GE(v, first + committed - 1);
    EXPECT_LE(v, first + committed);
    // Lengths alternate between 10 and 4, so leftovers of a longer version or a half-written one
    // give the wrong size.
    ASSERT_EQ(got.size(), version(v).size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].metadata.chunk_index, static_cast<int>(i));
    EXPECT_EQ(store.count_now(c), static_cast<std::int64_t>(got.size()));
    pool.join();
  }
}

}  // namespace
}  // namespace ordvena::vector
