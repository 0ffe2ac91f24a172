/*
 * Gets at a PDF in two ways: text is pulled in-process through Poppler's C++ interface, while page
 * count, page size and rasterising go through the command-line tools pdfinfo and pdftoppm, whose
 * output is parsed here. Rendering a page for OCR chains these steps: pdfinfo's size entry becomes
 * a capped pixel size, that size also bounds how much pdftoppm output is accepted, and the PNM
 * bytes are then turned into an image. The line parsers hand out views into the tool output, so
 * that buffer must outlive them. Failures on the OCR path are logged and become nullopt, whereas
 * the colour render throws.
 */
#include "processing/pdf_text.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "processing/ocr.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ordvena::processing {
namespace {

auto logger() { return logging::get("ordvena.ocr"); }

void poppler_debug(const std::string& msg, void*) { logging::get("ordvena.ocr")->debug("Poppler: {}", msg); }

// Poppler keeps one error callback for the whole process, so it is installed once even when
// several threads read PDFs.
void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&poppler_debug, nullptr); });
}

// Absolute paths never start with '-', so a file name can never be read as a tool option.
std::string tool_path(const std::filesystem::path& path) { return std::filesystem::absolute(path).string(); }

// Accepts a comma as decimal sign and ignores text after the number. std::stod throws on missing
// or out-of-range numbers, which the catch turns into nullopt.
std::optional<double> parse_number(std::string_view s) {
  std::string t(s);
  for (auto& c : t)
    if (c == ',') c = '.';
  try {
    std::size_t used = 0;
    double v = std::stod(t, &used);
    if (used == 0) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Carriage returns go too, so lines with Windows endings parse the same; newlines stay. The result
// is a view into the caller's buffer.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Blank lines are kept, but a final newline adds no empty entry: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// "Page    3 size: 595.276 x 841.89 pts (A4)" -> the part after "size:" when the number matches.
std::optional<std::string_view> page_entry(std::string_view line, int page_number, std::string_view key) {
  line = trim_ws(line);
  if (!line.starts_with("Page")) return std::nullopt;
  line.remove_prefix(4);
  line = trim_ws(line);
  int n = 0;
  // Reading the whole number before comparing keeps page 1 from matching "Page 12". Lines such as
  // "Pages: 3" also pass the prefix test above, but fail here because "s:" is no number.
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc{} || n != page_number) return std::nullopt;
  line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
  line = trim_ws(line);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  return trim_ws(line);
}

subprocess::Result run_tool(std::vector<std::string> argv, std::chrono::seconds timeout, std::size_t max_out) {
  subprocess::Options opts;
  opts.timeout = timeout;
  opts.max_stdout = max_out;
  return subprocess::run(argv, opts);
}

// The order matters: exit code and signal mean nothing for a process that never started, and a
// timeout is reported as such even if a signal is recorded too.
std::string describe(const subprocess::Result& r) {
  if (!r.started) return r.error;
  if (r.timed_out) return "Zeitueberschreitung";
  if (r.term_signal != 0) return "Signal " + std::to_string(r.term_signal);
  std::string err = std::string(trim_ws(r.err));
  if (err.size() > 300) err.resize(300);
  return "Exit-Code " + std::to_string(r.exit_code) + (err.empty() ? "" : ": " + err);
}

}  // namespace

std::optional<std::vector<std::optional<std::string>>> read_pdf_text_pages(const std::filesystem::path& path,
                                                                           const Clock* clock) {
  route_poppler_messages();
  SystemClock system_clock;
  const Clock& c = clock != nullptr ? *clock : static_cast<const Clock&>(system_clock);
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
    if (!doc || doc->is_locked()) return std::nullopt;
    const int total = doc->pages();
    if (total < 0) return std::nullopt;
    // Entries start as nullopt, so pages the loop never reaches stay distinguishable from pages
    // read without finding text, which hold an empty string.
    std::vector<std::optional<std::string>> pages(static_cast<std::size_t>(total));
    const int to_read = std::min(total, PDF_TEXT_PAGE_CAP);
    if (total > PDF_TEXT_PAGE_CAP) {
      logger()->warn("PDF-Textlayer: nur die ersten {} von {} Seiten gelesen", PDF_TEXT_PAGE_CAP, total);
    }
    const auto start = c.monotonic();
    for (int i = 0; i < to_read; ++i) {
      // Checked only between pages, so one slow page can overrun the budget. Pages read so far are
      // still returned.
      if (c.monotonic() - start >= PDF_TEXT_TIME_BUDGET) {
        logger()->warn("PDF-Textlayer: Zeitbudget ({}s) erschoepft nach {} von {} Seiten",
                       PDF_TEXT_TIME_BUDGET.count(), i, to_read);
        break;
      }
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) {
        // A page that cannot be opened counts as read and empty, and the index still matches the
        // page number.
        pages[static_cast<std::size_t>(i)] = std::string();
        continue;
      }
      // An empty rectangle means the whole page. The byte array is not null-terminated, hence the
      // explicit size below.
      poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      pages[static_cast<std::size_t>(i)] = trim_text(std::string_view(utf8.data(), utf8.size()));
    }
    return pages;
  } catch (const std::exception& e) {
    logger()->warn("PDF-Textlayer nicht lesbar: {}", e.what());
    return std::nullopt;
  }
}

std::optional<int> parse_pdfinfo_page_count(std::string_view out) {
  for (auto line : lines_of(out)) {
    line = trim_ws(line);
    if (!line.starts_with("Pages:")) continue;
    auto rest = trim_ws(line.substr(6));
    int n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A "Pages:" line without a usable number is skipped and the search goes on.
    if (ec == std::errc{} && n >= 0) return n;
  }
  return std::nullopt;
}

std::optional<PageSizePt> parse_pdfinfo_page_size(std::string_view out, int page_number) {
  std::optional<PageSizePt> size;
  // Held apart from the size because the two entries are separate lines; it is applied after the
  // loop, so their order does not matter.
  int rotation = 0;
  for (auto line : lines_of(out)) {
    if (auto rot = page_entry(line, page_number, "rot:")) {
      int r = 0;
      auto [p, ec] = std::from_chars(rot->data(), rot->data() + rot->size(), r);
      // Brings any angle into 0..359: -90 gives 270 and 450 gives 90.
      if (ec == std::errc{}) rotation = ((r % 360) + 360) % 360;
      continue;
    }
    auto entry = page_entry(line, page_number, "size:");
    if (!entry) continue;
    // "<w> x <h> pts ..."
    auto x = entry->find(" x ");
    // A malformed size entry fails the whole call, while an unreadable rotation merely leaves the
    // previous value.
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parse_number(trim_ws(entry->substr(0, x)));
    auto rest = entry->substr(x + 3);
    // For "595.276 x 841.89 pts (A4)" the height is cut at the blank before "pts", giving 841.89.
    auto h = parse_number(trim_ws(rest.substr(0, rest.find(' '))));
    if (!w || !h) return std::nullopt;
    size = PageSizePt{*w, *h, 0};
  }
  if (size) size->rotation = rotation;
  return size;
}

std::optional<int> pdf_page_count(const std::filesystem::path& path) {
  auto r = run_tool({"pdfinfo", tool_path(path)}, POPPLER_TIMEOUT, 1 << 20);
  if (!r.ok()) {
    logger()->warn("pdfinfo fehlgeschlagen fuer {}: {}", path.string(), describe(r));
    return std::nullopt;
  }
  return parse_pdfinfo_page_count(r.out);
}

std::optional<PageSizePt> pdf_page_size(const std::filesystem::path& path, int page_number) {
  const std::string n = std::to_string(page_number);
  // Setting first and last page to the same number makes pdfinfo print the per-page "Page N size:"
  // lines the parser looks for.
  auto r = run_tool({"pdfinfo", "-f", n, "-l", n, tool_path(path)}, POPPLER_TIMEOUT, 1 << 20);
  if (!r.ok()) {
    logger()->error("pdfinfo fehlgeschlagen fuer Seite {} von {}: {}", page_number, path.string(), describe(r));
    return std::nullopt;
  }
  return parse_pdfinfo_page_size(r.out, page_number);
}

// Points are 1/72 inch, so an A4 page of 595.276 x 841.89 becomes 2480 x 3507 pixels when that is
// within the limit.
std::pair<int, int> ocr_render_size(double width_pt, double height_pt) {
  long double w = static_cast<long double>(width_pt) * OCR_DPI / 72.0L;
  long double h = static_cast<long double>(height_pt) * OCR_DPI / 72.0L;
  const long double product = w * h;
  const auto limit = static_cast<long double>(intake::MAX_IMAGE_PIXELS);
  if (product > limit) {
    // Area grows with the square of the scale, hence the root: at four times the limit, both sides
    // are halved.
    const long double f = std::sqrt(limit / product);
    w *= f;
    h *= f;
  }
  // A tiny tolerance keeps an exact result such as 8000 from rounding down to 7999.
  auto side = [](long double v) { return std::max(1, static_cast<int>(std::floor(v + 1e-6L))); };
  int iw = side(w), ih = side(h);
  // The tolerance must never push the product over the limit.
  while (static_cast<std::int64_t>(iw) * ih > intake::MAX_IMAGE_PIXELS) {
    // Shortening the longer side distorts the proportions least, and no side drops below 1.
    if (iw >= ih && iw > 1) --iw;
    else if (ih > 1) --ih;
    else break;
  }
  return {iw, ih};
}

std::optional<intake::Image> parse_pnm(std::string_view data) {
  if (data.size() < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) return std::nullopt;
  const int bands = data[1] == '5' ? 1 : 3;
  std::size_t pos = 2;
  // Width, height and maximum sample value, in header order.
  long long values[3] = {0, 0, 0};
  for (long long& v : values) {
    // Blanks and comments between header fields.
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (data[pos] == ' ' || data[pos] == '\n' || data[pos] == '\r' || data[pos] == '\t') {
        ++pos;
      } else {
        break;
      }
    }
    // from_chars does not skip leading blanks, which is why the loop above must. Numbers too large
    // for the type are rejected as well.
    auto [ptr, ec] = std::from_chars(data.data() + pos, data.data() + data.size(), v);
    if (ec != std::errc{} || v <= 0) return std::nullopt;
    pos = static_cast<std::size_t>(ptr - data.data());
  }
  // A maximum of 255 guarantees one byte per sample, which the size calculation below relies on.
  if (pos >= data.size() || values[2] != 255) return std::nullopt;
  // Only one byte may be skipped, since the first pixel can have the same value as a blank.
  ++pos;  // the single blank after maxval
  const long long w = values[0], h = values[1];
  if (w * h > intake::MAX_IMAGE_PIXELS) return std::nullopt;
  const auto need = static_cast<std::size_t>(w * h * bands);
  // The subtraction cannot wrap, because pos is at most the data size here. Surplus bytes after
  // the pixels are ignored.
  if (data.size() - pos < need) return std::nullopt;
  intake::Image img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.bands = bands;
  img.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + need));
  return img;
}

std::optional<intake::Image> render_pdf_page_for_ocr(const std::filesystem::path& path, int page_number) {
  try {
    auto size = pdf_page_size(path, page_number);
    // Written as negated comparisons so that NaN, which std::stod can return, is refused too.
    if (!size || !(size->width > 0.0) || !(size->height > 0.0)) {
      logger()->error("Seitengroesse von Seite {} nicht ermittelbar: {}", page_number, path.string());
      return std::nullopt;
    }
    // pdfinfo gives the unrotated box, and pdftoppm's scale-to sizes refer to that same box: a
    // rotated page still comes out upright and undistorted.
    const auto [w, h] = ocr_render_size(size->width, size->height);
    const std::string n = std::to_string(page_number);
    // Grey output takes one byte per pixel, so 2480 x 3507 needs 8,697,360 bytes; the extra 4096
    // passed below leave room for the header.
    const std::size_t expected = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Without an output name pdftoppm writes the image to standard output, where it is captured.
    auto r = run_tool({"pdftoppm", "-f", n, "-l", n, "-r", std::to_string(OCR_DPI), "-scale-to-x", std::to_string(w),
                       "-scale-to-y", std::to_string(h), "-gray", tool_path(path)},
                      POPPLER_TIMEOUT, expected + 4096);
    // Truncated output is refused even after a successful exit, since pixels may be missing.
    if (!r.ok() || r.out_truncated) {
      logger()->error("Seite {} konnte nicht gerendert werden: {}", page_number, describe(r));
      return std::nullopt;
    }
    auto img = parse_pnm(r.out);
    if (!img) {
      logger()->error("Seite {} konnte nicht gerendert werden: ungueltige Ausgabe von pdftoppm", page_number);
      return std::nullopt;
    }
    return img;
  } catch (const std::exception& e) {
    logger()->error("Seite {} konnte nicht gerendert werden: {}", page_number, e.what());
    return std::nullopt;
  }
}

intake::Image render_pdf_first_page_colour(const std::filesystem::path& path, int max_side) {
  // The longer side equals max_side, so a square at three bytes per pixel is the upper bound for
  // any page shape.
  const std::size_t expected = static_cast<std::size_t>(max_side) * static_cast<std::size_t>(max_side) * 3;
  auto r = run_tool({"pdftoppm", "-f", "1", "-l", "1", "-scale-to", std::to_string(max_side), tool_path(path)},
                    THUMBNAIL_RENDER_TIMEOUT, expected + 4096);
  if (!r.ok() || r.out_truncated) throw std::runtime_error("pdftoppm: " + describe(r));
  auto img = parse_pnm(r.out);
  if (!img) throw std::runtime_error("PDF ohne darstellbare erste Seite");
  return std::move(*img);
}

}  // namespace ordvena::processing
