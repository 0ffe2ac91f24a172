#pragma once
// Text of a stored document: the PDF text layer page by page, Tesseract OCR for pages without
// enough text and for images. Every function here blocks (Tesseract, Poppler, file reads) and is
// meant to run on a worker thread: callers hand them to the pool with `co_await offload(pool, ...)`.
// None of them lets an error escape; failures are logged and give nullopt / an empty text.
#include "intake/image_guard.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::processing {

// A page whose text layer has at least this many characters (after trimming) is not OCRed.
inline constexpr std::size_t MIN_DIGITAL_PAGE_CHARS = 30;

struct PageText {
  int page_number = 0;      // from 1
  std::string text;
  double confidence = 0.0;  // 0..1; 1.0 for a digital text layer
};

struct OcrResult {
  std::string full_text;
  std::vector<PageText> pages;  // only pages with text, in page order
  double average_confidence = 0.0;
  int page_count = 0;           // pages of the document as far as they were looked at
};

// What one document's OCR needs from the settings.
struct OcrOptions {
  std::string languages = "deu+eng";  // OCR_LANGUAGES
  int max_ocr_pages = 10;             // MAX_OCR_PAGES
};
[[nodiscard]] OcrOptions ocr_options(const config::Settings& settings);

// Text of a stored file by its type ("pdf", or an image type); nullopt when no text could be
// obtained or the type is neither.
[[nodiscard]] std::optional<OcrResult> extract_text(const std::filesystem::path& path, std::string_view file_type,
                                                    const config::Settings& settings);
[[nodiscard]] std::optional<OcrResult> extract_text(const std::filesystem::path& path, std::string_view file_type,
                                                    const OcrOptions& options);

// A result from page texts recognised earlier: blank pages dropped, the rest in page order joined
// by an empty line; the confidence is the plain mean of the page confidences.
[[nodiscard]] std::optional<OcrResult> ocr_result_from_pages(std::vector<PageText> pages, int page_count);

// OCR of a rendered page with the two-pass strategy, after its text lines have been levelled and
// a page lying on its side has been turned as by `straighten_page`. The orientation detection runs
// for sideways pages and when the first reading is weak; a weak page is then also read in the
// orientation it names (clear or not) and the better reading is kept. `exclude_left` (0..1 of the width of the page as handed in)
// drops text lines lying entirely left of that edge of the unturned page. nullopt when OCR fails
// or finds no text.
[[nodiscard]] std::optional<PageText> ocr_page_image(const intake::Image& image, int page_number,
                                                     const std::string& languages, double exclude_left = 0.0);

// A page image turned upright and levelled, as `ocr_page_image` does before reading it: the skew
// of the text lines is measured within +-15 degrees on a reduced copy and corrected from 0.3
// degrees on; a page whose lines run up or down is turned by a quarter, and Tesseract's
// orientation detection decides between upright and upside down (a page is only turned when that
// judgement is clear). Grey; corners uncovered by the rotation are white. Never fails: on any
// error the page comes back unchanged (in grey) with a warning in the log.
struct StraightenedPage {
  intake::Image image;
  int turned = 0;     // counter-clockwise quarter turn applied first: 0, 90, 180 or 270 degrees
  double skew = 0.0;  // counter-clockwise rotation applied after the turn, in degrees (0 when none)
};
[[nodiscard]] StraightenedPage straighten_page(const intake::Image& image);

// Raw English text of the left strip (`left_fraction` of the width, at least 1 px) rotated by
// `angle` degrees (counter-clockwise) on an expanded canvas, read as one uniform block. Empty on error.
[[nodiscard]] std::string ocr_rotated_strip(const intake::Image& image, double left_fraction, double angle);

// ---- Building blocks, exposed for the split detection and for tests ------------------------

// One Tesseract pass: text rebuilt from the word rows, mean word confidence (0..1) and quality
// (confidence-weighted characters of words with confidence >= 50, divided by 100).
struct PassResult {
  std::string text;
  double confidence = 0.0;
  double quality = 0.0;
  [[nodiscard]] bool weak() const;  // fewer than 40 characters or confidence below 0.6
};

// Builds a pass result from Tesseract's word-level TSV (columns level, page_num, block_num,
// par_num, line_num, word_num, left, top, width, height, conf, text). `image_width` and
// `exclude_left` drop the lines lying left of the margin edge.
[[nodiscard]] PassResult pass_from_tsv(std::string_view tsv, int image_width, double exclude_left);

// Character-weighted merge of page texts (pages must be non-blank and in order).
[[nodiscard]] std::optional<OcrResult> merge_pages(std::vector<PageText> pages, int page_count);

// Trim ASCII and Unicode blank characters at both ends.
[[nodiscard]] std::string trim_text(std::string_view s);

}  // namespace ordvena::processing
