/*
 * Checks the text side of indexing: how a text is cut into chunks, how a document's fields become
 * one metadata chunk, and how the embedding model's name decides the query prefix and the
 * collection name. The cases call the functions directly with literal values and set up neither a
 * store nor a server. Chunk size and overlap are counted in characters.
 */
#include <gtest/gtest.h>

#include "core/money.hpp"
#include "vector/chunking.hpp"
#include "vector/embedding_service.hpp"
#include "vector/vectorize_service.hpp"

namespace ordvena::vector {
namespace {

struct ChunkCase {
  std::string name;
  std::string text;
  int size;
  int overlap;
  std::vector<std::string> expected;
};

TEST(ChunkText, CutsAtSentenceEndsInTheSecondHalfOfTheWindow) {
  const std::string ten = "abcdefghij";
  // The clamped case traced: 20 characters with size 10 and overlap 9 give chunks starting at 0, 6
  // and 12, so the overlap used is 4. With the full 9, each chunk would advance by a single
  // character.
  const std::vector<ChunkCase> cases = {
      {"blank text", "  \n\t ", 10, 2, {}},
      {"exactly the chunk size", ten, 10, 2, {ten}},
      {"trimmed before measuring", "   " + ten + "  ", 10, 2, {ten}},
      // No sentence end: hard cut; the second chunk starts `overlap` characters before the first ends.
      {"one character longer", ten + "k", 10, 3, {ten, "hijk"}},
      // ". " at window position 7 lies in the second half: break after the blank.
      {"sentence end in the second half", "abcdef. ghijklmnop", 10, 0, {"abcdef.", "ghijklmnop"}},
      // "! " at position 2 lies in the first half: ignored, hard cut at the size.
      {"sentence end in the first half", "ab! cdefghijklmn", 10, 0, {"ab! cdefgh", "ijklmn"}},
      {"line break counts as a boundary", "abcdefg\nhijklmnop", 10, 0, {"abcdefg", "hijklmnop"}},
      {"point without a blank is no boundary", "abcdef.ghijklm", 10, 0, {"abcdef.ghi", "jklm"}},
      {"overlap clamped below half the size", ten + ten, 10, 9, {ten, "ghijabcdef", "cdefghij"}},
      {"counts characters, not bytes", "äöüäöüäöüäö", 10, 0, {"äöüäöüäöüä", "ö"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text, c.size, c.overlap), c.expected) << c.name;
}

TEST(ChunkText, EveryPartOfALongTextIsCovered) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Wort" + std::to_string(i) + (i % 7 == 6 ? ". " : " ");
  const auto chunks = chunk_text(text, 120, 30);
  ASSERT_GT(chunks.size(), 5u);
  // The text is pure ASCII, so the byte length from size() equals the character count.
  for (const auto& c : chunks) EXPECT_LE(c.size(), 120u);
  for (int i = 0; i < 200; ++i) {
    const std::string w = "Wort" + std::to_string(i);
    // A blank, a point or the chunk's end must follow the word, otherwise Wort1 would be found
    // inside Wort10. The chunk's end counts because chunks are trimmed.
    bool found = false;
    for (const auto& c : chunks) found = found || c.find(w + " ") != std::string::npos ||
                                         c.find(w + ".") != std::string::npos || c.ends_with(w);
    EXPECT_TRUE(found) << w;
  }
}

TEST(MetadataChunk, ListsThePresentValuesInOrder) {
  db::Document d;
  d.title = "Stromrechnung";
  d.document_type = db::DocumentType::RECHNUNG;
  d.issuer = "Stadtwerke";
  d.amount = Money::from_cents(11900);
  d.currency = "EUR";
  d.document_date = db::date_from_db("2024-03-01");
  d.summary = "Abschlag";
  d.tax_relevant = true;
  d.tax_category = db::TaxCategory::HAUSHALTSNAHE_DIENSTLEISTUNGEN;
  EXPECT_EQ(build_metadata_chunk(d, {"Energie", "Haus"}),
            "Titel: Stromrechnung\nTyp: RECHNUNG\nAussteller: Stadtwerke\nBetrag: 119.00 EUR\nDatum: 2024-03-01\n"
            "Zusammenfassung: Abschlag\nSteuerrelevant: Ja\nSteuerkategorie: Haushaltsnahe_Dienstleistungen\n"
            "Tags: Energie, Haus");
  // An empty title drops its line, an empty currency falls back to EUR, and an unset type reads
  // SONSTIGES.
  db::Document bare;
  bare.title = "";
  bare.currency = "";
  bare.amount = Money::from_cents(-50);
  EXPECT_EQ(build_metadata_chunk(bare, {}), "Typ: SONSTIGES\nBetrag: -0.50 EUR");
}

TEST(EmbeddingNames, QueryPrefixAndCollectionName) {
  const std::string instruction =
      "Instruct: Given a question about a personal household document, retrieve the document passages that "
      "answer the question\nQuery:";
  // The last path segment without its tag decides, whatever its case:
  // registry.local/library/qwen3-embedding:0.6b gets the instruction, qwen3-embedding/other:1b
  // does not.
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"registry.local/library/qwen3-embedding:0.6b", instruction},
      {"Qwen3-Embedding-8B:latest", instruction},
      {"qwen3-embedding", instruction},
      {"bge-m3", ""},
      {"qwen3:4b", ""},
      {"qwen3-embedding/other:1b", ""},
  };
  for (const auto& [model, prefix] : prefixes) EXPECT_EQ(query_prefix(model), prefix) << model;
  EXPECT_EQ(format_query("Wie hoch?", "qwen3-embedding:4b"), instruction + "Wie hoch?");
  EXPECT_EQ(format_query("Wie hoch?", "bge-m3"), "Wie hoch?");
  // Slash and colon turn into underscores, while the hyphen stays.
  EXPECT_EQ(collection_name_for("a/b:c"), "documents_a_b_c");
  EXPECT_EQ(collection_name_for("qwen3-embedding:4b"), "documents_qwen3-embedding_4b");
}

}  // namespace
}  // namespace ordvena::vector
