#pragma once
// PDF access for OCR: the text layer per page (Poppler C++), page count and size (pdfinfo) and
// page rendering (pdftoppm, run as child processes with time-outs so that a hostile PDF can hang
// or crash only the child). All functions block: run them on a worker thread.
#include "intake/image_guard.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordvena {
class Clock;
}

namespace ordvena::processing {

inline constexpr int PDF_TEXT_PAGE_CAP = 200;
inline constexpr std::chrono::seconds PDF_TEXT_TIME_BUDGET{60};
inline constexpr std::chrono::seconds POPPLER_TIMEOUT{120};
inline constexpr std::chrono::seconds THUMBNAIL_RENDER_TIMEOUT{60};
inline constexpr int OCR_DPI = 300;

// The trimmed text layer of each page (one entry per page of the document); pages beyond the
// page cap or the time budget are nullopt. nullopt as a whole when the PDF cannot be read.
// `clock` measures the budget (the system clock when null).
[[nodiscard]] std::optional<std::vector<std::optional<std::string>>> read_pdf_text_pages(
    const std::filesystem::path& path, const Clock* clock = nullptr);

// Page count from pdfinfo; nullopt on any failure.
[[nodiscard]] std::optional<int> pdf_page_count(const std::filesystem::path& path);

struct PageSizePt {
  double width = 0.0;
  double height = 0.0;
  int rotation = 0;  // 0, 90, 180, 270
};
// Size entry of one page from pdfinfo; nullopt on any failure.
[[nodiscard]] std::optional<PageSizePt> pdf_page_size(const std::filesystem::path& path, int page_number);
// The same, read from pdfinfo's output.
[[nodiscard]] std::optional<PageSizePt> parse_pdfinfo_page_size(std::string_view pdfinfo_output, int page_number);
[[nodiscard]] std::optional<int> parse_pdfinfo_page_count(std::string_view pdfinfo_output);

// Pixel size for OCR at 300 dpi, scaled down to stay within MAX_IMAGE_PIXELS; each side >= 1.
[[nodiscard]] std::pair<int, int> ocr_render_size(double width_pt, double height_pt);

// One page rendered in grey at the OCR size; nullopt on any error (logged).
[[nodiscard]] std::optional<intake::Image> render_pdf_page_for_ocr(const std::filesystem::path& path, int page_number);

// Page 1 rendered in colour with its longer side `max_side` pixels (thumbnails). Throws
// std::runtime_error on failure.
[[nodiscard]] intake::Image render_pdf_first_page_colour(const std::filesystem::path& path, int max_side);

// A binary PGM (P5) or PPM (P6) image with 8-bit samples; nullopt when malformed.
[[nodiscard]] std::optional<intake::Image> parse_pnm(std::string_view data);

}  // namespace ordvena::processing
