/*
 * Draws test pages with Pango and Cairo, degrades them, writes them out as PNG, PDF or multi-page
 * TIFF, and scores recognised text against what was drawn. The pages travel as intake::Image:
 * render_text produces one, add_noise changes it in place, and the writers take it as a picture, a
 * PDF scan layer or a TIFF frame. break_tiff_frame edits a finished TIFF, so it comes after
 * write_multipage_tiff. character_error_rate stands apart and compares two UTF-8 strings.
 */
#include "test_docs.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

// Fontconfig keeps its caches until process exit by design; those are not leaks of this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ordvena::test {
namespace {

// Sizes are in the user units of the context, so the same function serves pixels for an image and
// points for a PDF page. The height is not limited: text that wraps past the bottom edge falls
// outside the page.
void draw_text(cairo_t* cr, const std::string& text, double x, double y, double width, double size) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string("DejaVu Sans");
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

// Copies an image into a new Cairo surface that the caller must destroy. With fewer than three
// bands the first one is repeated for red, green and blue, so a grey value of 200 (0xC8) becomes
// 0xC8C8C8.
cairo_surface_t* surface_from(const intake::Image& img) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < img.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * static_cast<std::size_t>(img.bands);
      std::uint32_t r = img.pixels[i], g = r, b = r;
      if (img.bands >= 3) {
        g = img.pixels[i + 1];
        b = img.pixels[i + 2];
      }
      row[x] = (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Decodes UTF-8 into code points so that an umlaut counts as one character: "ü" is C3 BC, the lead
// byte leaves 3, and (3 << 6) | 0x3C gives 0xFC. The input is expected to be valid UTF-8.
std::u32string to_u32(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    int len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// A run of blanks is held back until the next other character arrives, which drops blanks at both
// ends: "  a   b " becomes "a b".
std::u32string collapse(const std::u32string& s) {
  std::u32string out;
  bool blank = false;
  for (char32_t c : s) {
    if (c == U' ' || c == U'\n' || c == U'\t' || c == U'\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(U' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

intake::Image render_text(const std::string& text, int width, int height, double font_px, int margin) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  draw_text(cr, text, margin, margin, width - 2.0 * margin, font_px);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  intake::Image img;
  img.width = width;
  img.height = height;
  img.bands = 1;
  img.pixels.resize(static_cast<std::size_t>(width) * height);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      img.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114) / 1000);
    }
  }
  cairo_surface_destroy(s);
  return img;
}

// Darkens a sample by 25 with a floor at 0, so white paper becomes 230 and black stays 0, then
// draws one random number for it. With a fraction of 0.02, draws below 0.01 turn black and those
// from there up to 0.02 turn white.
void add_noise(intake::Image& img, double fraction, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (auto& v : img.pixels) {
    v = static_cast<std::uint8_t>(std::max(0, static_cast<int>(v) - 25));  // grey paper
    const double r = u(rng);
    if (r < fraction / 2) v = 0;
    else if (r < fraction) v = 255;
  }
}

void save_png(const intake::Image& img, const std::filesystem::path& path) {
  intake::init_image_library();
  auto v = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(), img.width,
                                         img.height, img.bands, VIPS_FORMAT_UCHAR);
  v.pngsave(path.c_str());
}

void write_pdf(const std::filesystem::path& path, const std::vector<PdfPage>& pages) {
  if (pages.empty()) throw std::invalid_argument("no pages");
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width_pt, pages[0].height_pt);
  cairo_t* cr = cairo_create(surface);
  for (const auto& p : pages) {
    cairo_pdf_surface_set_size(surface, p.width_pt, p.height_pt);
    if (p.scan) {
      cairo_surface_t* img = surface_from(*p.scan);
      cairo_save(cr);
      // Maps image pixels to points: a scan 1190 pixels wide on a 595 point page is scaled by 0.5.
      // The restore below keeps this scale away from the text.
      cairo_scale(cr, p.width_pt / p.scan->width, p.height_pt / p.scan->height);
      cairo_set_source_surface(cr, img, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(img);
    }
    if (!p.text.empty()) {
      if (p.invisible_text) cairo_set_source_rgb(cr, 1, 1, 1);
      else cairo_set_source_rgb(cr, 0, 0, 0);
      draw_text(cr, p.text, 36, 36, p.width_pt - 72, p.font_pt);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo pdf failed");
  cairo_surface_destroy(surface);
}

void write_multipage_tiff(const std::filesystem::path& path, const std::vector<intake::Image>& frames) {
  intake::init_image_library();
  std::vector<vips::VImage> parts;
  for (const auto& f : frames) {
    parts.push_back(vips::VImage::new_from_memory(const_cast<std::uint8_t*>(f.pixels.data()), f.pixels.size(), f.width,
                                                  f.height, f.bands, VIPS_FORMAT_UCHAR)
                        .copy());
  }
  // One column makes a single tall strip; page-height then tells the TIFF writer where to cut it.
  // Three frames 800 high give a strip of 2400 rows and three pages.
  vips::VImage joined = vips::VImage::arrayjoin(parts, vips::VImage::option()->set("across", 1));
  joined = joined.copy();
  joined.set("page-height", frames[0].height);
  joined.tiffsave(path.c_str());
}

// Walks the chain of image directories to the wanted one and overwrites two bytes in place, so the
// other frames stay as they were. index must be below the number of frames.
void break_tiff_frame(const std::filesystem::path& path, int index) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char head[8];
  f.read(head, 8);
  if (std::memcmp(head, "II*\0", 4) != 0) throw std::runtime_error("expected a little-endian TIFF");
  auto u32 = [](const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) | (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16) | (static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24);
  };
  std::uint32_t ifd = u32(head + 4);
  for (int i = 0; i < index; ++i) {
    f.seekg(ifd);
    char cnt[2];
    f.read(cnt, 2);
    const unsigned n = static_cast<unsigned char>(cnt[0]) | (static_cast<unsigned char>(cnt[1]) << 8);
    // A directory holds a 2-byte entry count, 12 bytes per entry and the 4-byte offset of the next
    // directory. At offset 8 with 10 entries the link is at 8 + 2 + 120 = 130.
    f.seekg(ifd + 2 + n * 12);
    char next[4];
    f.read(next, 4);
    ifd = u32(next);
  }
  f.seekg(ifd);
  char cnt[2];
  f.read(cnt, 2);
  const unsigned n = static_cast<unsigned char>(cnt[0]) | (static_cast<unsigned char>(cnt[1]) << 8);
  for (unsigned e = 0; e < n; ++e) {
    const std::streamoff pos = ifd + 2 + e * 12;
    f.seekg(pos);
    char entry[12];
    f.read(entry, 12);
    const unsigned tag = static_cast<unsigned char>(entry[0]) | (static_cast<unsigned char>(entry[1]) << 8);
    if (tag == 259) {  // Compression
      const char bogus[2] = {static_cast<char>(0x0F), static_cast<char>(0x27)};  // 9999
      f.seekp(pos + 8);
      f.write(bogus, 2);
      return;
    }
  }
  throw std::runtime_error("no compression tag");
}

// Levenshtein distance with two rows: before row i, prev[j] is the cost of turning the first i - 1
// recognised characters into the first j reference ones. "Hallo" against "Hello" gives 1 / 5 =
// 0.2. The rate can exceed 1 when much extra text was recognised, and an empty reference gives 0.
double character_error_rate(const std::string& recognised, const std::string& reference) {
  const std::u32string a = collapse(to_u32(recognised));
  const std::u32string b = collapse(to_u32(reference));
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    // After the swap prev holds the row just finished, which is why the result is read from prev
    // and not from cur.
    std::swap(prev, cur);
  }
  return b.empty() ? 0.0 : static_cast<double>(prev[b.size()]) / static_cast<double>(b.size());
}

}  // namespace ordvena::test
