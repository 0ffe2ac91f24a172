#include "processing/ocr.hpp"

#include <gtest/gtest.h>

namespace ordvena::processing {
namespace {

// level page block par line word left top width height conf text
std::string row(int level, int block, int par, int line, int word, int left, int width, std::string conf,
                std::string text) {
  return std::to_string(level) + "\t1\t" + std::to_string(block) + "\t" + std::to_string(par) + "\t" +
         std::to_string(line) + "\t" + std::to_string(word) + "\t" + std::to_string(left) + "\t10\t" +
         std::to_string(width) + "\t20\t" + conf + "\t" + text + "\n";
}

TEST(PassFromTsvTest, RebuildsLayoutAndFigures) {
  std::string tsv = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  tsv += row(1, 0, 0, 0, 0, 0, 1000, "-1", "");
  tsv += row(5, 1, 1, 1, 1, 100, 50, "96.7", "Rechnung");
  tsv += row(5, 1, 1, 1, 2, 160, 40, "90", "Nr.");
  tsv += row(5, 1, 1, 2, 1, 100, 50, "80.2", "Grüße");
  tsv += row(5, 1, 2, 1, 1, 100, 50, "40", "klein");
  tsv += row(5, 2, 1, 1, 1, 100, 50, "0.9", "null");   // cut to 0: dropped
  tsv += row(5, 2, 1, 1, 2, 160, 50, "abc", "kaputt");  // unreadable: -1, dropped
  tsv += row(5, 2, 1, 1, 3, 220, 50, "70", "  ");       // blank: dropped
  tsv += row(5, 3, 1, 1, 1, 100, 50, "60", " Ende ");
  PassResult p = pass_from_tsv(tsv, 1000, 0.0);
  EXPECT_EQ(p.text, "Rechnung Nr.\nGrüße\n\nklein\n\nEnde");
  // Mean of 96, 90, 80, 40, 60 (cut to whole numbers) / 100.
  EXPECT_DOUBLE_EQ(p.confidence, (96 + 90 + 80 + 40 + 60) / 5.0 / 100.0);
  // Quality: words with confidence >= 50: 8*96 + 3*90 + 5*80 + 4*60, / 100.
  EXPECT_DOUBLE_EQ(p.quality, (8 * 96 + 3 * 90 + 5 * 80 + 4 * 60) / 100.0);
}

TEST(PassFromTsvTest, ExcludeLeftDropsWholeLinesLeftOfTheEdge) {
  std::string tsv;
  tsv += row(5, 1, 1, 1, 1, 5, 30, "90", "ABC123");     // margin code: right edge 35
  tsv += row(5, 1, 1, 1, 2, 40, 0, "90", "");            // empty word does not count towards the edge
  tsv += row(5, 1, 1, 2, 1, 5, 30, "90", "Haupt");       // starts in the margin, reaches 200
  tsv += row(5, 1, 1, 2, 2, 120, 80, "90", "text");
  // Edge = floor(1000 * 0.0625) = 62: the first line (right edge 35) goes, the second stays.
  EXPECT_EQ(pass_from_tsv(tsv, 1000, 0.0625).text, "Haupt text");
  // Edge = 140 * 0.25 = 35: a right edge of exactly 35 is not left of it.
  EXPECT_EQ(pass_from_tsv(tsv, 140, 0.25).text, "ABC123\nHaupt text");
  EXPECT_EQ(pass_from_tsv(tsv, 1000, 0.0).text, "ABC123\nHaupt text");
}

TEST(PassFromTsvTest, WeakRule) {
  PassResult p;
  p.text = std::string(40, 'x');
  p.confidence = 0.6;
  EXPECT_FALSE(p.weak());
  p.confidence = 0.59;
  EXPECT_TRUE(p.weak());
  p.confidence = 0.9;
  p.text = std::string(39, 'x');
  EXPECT_TRUE(p.weak());
  EXPECT_TRUE(pass_from_tsv("", 100, 0).weak());
  EXPECT_EQ(pass_from_tsv("", 100, 0).confidence, 0.0);
}

TEST(MergeTest, PagesFromSplitDetectionUsePlainMean) {
  std::vector<PageText> pages{{3, "drei", 0.5}, {1, "eins eins eins", 0.9}, {2, "  \n", 0.1}};
  auto r = ocr_result_from_pages(pages, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->full_text, "eins eins eins\n\ndrei");
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages[0].page_number, 1);
  EXPECT_DOUBLE_EQ(r->average_confidence, 0.7);
  EXPECT_EQ(r->page_count, 4);
  EXPECT_FALSE(ocr_result_from_pages({{1, " ", 1.0}}, 1));
  EXPECT_FALSE(ocr_result_from_pages({}, 0));
}

TEST(MergeTest, DocumentMergeWeightsByCharacters) {
  auto r = merge_pages({{1, std::string(300, 'a'), 1.0}, {2, std::string(100, 'b'), 0.6}}, 5);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->average_confidence, (300 * 1.0 + 100 * 0.6) / 400);
  EXPECT_EQ(r->page_count, 5);
  EXPECT_EQ(r->full_text.size(), 402u);
}

TEST(TrimTest, UnicodeBlanks) {
  EXPECT_EQ(trim_text("\xC2\xA0 Text\f\n\xE2\x80\x83"), "Text");
  EXPECT_EQ(trim_text("Grüße"), "Grüße");
  EXPECT_EQ(trim_text(" \n "), "");
}

}  // namespace
}  // namespace ordvena::processing
