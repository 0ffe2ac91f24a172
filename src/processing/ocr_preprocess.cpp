/*
 * Prepares page images for OCR and measures what has to be corrected first: the tilt of the text
 * lines, whether they run across or down the page, and their height. The pixel operations take a
 * `Gray` by reference and return a new one, so steps can be chained and the input stays intact.
 * `first_pass_image` enlarges small pages, stretches the contrast, removes specks and sharpens.
 * `second_pass_images` levels the page, then measures its line height, rescales it and thresholds
 * the one result in two ways. `measure_line_angle` stands apart from both chains. Angles are
 * counter-clockwise degrees, and ink is dark except in copies inverted for row sums.
 */
#include "processing/ocr_preprocess.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ordvena::processing::preprocess {
namespace {

constexpr double kPi = std::numbers::pi;
// Lines across the page must score at least this share of the lines up/down it, or the page is
// taken to lie on its side.
constexpr double kSidewaysRatio = 0.8;

// Clamps to 0..255 and cuts off the fraction, so callers add 0.5 first to round: 99.6 comes in as
// 100.1 and gives 100. The clamp is needed because bicubic and Lanczos weights go negative and can
// overshoot at hard edges.
std::uint8_t clip8(double v) {
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

// The value at zero is the limit of sin(x)/x; computing it would divide zero by zero.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= kPi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }
double bilinear(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}
// Cubic convolution kernel, 1 at zero and 0 at the distances 1 and 2. Halfway between two pixels
// the four taps are -0.0625, 0.5625, 0.5625 and -0.0625; they sum to 1, which is why `rotate_impl`
// can use them without normalising.
double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// Radius of the kernel in pixels at scale 1; it must agree with the range where `kernel` is
// non-zero, or `make_taps` cuts the filter short.
double support_of(Filter f) {
  switch (f) {
    case Filter::Bilinear: return 1.0;
    case Filter::Bicubic: return 2.0;
    case Filter::Lanczos: return 3.0;
  }
  return 1.0;
}
double kernel(Filter f, double x) {
  switch (f) {
    case Filter::Bilinear: return bilinear(x);
    case Filter::Bicubic: return bicubic(x);
    case Filter::Lanczos: return lanczos3(x);
  }
  return 0.0;
}

// Normalised filter taps for every output position of one axis.
struct Taps {
  // First input index that contributes to the output position.
  std::vector<int> start;
  // Number of weights in use, at most `stride`; the rest of the slot stays 0.
  std::vector<int> count;
  std::vector<double> weights;  // `stride` entries per output position
  int stride = 0;
};

// Works out, for each output position, which input pixels it covers and with what weight. When
// shrinking, the kernel is widened by the scale so that no input pixel is skipped; when enlarging
// it keeps its natural width and interpolates. Example for bilinear 100 to 50: scale 2, support 2,
// stride 5; output 1 has its centre at 3.0 and reads inputs 1 to 4 with the weights 0.125, 0.375,
// 0.375, 0.125.
Taps make_taps(int in_size, int out_size, Filter f) {
  Taps t;
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = support_of(f) * filterscale;
  t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.start.resize(out_size);
  t.count.resize(out_size);
  t.weights.assign(static_cast<std::size_t>(out_size) * t.stride, 0.0);
  for (int xx = 0; xx < out_size; ++xx) {
    // Pixel centres lie at +0.5, so the output centre is scaled as a whole; without the half the
    // result would shift against the input.
    const double center = (xx + 0.5) * scale;
    // The window is cut at the image borders; from here on `xmax` is a count relative to `xmin`,
    // not an index.
    int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    int xmax = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
    xmax = std::min(xmax, t.stride);
    double* w = &t.weights[static_cast<std::size_t>(xx) * t.stride];
    double total = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = kernel(f, (x + xmin - center + 0.5) / filterscale);
      total += w[x];
    }
    // Dividing by the sum keeps flat areas at their grey, also at the borders where part of the
    // kernel was cut off.
    if (total != 0.0) {
      for (int x = 0; x < xmax; ++x) w[x] /= total;
    }
    t.start[xx] = xmin;
    t.count[xx] = std::max(xmax, 0);
  }
  return t;
}

// Mean grey of each row. On an inverted ink image this is the ink profile down the page that the
// skew and line height measurements read.
std::vector<double> row_means(const Gray& g) {
  std::vector<double> rows(static_cast<std::size_t>(g.height), 0.0);
  for (int y = 0; y < g.height; ++y) {
    std::uint64_t s = 0;
    const std::uint8_t* p = &g.px[static_cast<std::size_t>(y) * g.width];
    for (int x = 0; x < g.width; ++x) s += p[x];
    rows[static_cast<std::size_t>(y)] = g.width > 0 ? static_cast<double>(s) / g.width : 0.0;
  }
  return rows;
}

// Maps output (X, Y) to input: x = a X + b Y + c and y = d X + e Y + f, in coordinates where pixel
// centres lie at +0.5.
struct Affine {
  double a, b, c, d, e, f;
};

// Output-to-input mapping of a rotation about the centre of a w x h image; with `expand` the
// output canvas grows to the rotated bounding box (its size is returned in out_w/out_h).
Affine rotation_matrix(int w, int h, double degrees, bool expand, int& out_w, int& out_h) {
  // Quarter turns get exact sines and cosines (cos 90 degrees is 6e-17 in floating point): their
  // expanded canvas is exactly the swapped size, and every output pixel centre lands on an input
  // pixel centre, so a quarter turn moves pixels without resampling them.
  const double quarters = degrees / 90.0;
  // Only exact multiples of 90 take the exact path; 90.01 goes through the general one.
  const bool quarter = std::isfinite(quarters) && quarters == std::round(quarters);
  double cos_a = 0.0, sin_a = 0.0;
  int quarter_index = 0;
  if (quarter) {
    // Brings negative and large turns into 0..3: -90 gives -1, then 3; 450 gives 5, then 1.
    quarter_index = static_cast<int>(std::fmod(std::fmod(quarters, 4.0) + 4.0, 4.0));
    constexpr double kCos[4] = {1.0, 0.0, -1.0, 0.0};
    constexpr double kSin[4] = {0.0, 1.0, 0.0, -1.0};
    cos_a = kCos[quarter_index];
    sin_a = kSin[quarter_index];
  } else {
    cos_a = std::cos(degrees * kPi / 180.0);
    sin_a = std::sin(degrees * kPi / 180.0);
  }
  Affine m{cos_a, -sin_a, 0.0, sin_a, cos_a, 0.0};
  const double cx = w / 2.0;
  const double cy = h / 2.0;
  auto apply = [&](double x, double y) {
    return std::pair<double, double>{m.a * x + m.b * y + m.c, m.d * x + m.e * y + m.f};
  };
  // c and f are still 0 here, so this only rotates the centre; adding the centre back afterwards
  // makes it the fixed point of the mapping.
  auto [tc, tf] = apply(-cx, -cy);
  m.c = tc + cx;
  m.f = tf + cy;
  out_w = w;
  out_h = h;
  if (expand && quarter) {
    out_w = quarter_index % 2 == 0 ? w : h;
    out_h = quarter_index % 2 == 0 ? h : w;
    // Shifts the mapping so that the centre of the new canvas falls on the centre of the input. It
    // relies on c and f set above. For 90 degrees the result is x = w - Y, y = X: the right column
    // becomes the top row.
    auto [nc, nf] = apply(-(out_w - w) / 2.0, -(out_h - h) / 2.0);
    m.c = nc;
    m.f = nf;
  } else if (expand) {
    // Bounding box of the four corners. They go through the output-to-input mapping, which turns
    // the opposite way, but a rectangle's box has the same size for either direction.
    double minx = 1e300, maxx = -1e300, miny = 1e300, maxy = -1e300;
    for (auto [x, y] : {std::pair<double, double>{0, 0}, {static_cast<double>(w), 0}, {static_cast<double>(w), static_cast<double>(h)}, {0, static_cast<double>(h)}}) {
      auto [xx, yy] = apply(x, y);
      minx = std::min(minx, xx);
      maxx = std::max(maxx, xx);
      miny = std::min(miny, yy);
      maxy = std::max(maxy, yy);
    }
    // Rounding guards against 1e-12 noise turning an exact edge into one more pixel.
    auto ceil_ = [](double v) { return std::ceil(v - 1e-9); };
    auto floor_ = [](double v) { return std::floor(v + 1e-9); };
    out_w = std::max(1, static_cast<int>(ceil_(maxx) - floor_(minx)));
    out_h = std::max(1, static_cast<int>(ceil_(maxy) - floor_(miny)));
    auto [nc, nf] = apply(-(out_w - w) / 2.0, -(out_h - h) / 2.0);
    m.c = nc;
    m.f = nf;
  }
  return m;
}

// Walks the output and fetches each pixel from the input through the inverse mapping, so the
// result has no holes. Output pixels whose source lies outside the input keep `fill`. A filter
// other than `Bilinear` is sampled with the 4 x 4 bicubic kernel, `Lanczos` included.
Gray rotate_impl(const Gray& g, double degrees, bool expand, Filter filter, std::uint8_t fill) {
  int ow = 0, oh = 0;
  const Affine m = rotation_matrix(g.width, g.height, degrees, expand, ow, oh);
  Gray out(ow, oh, fill);
  const int w = g.width, h = g.height;
  const std::uint8_t* src = g.px.data();
  // Repeats the border pixels for taps that reach past the edge, so `fill` is not mixed into the
  // page's own border.
  auto px = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return static_cast<double>(src[static_cast<std::size_t>(y) * w + x]);
  };
  const int margin = filter == Filter::Bilinear ? 1 : 2;  // taps beyond the base pixel
  for (int y = 0; y < oh; ++y) {
    const double Y = y + 0.5;
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * ow];
    for (int x = 0; x < ow; ++x) {
      const double X = x + 0.5;
      const double sx = m.a * X + m.b * Y + m.c;
      const double sy = m.d * X + m.e * Y + m.f;
      if (sx < 0.0 || sy < 0.0 || sx >= w || sy >= h) continue;
      // Back from edge-based coordinates to pixel indices: 10.5 is the centre of pixel 10 and
      // gives x0 = 10 with dx = 0.
      const double fx = sx - 0.5;
      const double fy = sy - 0.5;
      const int x0 = static_cast<int>(std::floor(fx));
      const int y0 = static_cast<int>(std::floor(fy));
      const double dx = fx - x0;
      const double dy = fy - y0;
      // True when all taps lie within the image, so the fast branches may index directly. Bilinear
      // reads x0 to x0 + 1, bicubic x0 - 1 to x0 + 2; a wider kernel needs a larger `margin`.
      const bool inside = x0 - (margin - 1) >= 0 && y0 - (margin - 1) >= 0 && x0 + margin < w && y0 + margin < h;
      double v = 0.0;
      if (filter == Filter::Bilinear) {
        if (inside) {
          const std::uint8_t* r0 = src + static_cast<std::size_t>(y0) * w + x0;
          const std::uint8_t* r1 = r0 + w;
          v = (r0[0] * (1 - dx) + r0[1] * dx) * (1 - dy) + (r1[0] * (1 - dx) + r1[1] * dx) * dy;
        } else {
          v = (px(x0, y0) * (1 - dx) + px(x0 + 1, y0) * dx) * (1 - dy) +
              (px(x0, y0 + 1) * (1 - dx) + px(x0 + 1, y0 + 1) * dx) * dy;
        }
      } else {
        const double wx[4] = {bicubic(dx + 1), bicubic(dx), bicubic(1 - dx), bicubic(2 - dx)};
        const double wy[4] = {bicubic(dy + 1), bicubic(dy), bicubic(1 - dy), bicubic(2 - dy)};
        for (int j = 0; j < 4; ++j) {
          double row = 0.0;
          if (inside) {
            const std::uint8_t* r = src + static_cast<std::size_t>(y0 - 1 + j) * w + (x0 - 1);
            row = wx[0] * r[0] + wx[1] * r[1] + wx[2] * r[2] + wx[3] * r[3];
          } else {
            for (int i = 0; i < 4; ++i) row += wx[i] * px(x0 - 1 + i, y0 - 1 + j);
          }
          v += wy[j] * row;
        }
      }
      dst[x] = clip8(v + 0.5);
    }
  }
  return out;
}

}  // namespace

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "für" has 4 bytes and counts
// 3. The input is not validated.
std::size_t char_count(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// One band is copied as it is; with three or more, the first three are read as R, G and B and
// further bands are ignored. Two bands throw. `pixels` must hold width x height x bands bytes.
Gray to_grey(const intake::Image& image) {
  Gray g(image.width, image.height);
  const std::size_t n = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (image.bands == 1) {
    g.px.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(n));
    return g;
  }
  if (image.bands < 3) throw std::invalid_argument("unsupported band count");
  // Step from pixel to pixel. The integer weights below add up to 65536, so white stays exactly
  // 255 and the sum cannot overflow the byte.
  const auto bands = static_cast<std::size_t>(image.bands);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.pixels[i * bands];
    // Fixed-point BT.601: 0.299 R + 0.587 G + 0.114 B, rounded.
    g.px[i] = static_cast<std::uint8_t>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
  }
  return g;
}

intake::Image to_image(const Gray& g) {
  intake::Image img;
  img.width = g.width;
  img.height = g.height;
  img.bands = 1;
  img.pixels = g.px;
  return img;
}

// Separable resampling: first the width, then the height, rounded to 8 bits in between. An axis
// whose size does not change is skipped, not filtered. Target sizes below 1 are raised to 1, and
// an empty input gives a white image.
Gray resize(const Gray& g, int new_w, int new_h, Filter filter) {
  new_w = std::max(1, new_w);
  new_h = std::max(1, new_h);
  if (g.width <= 0 || g.height <= 0) return Gray(new_w, new_h, 255);
  // Horizontal pass.
  Gray tmp(new_w, g.height);
  if (new_w == g.width) {
    tmp = g;
  } else {
    const Taps t = make_taps(g.width, new_w, filter);
    for (int y = 0; y < g.height; ++y) {
      const std::uint8_t* src = &g.px[static_cast<std::size_t>(y) * g.width];
      std::uint8_t* dst = &tmp.px[static_cast<std::size_t>(y) * new_w];
      for (int x = 0; x < new_w; ++x) {
        const double* w = &t.weights[static_cast<std::size_t>(x) * t.stride];
        double s = 0.0;
        for (int k = 0; k < t.count[static_cast<std::size_t>(x)]; ++k) s += w[k] * src[t.start[static_cast<std::size_t>(x)] + k];
        dst[x] = clip8(s + 0.5);
      }
    }
  }
  if (new_h == g.height) return tmp;
  // Vertical pass.
  Gray out(new_w, new_h);
  const Taps t = make_taps(g.height, new_h, filter);
  // Sums whole source rows into one accumulator per column, so memory is read in row order instead
  // of jumping down each column.
  std::vector<double> acc(static_cast<std::size_t>(new_w));
  for (int y = 0; y < new_h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    const double* w = &t.weights[static_cast<std::size_t>(y) * t.stride];
    for (int k = 0; k < t.count[static_cast<std::size_t>(y)]; ++k) {
      const std::uint8_t* src = &tmp.px[static_cast<std::size_t>(t.start[static_cast<std::size_t>(y)] + k) * new_w];
      for (int x = 0; x < new_w; ++x) acc[static_cast<std::size_t>(x)] += w[k] * src[x];
    }
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * new_w];
    for (int x = 0; x < new_w; ++x) dst[x] = clip8(acc[static_cast<std::size_t>(x)] + 0.5);
  }
  return out;
}

// Stretches the grey range to 0..255 after ignoring `cutoff_percent` of the pixels at each end, so
// a few extreme pixels cannot hold the range open. With limits of 50 and 200 left over, the scale
// is 1.7 and a grey of 125 becomes 127.
Gray autocontrast(const Gray& g, double cutoff_percent) {
  std::array<std::int64_t, 256> hist{};
  for (auto v : g.px) ++hist[v];
  const std::int64_t n = g.pixel_count();
  const auto cut_total = static_cast<std::int64_t>(std::floor(static_cast<double>(n) * cutoff_percent / 100.0));
  std::int64_t cut = cut_total;
  // Takes the cut out of the histogram from the dark end; the last bin touched may be reduced only
  // in part and then still counts as the limit.
  for (int lo = 0; lo < 256 && cut > 0; ++lo) {
    if (cut > hist[lo]) {
      cut -= hist[lo];
      hist[lo] = 0;
    } else {
      hist[lo] -= cut;
      cut = 0;
    }
  }
  // The light end gets the full cut again, on the histogram already trimmed at the dark end.
  cut = cut_total;
  for (int hi = 255; hi >= 0 && cut > 0; --hi) {
    if (cut > hist[hi]) {
      cut -= hist[hi];
      hist[hi] = 0;
    } else {
      hist[hi] -= cut;
      cut = 0;
    }
  }
  int lo = 0;
  while (lo < 256 && hist[lo] == 0) ++lo;
  int hi = 255;
  while (hi >= 0 && hist[hi] == 0) --hi;
  std::array<std::uint8_t, 256> lut{};
  // One tone left, or none at all (an empty image, or a cut that used up everything): the grey
  // values stay as they are, which also avoids dividing by zero.
  if (hi <= lo) {
    for (int i = 0; i < 256; ++i) lut[i] = static_cast<std::uint8_t>(i);
  } else {
    const double scale = 255.0 / (hi - lo);
    const double offset = -lo * scale;
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<int>(i * scale + offset);  // truncation, as a lookup table does
      lut[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  Gray out = g;
  for (auto& v : out.px) v = lut[v];
  return out;
}

// Removes single-pixel specks while keeping edges sharper than a blur would. At the borders the
// nearest row or column is repeated.
Gray median3(const Gray& g) {
  Gray out(g.width, g.height);
  const int w = g.width, h = g.height;
  if (w == 0 || h == 0) return out;
  // Median of nine by a fixed exchange network (Paeth): 19 compare-exchanges per pixel.
  auto sort2 = [](std::uint8_t& a, std::uint8_t& b) {
    const std::uint8_t lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
  };
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* rows[3] = {&g.px[static_cast<std::size_t>(std::max(y - 1, 0)) * w],
                                   &g.px[static_cast<std::size_t>(y) * w],
                                   &g.px[static_cast<std::size_t>(std::min(y + 1, h - 1)) * w]};
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      const int xl = x > 0 ? x - 1 : 0;
      const int xr = x + 1 < w ? x + 1 : w - 1;
      // Copies, because the exchanges reorder them. The order of the exchanges below is fixed:
      // afterwards only p4 is certain to hold its rank, the median.
      std::uint8_t p0 = rows[0][xl], p1 = rows[0][x], p2 = rows[0][xr];
      std::uint8_t p3 = rows[1][xl], p4 = rows[1][x], p5 = rows[1][xr];
      std::uint8_t p6 = rows[2][xl], p7 = rows[2][x], p8 = rows[2][xr];
      sort2(p1, p2); sort2(p4, p5); sort2(p7, p8);
      sort2(p0, p1); sort2(p3, p4); sort2(p6, p7);
      sort2(p1, p2); sort2(p4, p5); sort2(p7, p8);
      sort2(p0, p3); sort2(p5, p8); sort2(p4, p7);
      sort2(p3, p6); sort2(p1, p4); sort2(p2, p5);
      sort2(p4, p7); sort2(p4, p2); sort2(p6, p4);
      sort2(p4, p2);
      dst[x] = p4;
    }
  }
  return out;
}

// Weights the centre by 32/16 and each of the eight neighbours by -2/16. They sum to 1, so flat
// areas keep their tone: a pixel of 100 among neighbours of 110 gives (3200 - 1760) / 16 = 90. The
// outer one-pixel frame is copied, as are images under 3 pixels wide or high.
Gray sharpen(const Gray& g) {
  Gray out = g;
  const int w = g.width, h = g.height;
  if (w < 3 || h < 3) return out;
  for (int y = 1; y < h - 1; ++y) {
    const std::uint8_t* up = &g.px[static_cast<std::size_t>(y - 1) * w];
    const std::uint8_t* mid = up + w;
    const std::uint8_t* down = mid + w;
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * w];
    for (int x = 1; x < w - 1; ++x) {
      const int neighbours = up[x - 1] + up[x] + up[x + 1] + mid[x - 1] + mid[x + 1] + down[x - 1] + down[x] + down[x + 1];
      const int s = 32 * mid[x] - 2 * neighbours;
      // Divide by 16, rounding half up; the shift floors negative sums.
      const int v = (s + 8) >> 4;
      dst[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return out;
}

// Mean over a square of 2 x radius + 1 pixels, from running sums in both directions, so the cost
// per pixel does not grow with the radius. Border pixels are repeated outside the image. `radius`
// must not be negative.
Gray box_blur(const Gray& g, int radius) {
  const int w = g.width, h = g.height;
  Gray out(w, h);
  if (w == 0 || h == 0) return out;
  const auto window = static_cast<std::uint64_t>(2 * radius + 1);
  std::vector<std::uint32_t> horiz(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = &g.px[static_cast<std::size_t>(y) * w];
    auto at = [&](int x) { return static_cast<std::uint32_t>(row[std::clamp(x, 0, w - 1)]); };
    std::uint32_t s = 0;
    for (int k = -radius; k <= radius; ++k) s += at(k);
    for (int x = 0; x < w; ++x) {
      horiz[static_cast<std::size_t>(y) * w + x] = s;
      // Slides the window on after its sum is stored. Adding before subtracting keeps the unsigned
      // sum from passing below zero. For a row 10, 20, 30 and radius 1 the sums start with
      // 10+10+20 = 40, then 40+30-10 = 60.
      s += at(x + radius + 1);
      s -= at(x - radius);
    }
  }
  // Vertical sums of the unrounded row sums; the single division at the end means only one
  // rounding per pixel.
  std::vector<std::uint64_t> col(static_cast<std::size_t>(w), 0);
  auto hrow = [&](int y) { return &horiz[static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w]; };
  for (int k = -radius; k <= radius; ++k) {
    const std::uint32_t* r = hrow(k);
    for (int x = 0; x < w; ++x) col[static_cast<std::size_t>(x)] += r[x];
  }
  const std::uint64_t area = window * window;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * w];
    const std::uint32_t* add = hrow(y + radius + 1);
    const std::uint32_t* sub = hrow(y - radius);
    for (int x = 0; x < w; ++x) {
      dst[x] = static_cast<std::uint8_t>((col[static_cast<std::size_t>(x)] + area / 2) / area);
      col[static_cast<std::size_t>(x)] += add[x];
      col[static_cast<std::size_t>(x)] -= sub[x];
    }
  }
  return out;
}

// Picks the threshold that separates the dark and light greys best, by the largest between-class
// variance. The threshold belongs to the dark class, as `binarize` and `measure_line_angle` assume
// with `<=`. An empty image or one with a single tone gives 127.
int otsu_threshold(const Gray& g) {
  std::array<std::int64_t, 256> hist{};
  for (auto v : g.px) ++hist[v];
  std::int64_t total = 0;
  double sum_all = 0.0;
  for (int i = 0; i < 256; ++i) {
    total += hist[i];
    sum_all += static_cast<double>(i) * hist[i];
  }
  if (total == 0) return 127;
  std::int64_t w_b = 0;
  double sum_b = 0.0;
  int best_t = 127;
  double best_var = -1.0;
  for (int t = 0; t < 256; ++t) {
    w_b += hist[t];
    sum_b += static_cast<double>(t) * hist[t];
    if (w_b == 0) continue;
    const std::int64_t w_f = total - w_b;
    if (w_f == 0) break;
    const double m_b = sum_b / w_b;
    const double m_f = (sum_all - sum_b) / w_f;
    const double var = static_cast<double>(w_b) * static_cast<double>(w_f) * (m_b - m_f) * (m_b - m_f);
    // Strictly greater, so equal scores keep the lowest threshold: with only the greys 50 and 200,
    // every t from 50 to 199 scores the same and 50 is returned.
    if (var > best_var) {
      best_var = var;
      best_t = t;
    }
  }
  return best_t;
}

Gray binarize(const Gray& g, int threshold) {
  Gray out = g;
  for (auto& v : out.px) v = v <= threshold ? 0 : 255;
  return out;
}

// Marks a pixel black when it is more than `offset` darker than the mean around it, so shading
// across the page matters less than with one global threshold. With a mean of 200 and an offset of
// 15, a grey of 180 becomes black and 190 white.
Gray adaptive_binarize(const Gray& g, int radius, int offset) {
  const Gray mean = box_blur(g, radius);
  Gray out = g;
  for (std::size_t i = 0; i < out.px.size(); ++i) {
    const int diff = std::max(0, static_cast<int>(mean.px[i]) - static_cast<int>(g.px[i]));
    out.px[i] = diff > offset ? 0 : 255;
  }
  return out;
}

Gray invert(const Gray& g) {
  Gray out = g;
  for (auto& v : out.px) v = static_cast<std::uint8_t>(255 - v);
  return out;
}

// Keeps the canvas size, so corners that turn out of it are lost. The skew search uses it because
// the row profiles of all angles then have equal length.
Gray rotate_same(const Gray& g, double degrees, std::uint8_t fill) {
  return rotate_impl(g, degrees, false, Filter::Bilinear, fill);
}

Gray rotate_expand(const Gray& g, double degrees, Filter filter, std::uint8_t fill) {
  return rotate_impl(g, degrees, true, filter, fill);
}

// Finds the rotation within +-5 degrees that levels the text lines; the result can be passed to
// `rotate_expand` as it is. Each angle is tried on an ink image: with level lines the row means
// jump between text and gap, so the squared differences of adjacent rows peak. The search takes
// whole degrees first, then steps of 0.2 around the best. A page without ink gives 0.
double measure_skew(const Gray& g) {
  if (g.width <= 0 || g.height <= 0) return 0.0;
  Gray small = g;
  const int longest = std::max(g.width, g.height);
  if (longest > 1000) {
    const double s = 1000.0 / longest;
    small = resize(g, std::max(1, static_cast<int>(g.width * s)), std::max(1, static_cast<int>(g.height * s)), Filter::Bilinear);
  }
  // Inverted so that ink is 255 and paper 0; the corners filled with 0 while rotating then count
  // as paper.
  const Gray ink = invert(binarize(small, otsu_threshold(small)));
  if (std::none_of(ink.px.begin(), ink.px.end(), [](std::uint8_t v) { return v != 0; })) return 0.0;

  auto score = [&](double angle) {
    const auto rows = row_means(rotate_same(ink, angle, 0));
    double s = 0.0;
    for (std::size_t i = 1; i < rows.size(); ++i) s += (rows[i] - rows[i - 1]) * (rows[i] - rows[i - 1]);
    return s;
  };
  double best_angle = 0.0;
  double best_score = -1.0;
  for (int a = -5; a <= 5; ++a) {
    const double s = score(a);
    if (s > best_score) {
      best_score = s;
      best_angle = a;
    }
  }
  const double coarse = best_angle;
  // Starts the score afresh, but k = 0 tries the coarse angle again, so the fine search cannot end
  // below it.
  best_score = -1.0;
  for (int k = -5; k <= 5; ++k) {
    const double a = coarse + k * 0.2;
    // Keeps the fine search within the range; the small tolerance lets an end value of 5.0 through
    // despite rounding in k * 0.2.
    if (a < -5.0 - 1e-9 || a > 5.0 + 1e-9) continue;
    const double s = score(a);
    if (s > best_score) {
      best_score = s;
      best_angle = a;
    }
  }
  return std::round(best_angle * 100.0) / 100.0;
}

// Averages blocks of `factor` x `factor` pixels. Sizes are rounded up, so the last column and row
// may stand for smaller blocks: a width of 10 with factor 4 gives 3 columns of 4, 4 and 2 pixels.
// A factor of 1 or less returns a copy.
Gray shrink(const Gray& g, int factor) {
  if (factor <= 1 || g.width <= 0 || g.height <= 0) return g;
  const int ow = (g.width + factor - 1) / factor;
  const int oh = (g.height + factor - 1) / factor;
  Gray out(ow, oh);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(ow));
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(ow));
  for (int oy = 0; oy < oh; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    // Counted per block so that cut-off blocks at the edges are divided by their real size and do
    // not come out too dark.
    std::fill(counts.begin(), counts.end(), 0u);
    const int y_end = std::min(g.height, (oy + 1) * factor);
    for (int y = oy * factor; y < y_end; ++y) {
      const std::uint8_t* row = &g.px[static_cast<std::size_t>(y) * g.width];
      for (int x = 0; x < g.width; ++x) {
        sums[static_cast<std::size_t>(x / factor)] += row[x];
        ++counts[static_cast<std::size_t>(x / factor)];
      }
    }
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(oy) * ow];
    for (int ox = 0; ox < ow; ++ox) {
      dst[ox] = static_cast<std::uint8_t>((sums[static_cast<std::size_t>(ox)] + counts[static_cast<std::size_t>(ox)] / 2) /
                                          counts[static_cast<std::size_t>(ox)]);
    }
  }
  return out;
}

// Turns counter-clockwise by moving pixels without resampling. Negative angles count clockwise
// (-90 equals 270), and an angle between quarters is cut towards zero to a whole quarter.
Gray turn(const Gray& g, int degrees) {
  const int quarter = ((degrees / 90) % 4 + 4) % 4;
  if (quarter == 0 || g.width <= 0 || g.height <= 0) return g;
  const int w = g.width, h = g.height;
  if (quarter == 2) {
    Gray out(w, h);
    const std::size_t n = g.px.size();
    // Half a turn is the pixel array read backwards.
    for (std::size_t i = 0; i < n; ++i) out.px[n - 1 - i] = g.px[i];
    return out;
  }
  Gray out(h, w);
  // Counter-clockwise quarter: the right column becomes the top row; clockwise: the left column
  // becomes the top row read bottom to top. Walk the source in row order, writing columns.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = &g.px[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      const int ox = quarter == 1 ? y : h - 1 - y;
      const int oy = quarter == 1 ? w - 1 - x : x;
      out.px[static_cast<std::size_t>(oy) * h + ox] = row[x];
    }
  }
  return out;
}

// Maps a point on the canvas of `rotate_expand` back to the page before the rotation. It holds
// only for the same w, h and angle as given to that call, since it takes its matrix from the same
// function.
PointMap rotation_back_map(int w, int h, double degrees) {
  int ow = 0, oh = 0;
  const Affine m = rotation_matrix(w, h, degrees, true, ow, oh);
  return PointMap{m.a, m.b, m.c, m.d, m.e, m.f};
}

// Measures the tilt of the text lines within +-`range` degrees for lines running across and for
// lines running up or down, and decides which of the two the page has. It projects ink points into
// row bins instead of rotating the image, so each tried angle costs one pass over the points.
LineAngle measure_line_angle(const Gray& g, double range) {
  LineAngle result;
  if (g.width <= 0 || g.height <= 0) return result;
  const int longest = std::max(g.width, g.height);
  // Smallest whole factor that brings the longest side to 1000 pixels or less: 3508 gives 4 and a
  // side of 877.
  const int factor = std::max(1, (longest + 999) / 1000);
  const Gray small = shrink(g, factor);

  // Ink: the dark class of the Otsu split, provided the two classes really differ (a blank sheet
  // with paper grain or scanner noise has no ink).
  const int t = otsu_threshold(small);
  std::array<std::int64_t, 256> hist{};
  for (auto v : small.px) ++hist[v];
  double dark_n = 0, dark_sum = 0, light_n = 0, light_sum = 0;
  for (int i = 0; i < 256; ++i) {
    if (i <= t) {
      dark_n += static_cast<double>(hist[i]);
      dark_sum += static_cast<double>(i) * static_cast<double>(hist[i]);
    } else {
      light_n += static_cast<double>(hist[i]);
      light_sum += static_cast<double>(i) * static_cast<double>(hist[i]);
    }
  }
  // The paper's tone: the median grey (ink covers far less than half of a page).
  {
    // Set before the contrast check below, so a blank page still reports its paper tone.
    const auto half = static_cast<std::int64_t>(small.px.size() / 2);
    std::int64_t seen_px = 0;
    for (int i = 0; i < 256; ++i) {
      seen_px += hist[i];
      if (seen_px > half) {
        result.paper = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  // Without two classes at least 40 grey levels apart there is no ink to measure; the angle fields
  // keep their defaults.
  if (dark_n == 0 || light_n == 0 || light_sum / light_n - dark_sum / dark_n < 40.0) return result;

  // Ink points relative to the centre; a very dark picture is thinned to a bounded number.
  const auto total_ink = static_cast<std::size_t>(dark_n);
  constexpr std::size_t kMaxPoints = 150000;
  // Keeps every n-th ink pixel: 400000 ink pixels give 3 and about 133000 points.
  const std::size_t every = std::max<std::size_t>(1, (total_ink + kMaxPoints - 1) / kMaxPoints);
  std::vector<float> xs, ys;
  xs.reserve(std::min(total_ink, kMaxPoints) + 1);
  ys.reserve(std::min(total_ink, kMaxPoints) + 1);
  const double cx = small.width / 2.0, cy = small.height / 2.0;
  std::size_t seen = 0;
  for (int y = 0; y < small.height; ++y) {
    const std::uint8_t* row = &small.px[static_cast<std::size_t>(y) * small.width];
    for (int x = 0; x < small.width; ++x) {
      if (row[x] > t) continue;
      if (seen++ % every != 0) continue;
      xs.push_back(static_cast<float>(x + 0.5 - cx));
      ys.push_back(static_cast<float>(y + 0.5 - cy));
    }
  }
  result.has_ink = true;

  // Half the diagonal is the farthest a point can land from the centre row at any angle; with this
  // offset the bin index can be neither negative nor past the end.
  const double reach = std::hypot(small.width, small.height) / 2.0 + 2.0;
  std::vector<std::int32_t> bins(static_cast<std::size_t>(2.0 * reach) + 2);
  // Rows of the page rotated counter-clockwise by `angle`: a point (x, y) lands on row y cos - x sin.
  auto score = [&](double angle) {
    const auto rad = angle * kPi / 180.0;
    const auto s = static_cast<float>(std::sin(rad));
    const auto c = static_cast<float>(std::cos(rad));
    const auto offset = static_cast<float>(reach);
    std::fill(bins.begin(), bins.end(), 0);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      ++bins[static_cast<std::size_t>(ys[i] * c - xs[i] * s + offset)];
    }
    double sum = 0.0;
    for (std::size_t i = 1; i < bins.size(); ++i) {
      const double d = bins[i] - bins[i - 1];
      sum += d * d;
    }
    return sum;
  };

  const int whole = static_cast<int>(std::floor(range));
  double best_across = -1, best_down = -1;
  int across_at = 0, down_at = 0;
  for (int a = -whole; a <= whole; ++a) {
    const double sa = score(a);
    if (sa > best_across) {
      best_across = sa;
      across_at = a;
    }
    // At 90 degrees more, the bins run along the columns of the page, so this scores lines that go
    // up or down.
    const double sd = score(a + 90.0);
    if (sd > best_down) {
      best_down = sd;
      down_at = a;
    }
  }
  // Across 700 against down 1000 gives 0.7, below 0.8, so the page is sideways. With no score for
  // the down direction the ratio is made huge and the page counts as upright.
  result.across_ratio = best_down > 0 ? best_across / best_down : 1e9;
  result.sideways = result.across_ratio < kSidewaysRatio;
  // Searches +-1 degree around the coarse angle in steps of 0.1. `base` is added only for scoring,
  // so the result is the tilt relative to the quarter turn.
  auto refine = [&](int coarse, double base) {
    double best = -1, best_angle = coarse;
    for (int k = -10; k <= 10; ++k) {
      const double a = coarse + k * 0.1;
      if (a < -range - 1e-9 || a > range + 1e-9) continue;
      const double s = score(base + a);
      if (s > best) {
        best = s;
        best_angle = a;
      }
    }
    return std::round(best_angle * 100.0) / 100.0;
  };
  // Both tilts are refined and reported whatever the verdict; `skew` is the one that fits it.
  result.across_skew = refine(across_at, 0.0);
  result.down_skew = refine(down_at, 90.0);
  result.skew = result.sideways ? result.down_skew : result.across_skew;
  return result;
}

// Typical height in pixels of a band of text rows. The lines should be level, since tilted ones
// run into each other in the row profile. nullopt when the profile is too flat or has no band.
std::optional<int> measure_line_height(const Gray& g) {
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  const Gray ink = invert(adaptive_binarize(median3(g)));
  const auto rows = row_means(ink);
  const auto [mn, mx] = std::minmax_element(rows.begin(), rows.end());
  const double lo = *mn, hi = *mx;
  // Ink is 255 here, so a spread of 10 means that the fullest row has only about 4 % more ink than
  // the emptiest.
  if (hi - lo < 10.0) return std::nullopt;
  const double threshold = lo + 0.25 * (hi - lo);
  std::vector<int> runs;
  int run = 0;
  for (double r : rows) {
    if (r > threshold) {
      ++run;
    } else {
      // Runs of one or two rows are taken for specks or thin rules, not text.
      if (run >= 3) runs.push_back(run);
      run = 0;
    }
  }
  // A band reaching the bottom edge has no gap after it to close it.
  if (run >= 3) runs.push_back(run);
  if (runs.empty()) return std::nullopt;
  std::sort(runs.begin(), runs.end());
  // The median resists single large bands such as a picture: 18, 20, 22 and 60 give 22, the upper
  // of the middle two.
  return runs[runs.size() / 2];
}

// Only pages with a short side under 1500 pixels are doubled, and only if four times the pixels
// stay within the image limit. The product is taken in 64 bits so large sizes cannot overflow.
bool first_pass_upscales(int width, int height) {
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  return std::min(width, height) < 1500 && pixels * 4 <= intake::MAX_IMAGE_PIXELS;
}

Gray first_pass_image(const intake::Image& image) {
  // Grey before the enlargement: both are linear, and the enlarged copy then needs one byte per
  // pixel instead of three.
  return first_pass_image(to_grey(image));
}

// Specks are removed before sharpening, which would otherwise strengthen them.
Gray first_pass_image(const Gray& grey) {
  Gray g = first_pass_upscales(grey.width, grey.height)
               ? autocontrast(resize(grey, grey.width * 2, grey.height * 2, Filter::Lanczos), 2.0)
               : autocontrast(grey, 2.0);
  g = median3(g);
  return sharpen(g);
}

// Builds the images for a second reading. The order matters: the line height can only be measured
// on a levelled page, and the scale follows from that height.
SecondPass second_pass_images(const intake::Image& image) {
  SecondPass r;
  Gray g = autocontrast(to_grey(image), 1.0);
  r.skew = measure_skew(g);
  // Smaller tilts are left alone, sparing the page the softening of a resampling. White fill makes
  // the uncovered corners look like paper.
  if (std::fabs(r.skew) >= 0.3) {
    g = rotate_expand(g, r.skew, Filter::Bicubic, 255);
    r.rotated = true;
  }
  // Taken before the rescaling, so these sizes and `line_height` are in pixels of the levelled
  // page, not of the returned images.
  r.levelled_width = g.width;
  r.levelled_height = g.height;
  r.line_height = measure_line_height(g);
  if (r.line_height) {
    // Aims at bands 20 pixels high: 40 gives 0.5, 10 gives 2, and 5 would give 4 but is held at 3.
    const double scale = std::clamp(20.0 / *r.line_height, 0.25, 3.0);
    const int nw = std::max(1, static_cast<int>(g.width * scale));
    const int nh = std::max(1, static_cast<int>(g.height * scale));
    // Changes of up to 15 % are not worth a resampling (18 pixels would give 1.11). A result above
    // the image limit is skipped too, and the page is then read at its own size.
    if (std::fabs(scale - 1.0) > 0.15 && static_cast<std::int64_t>(nw) * nh <= intake::MAX_IMAGE_PIXELS) {
      g = resize(g, nw, nh, Filter::Lanczos);
      r.rescaled = true;
    }
  }
  g = median3(g);
  // Both versions come from the same filtered image and so have the same size: one global
  // threshold, and one that follows the local background.
  r.otsu = binarize(g, otsu_threshold(g));
  r.adaptive = adaptive_binarize(g);
  return r;
}

}  // namespace ordvena::processing::preprocess
