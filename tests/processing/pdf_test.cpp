/*
 * Checks how page sizes, text layers and page images are obtained from PDFs. The parsing and size
 * tests run on literal strings and numbers, while the text layer and render tests write real PDFs
 * into a temporary directory. Results are optional on two levels: a document that cannot be read
 * gives nothing at all, whereas a page skipped for time or page count is an unset entry in a list
 * of full length.
 */
#include "processing/pdf_text.hpp"

#include "core/clock.hpp"
#include "support/temp_dir.hpp"
#include "test_docs.hpp"

#include <gtest/gtest.h>

namespace ordvena::processing {
namespace {

// Moves `step` forward on every reading, as if each page took that long.
class SteppingClock final : public Clock {
public:
  explicit SteppingClock(Duration step) : step_(step) {}
  [[nodiscard]] WallTime now() const override { return WallTime{}; }
  // Returns the current time and only then advances it, so the readings are 0, 25, 50 and so on
  // for a step of 25 s. The override is const, which is why t_ is mutable.
  [[nodiscard]] MonoTime monotonic() const override {
    auto t = t_;
    t_ += step_;
    return t;
  }
  // Finishes at once and leaves t_ alone; only readings move the time.
  boost::asio::awaitable<void> sleep_for(Duration) override { co_return; }

private:
  Duration step_;
  mutable MonoTime t_{};
};

TEST(PdfInfoParseTest, PageSizeAndCount) {
  // Pages 1 and 12 both begin with the digit 1 and are padded differently, so a loose match on the
  // number would mix them up.
  const std::string out =
      "Title:          x\nPages:          12\nPage    1 size: 595.276 x 841.89 pts (A4)\nPage    1 rot:  0\n"
      "Page   12 size: 14400 x 14400 pts\nPage   12 rot:  90\n";
  EXPECT_EQ(parse_pdfinfo_page_count(out), 12);
  auto p1 = parse_pdfinfo_page_size(out, 1);
  ASSERT_TRUE(p1);
  EXPECT_DOUBLE_EQ(p1->width, 595.276);
  EXPECT_DOUBLE_EQ(p1->height, 841.89);
  EXPECT_EQ(p1->rotation, 0);
  auto p12 = parse_pdfinfo_page_size(out, 12);
  ASSERT_TRUE(p12);
  EXPECT_EQ(p12->rotation, 90);
  // Page 2 lies within the count of 12 but has no size line, so there is no result.
  EXPECT_FALSE(parse_pdfinfo_page_size(out, 2));
  EXPECT_FALSE(parse_pdfinfo_page_count("Title: x\n"));
}

TEST(RenderSizeTest, ThreeHundredDpiCappedAtThePixelLimit) {
  // Points become pixels by the factor 300 / 72, rounded down: 841.89 pt gives 3507.9 and so 3507.
  // A side never falls below 1, as 0.01 pt shows. Over the limit both sides shrink together, which
  // keeps the square page square.
  struct Case {
    double w, h;
    int px_w, px_h;
  } cases[] = {
      {14400, 14400, 8000, 8000},  // not 60,000 x 60,000
      {595.276, 841.89, 2480, 3507},
      {72, 72, 300, 300},
      {0.01, 0.01, 1, 1},
      {14400, 100, 60000, 416},     // 25M pixels: within the limit
  };
  for (const auto& c : cases) {
    auto [w, h] = ocr_render_size(c.w, c.h);
    EXPECT_EQ(w, c.px_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.px_h) << c.w << "x" << c.h;
    // One side is widened before multiplying, since an uncapped 60,000 x 60,000 would overflow a
    // 32-bit int.
    EXPECT_LE(static_cast<std::int64_t>(w) * h, intake::MAX_IMAGE_PIXELS);
  }
}

TEST(PnmTest, ParsesGreyAndColourAndRejectsGarbage) {
  auto g = parse_pnm(std::string("P5\n# c\n2 1\n255\n") + std::string("\x01\x02", 2));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bands, 1);
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{1, 2}));
  // Blanks separate the header fields as well as line breaks do. The three bytes after the header
  // are one pixel with three bands.
  auto c = parse_pnm("P6 1 1 255 abc");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bands, 3);
  EXPECT_FALSE(parse_pnm("P5 2 2 255 a"));  // too short
  // P2 is the form with the samples written as text; only the binary forms are accepted.
  EXPECT_FALSE(parse_pnm("P2 1 1 255 1"));
  EXPECT_FALSE(parse_pnm("P5 9000 9000 255 "));
}

TEST(TextLayerTest, TrimsPagesAndReadsAllWithinBudget) {
  test::TempDir dir;
  const auto pdf = dir / "text.pdf";
  test::write_pdf(pdf, {{300, 200, "Erste Seite mit Text", 12, false, {}}, {300, 200, "", 12, false, {}},
                        {300, 200, "Dritte Seite", 12, false, {}}});
  auto pages = read_pdf_text_pages(pdf);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ(*(*pages)[0], "Erste Seite mit Text");
  // An empty page was read and holds an empty string, which is different from an unset entry.
  EXPECT_EQ(*(*pages)[1], "");
  EXPECT_EQ(*(*pages)[2], "Dritte Seite");
}

TEST(TextLayerTest, TimeBudgetLeavesLaterPagesUnread) {
  test::TempDir dir;
  const auto pdf = dir / "text.pdf";
  std::vector<test::PdfPage> pages(5, test::PdfPage{200, 200, "Seite", 12, false, {}});
  test::write_pdf(pdf, pages);
  SteppingClock clock(std::chrono::seconds(25));  // pages read at 25 s and 50 s; 75 s is over budget
  auto read = read_pdf_text_pages(pdf, &clock);
  ASSERT_TRUE(read);
  // The list keeps one entry per page even when the time runs out.
  ASSERT_EQ(read->size(), 5u);
  EXPECT_TRUE((*read)[0].has_value());
  EXPECT_TRUE((*read)[1].has_value());
  for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE((*read)[i].has_value()) << i;
}

TEST(TextLayerTest, PageCapOf200) {
  test::TempDir dir;
  const auto pdf = dir / "long.pdf";
  std::vector<test::PdfPage> pages(201, test::PdfPage{100, 100, "x", 12, false, {}});
  test::write_pdf(pdf, pages);
  auto read = read_pdf_text_pages(pdf);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 201u);
  // Index 199 is page 200, the last one inside the cap; page 201 keeps its place but stays unread.
  EXPECT_TRUE((*read)[199].has_value());
  EXPECT_FALSE((*read)[200].has_value());
}

TEST(TextLayerTest, UnreadablePdf) {
  test::TempDir dir;
  EXPECT_FALSE(read_pdf_text_pages(dir.write("kaputt.pdf", "%PDF-1.4\nnichts\n")));
  EXPECT_FALSE(read_pdf_text_pages(dir / "fehlt.pdf"));
  EXPECT_FALSE(pdf_page_count(dir / "fehlt.pdf"));
  EXPECT_FALSE(render_pdf_page_for_ocr(dir / "fehlt.pdf", 1));
}

TEST(RenderTest, GreyPageAtThreeHundredDpiAndTheSizeCap) {
  test::TempDir dir;
  const auto pdf = dir / "pages.pdf";
  // 72 x 144 pt is one inch by two, so 300 x 600 pixels. The second page would need 60,000 pixels
  // a side and meets the cap.
  test::write_pdf(pdf, {{72, 144, "A", 12, false, {}}, {14400, 14400, "", 12, false, {}}});
  EXPECT_EQ(pdf_page_count(pdf), 2);
  auto small = render_pdf_page_for_ocr(pdf, 1);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->bands, 1);
  EXPECT_EQ(small->width, 300);
  EXPECT_EQ(small->height, 600);
  auto huge = render_pdf_page_for_ocr(pdf, 2);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->width, 8000);
  EXPECT_EQ(huge->height, 8000);
  EXPECT_FALSE(render_pdf_page_for_ocr(pdf, 3));  // no such page
}

TEST(RenderTest, RotatedPageKeepsItsProportions) {
  // pdfinfo reports the unrotated box (200 x 100) and the rotation; pdftoppm's scale-to sizes refer
  // to that box and it draws the page upright: 100 x 200 pt at 300 dpi.
  test::TempDir dir;
  // Written by hand to set /Rotate. It has no cross-reference table, so the PDF tools have to find
  // the objects by scanning the file.
  const auto pdf = dir.write("gedreht.pdf",
                             "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                             "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                             "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 90 >> endobj\n"
                             "trailer << /Root 1 0 R >>\n%%EOF\n");
  auto img = render_pdf_page_for_ocr(pdf, 1);
  ASSERT_TRUE(img);
  // 100 pt gives 416.7 and 200 pt gives 833.3 pixels, both rounded down. Ignoring the rotation
  // would swap the two sides.
  EXPECT_EQ(img->width, 416);
  EXPECT_EQ(img->height, 833);
}

}  // namespace
}  // namespace ordvena::processing
