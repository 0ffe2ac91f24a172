/*
 * Checks generate_thumbnail through two overloads, one taking the settings and one taking a target
 * folder and a size limit. The sources are made on the spot with the test document helpers, and
 * successful results are loaded again to measure them. Failures are expected as an empty result,
 * not as an exception.
 */
#include "processing/thumbnails.hpp"

#include "config/settings.hpp"
#include "intake/image_guard.hpp"
#include "support/temp_dir.hpp"
#include "test_docs.hpp"

#include <gtest/gtest.h>

namespace ordvena::processing {
namespace {

TEST(ThumbnailTest, ImageIsShrunkToFitKeepingAspect) {
  test::TempDir dir;
  const auto src = dir / "foto.png";
  test::save_png(test::render_text("Hallo", 900, 600, 40), src);
  config::Settings s;
  s.THUMBNAIL_DIR = (dir / "thumbs").string();  // created on demand
  auto out = generate_thumbnail(src, "PNG", "job-1", s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, dir / "thumbs" / "job-1.png");
  auto img = intake::load_normalized(*out);
  EXPECT_EQ(img.width, 300);
  EXPECT_EQ(img.height, 200);
}

TEST(ThumbnailTest, SmallImageIsNotEnlarged) {
  test::TempDir dir;
  const auto src = dir / "klein.png";
  test::save_png(test::render_text("x", 120, 80, 20, 5), src);
  auto out = generate_thumbnail(src, "png", "job-2", dir / "t", 300);
  ASSERT_TRUE(out);
  auto img = intake::load_normalized(*out);
  EXPECT_EQ(img.width, 120);
  EXPECT_EQ(img.height, 80);
}

TEST(ThumbnailTest, PdfFirstPageInColour) {
  test::TempDir dir;
  const auto pdf = dir / "doc.pdf";
  // The second page is landscape and would come out 300 wide and about 212 high, so a height of
  // 300 shows that the portrait first page was used; its width is 300 * 595 / 842, about 212.
  test::write_pdf(pdf, {{595, 842, "Rechnung", 20, false, {}}, {842, 595, "zwei", 20, false, {}}});
  auto out = generate_thumbnail(pdf, "pdf", "job-3", dir / "t", 300);
  ASSERT_TRUE(out);
  auto img = intake::load_normalized(*out);
  EXPECT_EQ(img.height, 300);
  EXPECT_NEAR(img.width, 300.0 * 595 / 842, 1.0);
  EXPECT_EQ(img.bands, 3);
}

TEST(ThumbnailTest, FailuresGiveNone) {
  test::TempDir dir;
  EXPECT_FALSE(generate_thumbnail(dir.write("mail.txt", "x"), "txt", "job-4", dir / "t", 300));
  EXPECT_FALSE(generate_thumbnail(dir.write("kaputt.pdf", "%PDF-1.4 x"), "pdf", "job-5", dir / "t", 300));
  EXPECT_FALSE(generate_thumbnail(dir.write("kaputt.jpg", "nein"), "jpg", "job-6", dir / "t", 300));
  const auto src = dir / "ok.png";
  test::save_png(test::render_text("x", 50, 50, 10, 5), src);
  // Joined to the folder t, this id would name ausbruch.png one level above it, which the next
  // line looks for.
  EXPECT_FALSE(generate_thumbnail(src, "png", "../ausbruch", dir / "t", 300));
  EXPECT_FALSE(std::filesystem::exists(dir / "ausbruch.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "t" / "job-4.png"));
}

}  // namespace
}  // namespace ordvena::processing
