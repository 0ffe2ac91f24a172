#pragma once
// Page operations on batch-scan PDFs (`pdf_split_service`): page count and geometry, rendering at a
// scale, ink measurement, lossless part files and the self test behind --self-test-pdfium.
//
// The document structure is handled by qpdf (pages are copied object by object, image streams are
// taken over byte for byte); rendering runs Poppler's pdftoppm as a child process with a time-out, so
// that a hostile page can hang or crash only the child. Every qpdf document is opened and closed under
// one process-wide lock. All functions block: call them from a worker thread. Every failure is a
// PdfSplitError with a German message.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "intake/image_guard.hpp"

namespace ordvena::split {

class PdfSplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Page size in PDF points (2 decimals) and rotation in degrees (0, 90, 180, 270), as the PDF stores
// them: the media box, not corrected for the rotation.
struct PageGeom {
  double w = 0.0;
  double h = 0.0;
  int rot = 0;
  bool operator==(const PageGeom&) const = default;
};

// Measurement constants.
inline constexpr int DARK_BELOW = 128;        // a pixel is dark below this grey value
inline constexpr double MEASURE_MARGIN = 0.03;  // ignored on every side
inline constexpr double LEFT_STRIP = 0.06;    // left margin strip (print-shop codes)
inline constexpr double TOP_REGION = 0.15;    // region of top_ink
inline constexpr double DEFAULT_RENDER_DPI = 50.0;

// The lock every qpdf document is opened and closed under.
[[nodiscard]] std::mutex& pdf_module_lock();

[[nodiscard]] int page_count(const std::filesystem::path& path);
[[nodiscard]] std::vector<PageGeom> pdf_page_geometry(const std::filesystem::path& path);

// Pixel size of a page rendered at `dpi`: scale dpi/72, lowered to fit `longest_edge` and then the
// image pixel cap, never below 0.01; each side at least 1 pixel. The size refers to the stored box.
[[nodiscard]] std::pair<int, int> render_size(const PageGeom& geom, double dpi, std::optional<int> longest_edge);

// Page `page_number` (from 1) as an 8-bit grey (1 band) or RGB (3 bands) image.
[[nodiscard]] intake::Image render_page(const std::filesystem::path& path, int page_number,
                                        double dpi = DEFAULT_RENDER_DPI, std::optional<int> longest_edge = std::nullopt,
                                        bool grey = true);
// The same with the page's geometry already known (no second look into the document).
[[nodiscard]] intake::Image render_page(const std::filesystem::path& path, int page_number, const PageGeom& geom,
                                        double dpi, std::optional<int> longest_edge, bool grey);

struct InkStats {
  double ink = 0.0;      // dark share inside the measured box, 5 decimals
  double top_ink = 0.0;  // dark share of the box's top rows, 5 decimals
};
// The measured box leaves 6 % on the left (the margin strip) and 3 % on the other sides.
[[nodiscard]] InkStats page_ink_stats(const intake::Image& image);
// Dark share of the leftmost 6 % of the width between 3 % from the top and 3 % from the bottom.
[[nodiscard]] double left_strip_ink(const intake::Image& image);

// Writes the given pages (from 1, in this order) of `source` into a new PDF at `target` without
// re-encoding anything: first "<target>.tmp", page count checked, then renamed. Returns the size of
// the written file in bytes. On failure neither the target nor the temporary file exists.
std::uintmax_t write_part(const std::filesystem::path& source, const std::vector<int>& pages,
                          const std::filesystem::path& target);

// Builds a 3-page document in memory, copies pages 2 and 3 into a second one, saves and re-reads it.
// Returns the engine's version text ("qpdf 11.3.0").
[[nodiscard]] std::string self_test();

}  // namespace ordvena::split
