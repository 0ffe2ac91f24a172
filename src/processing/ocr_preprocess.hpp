#pragma once
// Image preparation for OCR: grey conversion, resampling, contrast, filters, binarizations, skew
// and line-height measurement. Plain loops over 8-bit grey buffers, so that every step does exactly
// what the OCR passes need. All functions are pure and block only on CPU.
#include "intake/image_guard.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ordvena::processing::preprocess {

// One 8-bit grey image, rows top to bottom.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> px;

  Gray() = default;
  Gray(int w, int h, std::uint8_t fill = 0)
      : width(w), height(h), px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}
  [[nodiscard]] std::uint8_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
  [[nodiscard]] std::uint8_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * width + x]; }
  [[nodiscard]] std::int64_t pixel_count() const noexcept { return static_cast<std::int64_t>(width) * height; }
};

enum class Filter { Bilinear, Bicubic, Lanczos };

// ITU-R BT.601 luma (alpha is ignored).
[[nodiscard]] Gray to_grey(const intake::Image& image);
[[nodiscard]] intake::Image to_image(const Gray& g);

// Separable resampling to exactly new_w x new_h (each at least 1). Downscaling widens the filter
// support by the scale factor, so reductions are anti-aliased.
[[nodiscard]] Gray resize(const Gray& g, int new_w, int new_h, Filter filter);

// Ignore `cutoff_percent` % of the pixels at each end of the histogram, then stretch the remaining
// range linearly to 0..255.
[[nodiscard]] Gray autocontrast(const Gray& g, double cutoff_percent);
// 3x3 median, edges replicated.
[[nodiscard]] Gray median3(const Gray& g);
// 3x3 kernel, centre 32, neighbours -2, divided by 16; the outermost rows and columns are copied.
[[nodiscard]] Gray sharpen(const Gray& g);
// Mean over a (2r+1) x (2r+1) window, edges replicated.
[[nodiscard]] Gray box_blur(const Gray& g, int radius);

// Otsu threshold of the 256-bin histogram (127 for an empty image).
[[nodiscard]] int otsu_threshold(const Gray& g);
// Values up to and including the threshold become 0 (ink), the rest 255.
[[nodiscard]] Gray binarize(const Gray& g, int threshold);
// Ink (0) where box mean (radius 15) minus the pixel exceeds `offset` (10); else 255.
[[nodiscard]] Gray adaptive_binarize(const Gray& g, int radius = 15, int offset = 10);
[[nodiscard]] Gray invert(const Gray& g);

// Rotation by `degrees`, counter-clockwise positive, about the image centre.
// Same canvas, bilinear, uncovered areas `fill`.
[[nodiscard]] Gray rotate_same(const Gray& g, double degrees, std::uint8_t fill);
// Canvas expanded to hold the whole rotated image, bicubic, uncovered corners `fill`.
[[nodiscard]] Gray rotate_expand(const Gray& g, double degrees, Filter filter, std::uint8_t fill);

// Skew angle in degrees within +-5, rounded to two decimals; rotating the image by it levels the
// text lines. 0 for an image without ink.
[[nodiscard]] double measure_skew(const Gray& g);
// Where the text lines of a page run, measured on a reduced copy (longest side at most 1000 px,
// area-averaged): every ink pixel is projected onto the rows of the page rotated by a candidate
// angle, and level lines give the most abruptly changing profile. Whole degrees within
// +-`range`, then tenths around the best, both for lines across the page and for lines running up
// or down it (a page lying on its side). A few milliseconds per page.
struct LineAngle {
  bool has_ink = false;
  // Counter-clockwise rotation in degrees (within +-range, two decimals) that levels the lines; for
  // a sideways page, the rotation that levels them after the page has been turned by 90 degrees.
  double skew = 0.0;
  bool sideways = false;  // the lines run up or down the page
  // The levelling rotation for either reading of the line direction (`skew` is one of them).
  double across_skew = 0.0;
  double down_skew = 0.0;
  // Best score of the lines across the page over the best score of lines up/down it (> 1 for an
  // upright or upside-down text page, < 1 for a sideways one).
  double across_ratio = 0.0;
  // Median grey of the page (its paper), for filling the corners a rotation uncovers: white
  // corners around a grey page would make Tesseract's own threshold take the page for ink.
  std::uint8_t paper = 255;
};
[[nodiscard]] LineAngle measure_line_angle(const Gray& g, double range = 15.0);

// Reduction by an integer factor, each output pixel the mean of its factor x factor block (the
// last row and column of blocks may be partial).
[[nodiscard]] Gray shrink(const Gray& g, int factor);
// Exact turn by a multiple of 90 degrees, counter-clockwise positive (any multiple, also negative).
[[nodiscard]] Gray turn(const Gray& g, int degrees);

// Maps a point of an image rotated with `rotate_expand` (canvas expanded) back onto the original
// image of size w x h.
struct PointMap {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  [[nodiscard]] std::pair<double, double> operator()(double x, double y) const {
    return {a * x + b * y + c, d * x + e * y + f};
  }
};
[[nodiscard]] PointMap rotation_back_map(int w, int h, double degrees);

// Typical text-line height in pixels, or nullopt when no lines are found.
[[nodiscard]] std::optional<int> measure_line_height(const Gray& g);

// First pass: upscale small pages twice (Lanczos) when the result stays within the pixel limit,
// grey, auto-contrast 2 %, median, sharpen.
[[nodiscard]] Gray first_pass_image(const intake::Image& image);
[[nodiscard]] Gray first_pass_image(const Gray& grey);
// Whether the first pass enlarges an image of this size.
[[nodiscard]] bool first_pass_upscales(int width, int height);

// Second pass: grey, auto-contrast 1 %, deskew, line-height scaling, median; then the global and
// the adaptive binarization of the result.
struct SecondPass {
  double skew = 0.0;          // measured angle
  bool rotated = false;       // whether the skew was corrected
  int levelled_width = 0;     // size after the skew correction, before the scaling
  int levelled_height = 0;
  std::optional<int> line_height;
  bool rescaled = false;
  Gray otsu;
  Gray adaptive;
};
[[nodiscard]] SecondPass second_pass_images(const intake::Image& image);

// Number of Unicode code points of a UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view utf8) noexcept;

}  // namespace ordvena::processing::preprocess
