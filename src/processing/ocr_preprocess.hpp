#pragma once
// Image preparation for OCR: grey conversion, resampling, contrast, filters, binarizations, skew
// and line-height measurement. Plain loops over 8-bit grey buffers, so that every step does exactly
// what the OCR passes need. All functions are pure and block only on CPU.
#include "intake/image_guard.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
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
// Typical text-line height in pixels, or nullopt when no lines are found.
[[nodiscard]] std::optional<int> measure_line_height(const Gray& g);

// First pass: upscale small pages twice (Lanczos) when the result stays within the pixel limit,
// grey, auto-contrast 2 %, median, sharpen.
[[nodiscard]] Gray first_pass_image(const intake::Image& image);
// Whether the first pass enlarges an image of this size.
[[nodiscard]] bool first_pass_upscales(int width, int height);

// Second pass: grey, auto-contrast 1 %, deskew, line-height scaling, median; then the global and
// the adaptive binarization of the result.
struct SecondPass {
  double skew = 0.0;          // measured angle
  bool rotated = false;       // whether the skew was corrected
  std::optional<int> line_height;
  bool rescaled = false;
  Gray otsu;
  Gray adaptive;
};
[[nodiscard]] SecondPass second_pass_images(const intake::Image& image);

// Number of Unicode code points of a UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view utf8) noexcept;

}  // namespace ordvena::processing::preprocess
