// The PDF page module on generated documents: geometry, rendering, ink measurement, part files.
#include "split/pdf_pages.hpp"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <functional>
#include <map>

#include "processing/pdf_text.hpp"
#include "processing/test_docs.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::split {
namespace {

namespace fs = std::filesystem;

// Three pages: A4 portrait with text, A5 landscape with a scanned image, A4 with text.
fs::path three_pages(const test::TempDir& dir) {
  const auto path = dir / "stapel.pdf";
  test::PdfPage scanned;
  scanned.width_pt = 595.0;
  scanned.height_pt = 420.0;
  auto img = test::render_text("Eingescannte Seite zwei", 600, 420, 30);
  test::add_noise(img, 0.01, 7);
  scanned.scan = img;
  test::write_pdf(path, {{595.0, 842.0, "Erste Seite des Stapels mit Text"}, scanned,
                         {595.0, 842.0, "Dritte Seite des Stapels mit Text"}});
  return path;
}

// Sets /Rotate on one page (1-based) and saves the file in place.
void rotate_page(const fs::path& path, int page, int degrees) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  pages[static_cast<std::size_t>(page - 1)].getObjectHandle().replaceKey("/Rotate",
                                                                         QPDFObjectHandle::newInteger(degrees));
  const auto tmp = path.string() + ".rot";
  QPDFWriter w(pdf, tmp.c_str());
  w.write();
  fs::rename(tmp, path);
}

// Raw (still encoded) bytes of every image XObject on a page.
std::vector<std::string> raw_images(const fs::path& path, int page) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
  std::vector<std::string> out;
  for (auto& [name, image] : pages[static_cast<std::size_t>(page - 1)].getImages()) {
    auto data = image.getRawStreamData();
    out.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  return out;
}

std::string page_text(const fs::path& path, int page) {
  auto pages = processing::read_pdf_text_pages(path);
  if (!pages || static_cast<int>(pages->size()) < page) return "<kein Text>";
  return (*pages)[static_cast<std::size_t>(page - 1)].value_or("");
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const PdfSplitError& e) {
    return e.what();
  }
  return "<kein Fehler>";
}

TEST(PdfPages, CountAndGeometryAsStored) {
  test::TempDir dir;
  const auto path = three_pages(dir);
  rotate_page(path, 3, -90);
  EXPECT_EQ(page_count(path), 3);
  const auto geometry = pdf_page_geometry(path);
  ASSERT_EQ(geometry.size(), 3u);
  EXPECT_EQ(geometry[0], (PageGeom{595.0, 842.0, 0}));
  EXPECT_EQ(geometry[1], (PageGeom{595.0, 420.0, 0}));
  // The size stays as stored; a negative rotation is the same turn written positively.
  EXPECT_EQ(geometry[2], (PageGeom{595.0, 842.0, 270}));
}

TEST(PdfPages, UnreadableDocumentsName) {
  test::TempDir dir;
  const auto garbage = dir.write("kaputt.pdf", "Das ist kein PDF, nur Text.\n");
  const auto missing = dir / "fehlt.pdf";
  EXPECT_EQ(error_of([&] { (void)page_count(garbage); }).rfind("PDF kann nicht geöffnet werden: ", 0), 0u);
  EXPECT_EQ(error_of([&] { (void)pdf_page_geometry(missing); }).rfind("PDF kann nicht gelesen werden: ", 0), 0u);
  EXPECT_EQ(error_of([&] { (void)render_page(garbage, 1); }).rfind("PDF kann nicht geöffnet werden: ", 0), 0u);
}

TEST(PdfPages, RenderSizesAndPageChecks) {
  test::TempDir dir;
  const auto path = three_pages(dir);
  // 50 dpi grey: 595 x 842 pt * 50/72.
  auto grey = render_page(path, 1);
  EXPECT_EQ(grey.bands, 1);
  EXPECT_EQ(grey.width, 413);
  EXPECT_EQ(grey.height, 584);
  // The longest edge caps the scale; colour gives three bands.
  auto colour = render_page(path, 2, 100.0, 300, false);
  EXPECT_EQ(colour.bands, 3);
  EXPECT_EQ(colour.width, 300);
  EXPECT_EQ(colour.height, 211);
  EXPECT_GT(page_ink_stats(colour).ink, 0.0);

  EXPECT_EQ(error_of([&] { (void)render_page(path, 4); }), "Seite 4 existiert nicht");
  EXPECT_EQ(error_of([&] { (void)render_page(path, 0); }), "Seite 0 existiert nicht");
  // With the geometry given, the renderer itself refuses the missing page.
  EXPECT_EQ(error_of([&] { (void)render_page(path, 7, PageGeom{595, 842, 0}, 50, std::nullopt, true); })
                .rfind("Seite 7 kann nicht gerendert werden: ", 0),
            0u);
}

TEST(PdfPages, RenderSizeStaysUnderThePixelCap) {
  struct Case {
    PageGeom geom;
    double dpi;
    std::optional<int> longest;
    std::pair<int, int> size;
  };
  const std::vector<Case> cases = {
      {{595, 842, 0}, 50, std::nullopt, {413, 584}},
      {{595, 842, 90}, 100, 1400, {826, 1169}},    // the limit is not reached at 100 dpi
      {{595, 842, 0}, 300, 1400, {989, 1400}},     // the limit wins
      {{14400, 14400, 0}, 300, std::nullopt, {8000, 8000}},  // 64,000,000 pixels at most
      {{0, 0, 0}, 50, std::nullopt, {1, 1}},
      {{1, 100000, 0}, 50, 100, {1, 1000}},        // the scale never drops below 0.01
  };
  for (const auto& c : cases) {
    auto size = render_size(c.geom, c.dpi, c.longest);
    EXPECT_EQ(size, c.size) << c.geom.w << "x" << c.geom.h << " @" << c.dpi;
    EXPECT_LE(static_cast<std::int64_t>(size.first) * size.second, intake::MAX_IMAGE_PIXELS);
  }
}

intake::Image white(int w, int h, int bands = 1) {
  intake::Image img;
  img.width = w;
  img.height = h;
  img.bands = bands;
  img.pixels.assign(static_cast<std::size_t>(w) * h * bands, 255);
  return img;
}

void paint(intake::Image& img, int x0, int x1, int y0, int y1, std::uint8_t value) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int b = 0; b < img.bands; ++b) img.pixels[(static_cast<std::size_t>(y) * img.width + x) * img.bands + b] = value;
}

TEST(PdfPages, InkIsMeasuredInsideTheMargins) {
  struct Case {
    const char* name;
    std::function<void(intake::Image&)> draw;
    double ink, top_ink, strip;
  };
  // 100 x 100: measured box x 6..96, y 3..96 (91 x 94 pixels); top rows y 3..17; strip x 0..5, y 3..96.
  const std::vector<Case> cases = {
      {"weiß", [](intake::Image&) {}, 0.0, 0.0, 0.0},
      {"Rand außen", [](intake::Image& i) {
         paint(i, 0, 100, 0, 3, 0);    // above the box
         paint(i, 97, 100, 0, 100, 0);  // right of the box
       }, 0.0, 0.0, 0.0},
      {"Randstreifen", [](intake::Image& i) { paint(i, 0, 6, 0, 100, 0); }, 0.0, 0.0, 1.0},
      {"Kopfbereich", [](intake::Image& i) { paint(i, 0, 100, 3, 18, 0); }, 0.15957, 1.0, 0.15957},
      {"Grau 127 und 128", [](intake::Image& i) {
         paint(i, 6, 51, 3, 97, 127);
         paint(i, 51, 97, 3, 97, 128);
       }, 0.49451, 0.49451, 0.0},  // 45 of 91 columns
  };
  for (const auto& c : cases) {
    for (int bands : {1, 3}) {
      auto img = white(100, 100, bands);
      c.draw(img);
      const auto stats = page_ink_stats(img);
      EXPECT_DOUBLE_EQ(stats.ink, c.ink) << c.name << " bands " << bands;
      EXPECT_DOUBLE_EQ(stats.top_ink, c.top_ink) << c.name << " bands " << bands;
      EXPECT_DOUBLE_EQ(left_strip_ink(img), c.strip) << c.name << " bands " << bands;
    }
  }
  // Tiny and empty images measure nothing rather than failing.
  EXPECT_DOUBLE_EQ(page_ink_stats(intake::Image{}).ink, 0.0);
  EXPECT_DOUBLE_EQ(left_strip_ink(intake::Image{}), 0.0);
  auto one = white(1, 1);
  one.pixels[0] = 0;
  EXPECT_DOUBLE_EQ(page_ink_stats(one).ink, 0.0);
  EXPECT_DOUBLE_EQ(left_strip_ink(one), 0.0);  // the strip has no rows between the margins
}

TEST(PdfPages, WritePartKeepsOrderAndBytes) {
  test::TempDir dir;
  const auto source = three_pages(dir);
  const auto target = dir / "teile/teil-01.pdf";
  const auto size = write_part(source, {3, 2, 1}, target);
  EXPECT_EQ(size, fs::file_size(target));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  EXPECT_EQ(page_count(target), 3);
  EXPECT_NE(page_text(target, 1).find("Dritte Seite"), std::string::npos);
  EXPECT_NE(page_text(target, 3).find("Erste Seite"), std::string::npos);
  // The scanned image travels byte for byte.
  const auto before = raw_images(source, 2);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(raw_images(target, 2), before);
  EXPECT_EQ(pdf_page_geometry(target)[1], (PageGeom{595.0, 420.0, 0}));
  // The source's version is kept.
  QPDF src, out;
  src.processFile(source.c_str());
  out.processFile(target.c_str());
  EXPECT_EQ(out.getPDFVersion(), src.getPDFVersion());

  // [3, 1]: page 3 first; a repeated page is written twice.
  const auto two = dir / "teil-02.pdf";
  write_part(source, {3, 1}, two);
  EXPECT_EQ(page_count(two), 2);
  EXPECT_NE(page_text(two, 1).find("Dritte Seite"), std::string::npos);
  EXPECT_NE(page_text(two, 2).find("Erste Seite"), std::string::npos);
  write_part(source, {1, 1}, dir / "doppelt.pdf");
  EXPECT_EQ(page_count(dir / "doppelt.pdf"), 2);
}

TEST(PdfPages, WritePartFailuresLeaveNothing) {
  test::TempDir dir;
  const auto source = three_pages(dir);
  const auto garbage = dir.write("kaputt.pdf", "kein PDF");
  struct Case {
    fs::path source;
    std::vector<int> pages;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {source, {}, "Ein Teil braucht mindestens eine Seite"},
      {source, {0}, "Seitenangabe außerhalb des Dokuments"},
      {source, {2, 4}, "Seitenangabe außerhalb des Dokuments"},
      {source, {-1}, "Seitenangabe außerhalb des Dokuments"},
      {garbage, {1}, "PDF kann nicht geöffnet werden: "},
      {dir / "fehlt.pdf", {1}, "PDF kann nicht gelesen werden: "},
  };
  for (const auto& c : cases) {
    const auto target = dir / "ziel/teil.pdf";
    EXPECT_EQ(error_of([&] { write_part(c.source, c.pages, target); }).rfind(c.error_prefix, 0), 0u)
        << c.error_prefix;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  }
  // A target from an earlier run stays as it was when the new part fails.
  const auto kept = dir.write("ziel/alt.pdf", "alt");
  EXPECT_NE(error_of([&] { write_part(source, {9}, kept); }), "<kein Fehler>");
  EXPECT_EQ(test::read_file(kept), "alt");
  // A target folder that cannot be written.
  dir.write("datei", "x");
  EXPECT_EQ(error_of([&] { write_part(source, {1}, dir / "datei/teil.pdf"); })
                .rfind("Teil konnte nicht geschrieben werden: ", 0),
            0u);
}

TEST(PdfPages, SelfTestNamesTheEngine) { EXPECT_EQ(self_test(), "qpdf " + QPDF::QPDFVersion()); }

}  // namespace
}  // namespace ordvena::split
