/*
 * Draws known German text into images, PDFs and TIFFs, sends them through OCR and compares what
 * comes back with the source text. The OcrPageTest cases work on single page images and vary
 * rotation, noise, margins and language. The ExtractTextTest cases write whole files into a
 * temporary directory and check page numbering, confidence and the choice between text layer and
 * OCR. Some of those decisions show up only in the log, so a capturing sink has to be in place
 * before the extraction runs.
 */
#include "processing/ocr.hpp"

#include "config/settings.hpp"
#include "core/log.hpp"
#include "processing/ocr_preprocess.hpp"
#include "support/temp_dir.hpp"
#include "test_docs.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cmath>
#include <mutex>

namespace ordvena::processing {
namespace {

using preprocess::char_count;

// The base class takes mutex_ in log() before it calls sink_it_, so sink_it_ appends without
// locking. lines() comes from outside that path, takes the same mutex itself and returns a copy.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& needle) {
    // The search runs on the copy from lines(). Locking here as well would deadlock, because
    // std::mutex is not recursive.
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view that lasts for the call, so its characters are copied. It holds
    // the bare message without the pattern's time and level.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

private:
  std::vector<std::string> lines_;
};

// Registers the sink for exactly the lifetime of this object. The destructor also runs when an
// ASSERT leaves the test early, so no sink stays behind for the next test.
struct LogCapture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  LogCapture() { logging::add_sink(sink); }
  ~LogCapture() { logging::remove_sink(sink); }
};

const std::string kGermanLetter =
    "Sehr geehrte Damen und Herren,\n"
    "hiermit bestätigen wir den Eingang Ihrer Zahlung über 1.234,56 Euro. Die Rechnung Nummer "
    "2024-0815 vom 12. März 2024 ist damit vollständig beglichen.\n"
    "Für Rückfragen stehen wir Ihnen gerne zur Verfügung.\n"
    "Mit freundlichen Grüßen\n"
    "Stadtwerke Musterstadt GmbH";

// Turns each run of spaces and line breaks into one space, so that "a \n b" becomes "a b". Text
// can then be compared regardless of where the page layout broke its lines.
std::string collapse_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    const bool blank = c == ' ' || c == '\n';
    // Line breaks are stored as spaces, so looking for ' ' at the end of out covers both. The
    // empty check drops leading blanks; a trailing one is left to trim_text.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return trim_text(out);
}

OcrOptions options(int max_pages = 10) { return OcrOptions{"deu+eng", max_pages}; }

TEST(OcrPageTest, CleanGermanPageBelowTwoPercentCer) {
  const intake::Image page = test::render_text(kGermanLetter, 1800, 620, 44);
  auto text = ocr_page_image(page, 1, "deu+eng");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->page_number, 1);
  EXPECT_GT(text->confidence, 0.8);
  EXPECT_LE(text->confidence, 1.0);
  // The letter has about 285 characters, so a rate below 0.02 leaves room for roughly five wrong
  // ones.
  const double cer = test::character_error_rate(text->text, kGermanLetter);
  EXPECT_LT(cer, 0.02) << text->text;
}

TEST(OcrPageTest, SkewedNoisyScanIsRead) {
  intake::Image page = test::render_text(kGermanLetter, 1400, 560, 34);
  // The canvas grows with the rotation and its corners are filled with white. Noise is added
  // afterwards, because the bicubic interpolation would otherwise smooth it.
  page = preprocess::to_image(preprocess::rotate_expand(preprocess::to_grey(page), 3.0, preprocess::Filter::Bicubic, 255));
  test::add_noise(page, 0.03, 11);
  auto text = ocr_page_image(page, 2, "deu+eng");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->page_number, 2);
  // One word from the middle and one from the last line must survive, so a lost lower part of the
  // page is noticed.
  EXPECT_NE(text->text.find("Rechnung"), std::string::npos) << text->text;
  EXPECT_NE(text->text.find("Musterstadt"), std::string::npos) << text->text;
}

TEST(OcrPageTest, BlankPageAndBrokenInputGiveNone) {
  intake::Image blank = preprocess::to_image(preprocess::Gray(400, 300, 255));
  EXPECT_FALSE(ocr_page_image(blank, 1, "deu+eng"));
  // The image holds legible text, so the missing result comes from the unknown language and not
  // from an empty page.
  EXPECT_FALSE(ocr_page_image(test::render_text("Text", 200, 100, 20), 1, "xx_keine_sprache"));
  EXPECT_EQ(ocr_rotated_strip(intake::Image{}, 0.1, 90), "");
}

TEST(OcrPageTest, RotatedStripReadsAVerticalMarginCode) {
  // A printer's code written bottom-to-top in the left margin of a page.
  intake::Image code = test::render_text("PRT 58213", 420, 80, 40, 10);
  // The 420 x 80 strip becomes 80 x 420 and reads upwards.
  preprocess::Gray vertical = preprocess::rotate_expand(preprocess::to_grey(code), 90.0, preprocess::Filter::Bicubic, 255);
  preprocess::Gray page(800, 600, 255);
  for (int y = 0; y < vertical.height && y + 50 < page.height; ++y)
    for (int x = 0; x < vertical.width; ++x) page.at(x + 5, y + 50) = vertical.at(x, y);
  // 15 % of the 800 pixel width is 120, which covers the code in columns 5 to 84. The -90 degrees
  // undo the quarter turn made above.
  const std::string text = ocr_rotated_strip(preprocess::to_image(page), 0.15, -90.0);
  EXPECT_NE(text.find("58213"), std::string::npos) << text;
}

// A one-page letter of seven lines on an A4 sheet at 200 dpi, the way a phone or a sheet-feed
// scanner delivers it.
const std::string kSevenLines =
    "Stadtwerke Musterstadt GmbH, Hauptstraße 12, 12345 Musterstadt\n"
    "Rechnung Nr. 2026-104857 vom 14.11.2026, Kundennummer 700 123 456\n"
    "Sehr geehrte Frau Schäfer, anbei erhalten Sie Ihre Jahresabrechnung.\n"
    "Strom 119,00 EUR, Gas 87,50 EUR, Grundpreis 24,00 EUR\n"
    "Gesamtbetrag 230,50 EUR, fällig am 01.12.2026\n"
    "Bitte überweisen Sie den Betrag auf unser Konto.\n"
    "Mit freundlichen Grüßen";

intake::Image letter_page() { return test::render_text(kSevenLines, 1654, 2339, 30, 165); }

TEST(OcrPageTest, SkewedAndTurnedPagesLoseNoLine) {
  struct Case {
    double rotate;  // counter-clockwise, degrees
    double noise;
    int turned;     // expected quarter turn back
    double skew;    // expected levelling after it
  };
  // The expected values undo the rotation: a page turned by 90 needs another 270 to be upright,
  // and one tilted by 7 needs a levelling of -7. Quarter turns expect no skew, small tilts no
  // turn.
  const Case cases[] = {
      {-5.0, 0.0, 0, 5.0}, {5.0, 0.03, 0, -5.0}, {7.0, 0.03, 0, -7.0}, {-15.0, 0.03, 0, 15.0},
      {90.0, 0.0, 270, 0.0}, {180.0, 0.03, 180, 0.0}, {270.0, 0.0, 90, 0.0},
  };
  const preprocess::Gray level = preprocess::to_grey(letter_page());
  for (const Case& c : cases) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotate) + (c.noise > 0 ? " with noise" : ""));
    // Multiples of 90 leave no remainder and take the exact pixel turn; the other angles need
    // interpolation.
    const bool quarter = std::fmod(c.rotate, 90.0) == 0.0;
    intake::Image page = preprocess::to_image(
        quarter ? preprocess::turn(level, static_cast<int>(c.rotate))
                : preprocess::rotate_expand(level, c.rotate, preprocess::Filter::Bicubic, 255));
    if (c.noise > 0) test::add_noise(page, c.noise, 17);

    // The geometry is checked separately from the reading, so a failure shows whether the angle or
    // the recognition was off.
    const StraightenedPage straight = straighten_page(page);
    EXPECT_EQ(straight.turned, c.turned);
    EXPECT_NEAR(straight.skew, c.skew, 0.31);

    auto text = ocr_page_image(page, 1, "deu+eng");
    ASSERT_TRUE(text);
    for (const char* line : {"Strom 119,00 EUR", "Gesamtbetrag 230,50 EUR", "Mit freundlichen Grüßen", "Stadtwerke"}) {
      EXPECT_NE(text->text.find(line), std::string::npos) << line << " missing in:\n" << text->text;
    }
    // The shortest line has 23 of about 370 characters, some 6 %, so losing even that one breaks
    // the limit.
    EXPECT_LE(test::character_error_rate(text->text, kSevenLines), 0.02) << text->text;
  }
}

TEST(OcrPageTest, MarginRuleHoldsForTheImageAsHandedIn) {
  // The sheet went through the scanner upside down; the scanner's imprinter wrote its code
  // bottom-to-top along the left edge of the image. The page is read turned over, while the
  // margin still means the left tenth of the image as it arrived.
  intake::Image code = test::render_text("PRT 58213", 420, 80, 40, 10);
  const preprocess::Gray vertical =
      preprocess::rotate_expand(preprocess::to_grey(code), 90.0, preprocess::Filter::Bicubic, 255);
  // The letter is turned before the code is stamped on, so only the letter stands upside down.
  preprocess::Gray image = preprocess::turn(preprocess::to_grey(test::render_text(kGermanLetter, 1700, 1100, 40, 180)), 180);
  // The code fills columns 20 to 99, inside the left tenth of 170 pixels. On the page turned
  // upright it lies at the right edge, where a margin measured after the turn would miss it.
  for (int y = 0; y < vertical.height; ++y)
    for (int x = 0; x < vertical.width; ++x) image.at(x + 20, y + 300) = vertical.at(x, y);
  const intake::Image scan = preprocess::to_image(image);

  EXPECT_EQ(straighten_page(scan).turned, 180);
  auto text = ocr_page_image(scan, 1, "deu+eng", 0.1);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.find("58213"), std::string::npos) << text->text;
  // The low error rate also shows that the margin rule removed nothing of the letter itself.
  EXPECT_LE(test::character_error_rate(text->text, kGermanLetter), 0.02) << text->text;
}

intake::Image scan(const std::string& text, int w, int h, double font) { return test::render_text(text, w, h, font); }

TEST(ExtractTextTest, MixedPdfIsReadPageByPage) {
  test::TempDir dir;
  // The sentence has 56 characters, so nine copies give 504, and 503 once the last blank is
  // trimmed.
  std::string digital;
  while (char_count(digital) < 500) digital += "Digitale Deckblattseite mit Textlayer und Umlauten äöü. ";
  digital = trim_text(digital);
  std::vector<test::PdfPage> pages;
  pages.push_back({360, 240, digital, 6, false, {}});
  for (int i = 2; i <= 4; ++i) {
    // The layer text is empty, so the words exist only as pixels. At 300 dpi a page of 240 x 120
    // pt measures 1000 x 500 pixels, the size of the drawn scan.
    pages.push_back({240, 120, "", 12, false,
                     scan("Gescannte Seite " + std::to_string(i) + " mit der Rechnungsnummer 4711 und Betrag 99 Euro",
                          1000, 500, 40)});
  }
  pages.push_back({360, 240, "Kurztext12", 10, true, {}});  // 10 layer characters, nothing to see
  const auto pdf = dir / "gemischt.pdf";
  test::write_pdf(pdf, pages);

  LogCapture log;
  // The type is given in capitals here and in small letters elsewhere; both must work.
  auto r = extract_text(pdf, "PDF", options());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->page_count, 5);
  ASSERT_EQ(r->pages.size(), 5u);
  EXPECT_EQ(collapse_blanks(r->pages[0].text), digital);  // line breaks come from the page layout
  EXPECT_EQ(r->pages[0].confidence, 1.0);
  // Recomputes the average with each page weighted by its characters. For example, 503 characters
  // at 1.0 and 70 at 0.9 give about 0.988, where a plain mean would give 0.95.
  double weighted = 0;
  std::size_t chars = 0;
  for (int i = 0; i < 5; ++i) {
    const auto& p = r->pages[static_cast<std::size_t>(i)];
    EXPECT_EQ(p.page_number, i + 1);
    if (i >= 1 && i <= 3) {
      EXPECT_LT(p.confidence, 1.0);
      EXPECT_NE(p.text.find("4711"), std::string::npos) << p.text;
    }
    weighted += p.confidence * static_cast<double>(char_count(p.text));
    chars += char_count(p.text);
  }
  // The blank-looking page keeps its short layer text: OCR did not read more.
  EXPECT_EQ(r->pages[4].text, "Kurztext12");
  // The page counts among those sent to OCR, yet the kept layer text carries the full confidence
  // of a text layer.
  EXPECT_EQ(r->pages[4].confidence, 1.0);
  EXPECT_NEAR(r->average_confidence, weighted / static_cast<double>(chars), 1e-12);
  EXPECT_LT(r->average_confidence, 1.0);
  // Pages are joined by a blank line. Both size() and substr count bytes, so the umlauts do not
  // shift the comparison.
  EXPECT_EQ(r->full_text.substr(0, r->pages[0].text.size() + 2), r->pages[0].text + "\n\n");
  // Pages 2 to 4 have no layer text and page 5 has too little, which makes four.
  EXPECT_TRUE(log.sink->contains("PDF: 4 von 5 Seiten per OCR gelesen"));
  EXPECT_TRUE(log.sink->contains("Text aus PDF extrahiert (5 Seiten, "));
}

TEST(ExtractTextTest, ThirtyCharacterRule) {
  test::TempDir dir;
  const std::string thirty = "Genau dreissig Zeichen Text 30";  // 30 characters
  const std::string twenty_nine = "Nur neunundzwanzig Zeichen 29";  // 29 characters
  // Guards the test data: a changed word would move the strings off the boundary and the test
  // would no longer check it.
  ASSERT_EQ(char_count(thirty), 30u);
  ASSERT_EQ(char_count(twenty_nine), 29u);
  const auto pdf = dir / "regel.pdf";
  test::write_pdf(pdf, {{300, 120, thirty, 10, false, {}}, {300, 120, twenty_nine, 10, false, {}}});
  LogCapture log;
  auto r = extract_text(pdf, "pdf", options());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages[0].text, thirty);
  EXPECT_EQ(r->pages[0].confidence, 1.0);
  // Only the second page went to OCR.
  EXPECT_TRUE(log.sink->contains("PDF: 1 von 2 Seiten per OCR gelesen"));
}

TEST(ExtractTextTest, TwelvePageScanStopsAtTheOcrBudget) {
  test::TempDir dir;
  std::vector<test::PdfPage> pages;
  for (int i = 1; i <= 12; ++i) {
    pages.push_back({240, 100, "", 12, false,
                     scan("Seite " + std::to_string(i) + ": Rechnung Nummer 4711 vom 12. März 2024", 1000, 416, 44)});
  }
  const auto pdf = dir / "scan12.pdf";
  test::write_pdf(pdf, pages);
  // The settings are passed in directly instead of OcrOptions, so their default limit is what
  // takes effect.
  config::Settings settings;  // MAX_OCR_PAGES 10 by default
  auto r = extract_text(pdf, "pdf", settings);
  ASSERT_TRUE(r);
  // page_count stays at the length of the document, while pages holds only what was read.
  EXPECT_EQ(r->page_count, 12);
  ASSERT_EQ(r->pages.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // The numbers run from 1 to 10 without a gap, so the budget cuts off the end of the document.
    EXPECT_EQ(r->pages[static_cast<std::size_t>(i)].page_number, i + 1);
    EXPECT_NE(r->pages[static_cast<std::size_t>(i)].text.find("4711"), std::string::npos);
  }
}

TEST(ExtractTextTest, TiffWithBrokenThirdFrameGivesTheFirstTwoPages) {
  test::TempDir dir;
  std::vector<intake::Image> frames;
  for (int i = 1; i <= 15; ++i) {
    frames.push_back(scan("Blatt " + std::to_string(i) + " der Sammelrechnung Nummer 4711 über 99 Euro", 900, 220, 40));
  }
  const auto tiff = dir / "mehrseitig.tiff";
  test::write_multipage_tiff(tiff, frames);
  // Frames count from 0, so index 2 is the page the log calls "Seite 3".
  test::break_tiff_frame(tiff, 2);
  LogCapture log;
  auto r = extract_text(tiff, "tif", options());
  ASSERT_TRUE(r);
  // Unlike a PDF cut short by the budget, the count here covers only the frames before the broken
  // one, not all 15.
  EXPECT_EQ(r->page_count, 2);
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_NE(r->pages[1].text.find("4711"), std::string::npos);
  EXPECT_TRUE(log.sink->contains("Bild ab Seite 3 nicht lesbar"));
}

TEST(ExtractTextTest, UnsupportedAndUnreadableInputsGiveNone) {
  test::TempDir dir;
  // One capture serves the whole test. Its lines add up, so each check looks for a message not
  // expected from the earlier calls.
  LogCapture log;
  EXPECT_FALSE(extract_text(dir.write("mail.txt", "Hallo"), "txt", options()));
  EXPECT_TRUE(log.sink->contains("Nicht unterstuetzter Dateityp fuer OCR: txt"));
  EXPECT_FALSE(extract_text(dir.write("kaputt.png", "kein Bild"), "png", options()));
  EXPECT_TRUE(log.sink->contains("Bild konnte nicht geoeffnet werden"));
  EXPECT_FALSE(extract_text(dir.write("kaputt.pdf", "%PDF-1.4 nichts"), "pdf", options()));
  EXPECT_FALSE(extract_text(dir / "fehlt.jpg", "jpg", options()));
}

}  // namespace
}  // namespace ordvena::processing
