// The pure steps of the chat: full-text query, fusion, re-rank.
#include <gtest/gtest.h>

#include "chat/rag_service.hpp"
#include "support/log_capture.hpp"

namespace ordvena::chat {
namespace {

vector::FoundChunk chunk(const std::string& doc, int i, const std::string& text = "") {
  vector::FoundChunk c;
  c.id = doc + "_chunk_" + std::to_string(i);
  c.document = text.empty() ? "Text " + c.id : text;
  c.metadata.doc_id = doc;
  c.metadata.chunk_index = i;
  return c;
}

std::vector<std::string> ids(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.chunk.id);
  return out;
}

TEST(RagFtsQuery, QuotesWordsAndDropsStopWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Wie hoch war die Rechnung RE-2024-0815?", R"("hoch"* OR "Rechnung"* OR "RE 2024 0815"*)"},
      {"Was ist in der Über-Datei?", R"("Über Datei"*)"},
      {"Über für FÜR x y 7 und a", ""},  // stop words in any case, one-letter words
      {"Strom strom Strom", R"("Strom"* OR "strom"*)"},
      {"title:foo OR NEAR(bar)", R"("title foo"* OR "NEAR bar"*)"},
      {"\"Stadtwerke\" *Gas*", R"("Stadtwerke"* OR "Gas"*)"},
      {"   ", ""},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(build_rag_fts_query(q), expected) << q;
}

TEST(Fusion, RanksByReciprocalRanksOfBothLists) {
  const std::vector<vector::FoundChunk> vec = {chunk("a", 0), chunk("b", 0), chunk("c", 0), chunk("a", 1)};
  // Without full-text results the vector order is cut to the target, unscored.
  auto plain = fuse(vec, {}, {}, 3);
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"a_chunk_0", "b_chunk_0", "c_chunk_0"}));
  EXPECT_FALSE(plain[0].score.has_value());

  // Full-text order c, d (d only there): c gains most, d enters through its best chunk and ties with
  // b (vector rank 1), which keeps its earlier place.
  auto fused = fuse(vec, {chunk("d", 2), chunk("c", 0)}, {"c", "d"}, 10);
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"c_chunk_0", "a_chunk_0", "b_chunk_0", "d_chunk_2", "a_chunk_1"}));
  EXPECT_NEAR(*fused[0].score, 1.0 / 62 + 1.0 / 60, 1e-12);
  EXPECT_NEAR(*fused[3].score, 1.0 / 61, 1e-12);
  EXPECT_EQ(fuse(vec, {chunk("d", 2)}, {"d"}, 2).size(), 2u);
}

TEST(Rerank, ModelScoresDecideAndMismatchKeepsFusionOrder) {
  std::vector<Candidate> cands;
  for (int i = 0; i < 10; ++i) cands.push_back({chunk("d" + std::to_string(i), 0), 0.03 - i * 0.001});
  const std::vector<std::string> fusion_first3 = {"d0_chunk_0", "d1_chunk_0", "d2_chunk_0"};
  {
    test::LogCapture log;
    EXPECT_EQ(ids(apply_rerank(cands, R"({"scores": [1,2,3,4,5,6,7,8,9]})", 3)), fusion_first3);
    EXPECT_TRUE(log.contains("Reranker-Mismatch: 10 Chunks, 9 Scores — Fallback ohne LLM-Boost")) << log.dump();
  }
  EXPECT_EQ(ids(apply_rerank(cands, std::nullopt, 3)), fusion_first3);
  EXPECT_EQ(ids(apply_rerank(cands, R"({"scores": []})", 3)), fusion_first3);
  EXPECT_EQ(ids(apply_rerank(cands, "kein json", 3)), fusion_first3);
  // Scores above 10 count as 10, negative ones as 0; a non-number leaves the fusion score.
  auto out = apply_rerank(cands, R"({"scores": [0, 3, -5, 99, "x", 10, 0, 0, 0, "7"]})", 4);
  EXPECT_EQ(ids(out), (std::vector<std::string>{"d3_chunk_0", "d5_chunk_0", "d9_chunk_0", "d1_chunk_0"}));
  EXPECT_NEAR(*out[0].score, 0.027 + 1.0, 1e-9);
}

TEST(RerankPrompt, NumbersExcerptsCutTo400Characters) {
  std::vector<Candidate> cands = {{chunk("a", 0, std::string(500, 'x')), 0.1}, {chunk("b", 0, "kurz"), 0.1}};
  const auto p = rerank_prompt("Frage?", cands);
  EXPECT_NE(p.find("Frage: Frage?\n\nAusschnitte:\n[0] " + std::string(400, 'x') + "\n[1] kurz\n"), std::string::npos);
  EXPECT_EQ(p.find(std::string(401, 'x')), std::string::npos);
  EXPECT_EQ(p.rfind("Bewerte jeden der folgenden Dokumentenausschnitte auf einer Skala von 0 (gar nicht relevant) bis "
                    "10 (sehr relevant) fuer die Frage.",
                    0),
            0u);
}

}  // namespace
}  // namespace ordvena::chat
