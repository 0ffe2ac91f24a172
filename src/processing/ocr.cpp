#include "processing/ocr.hpp"

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "intake/file_types.hpp"
#include "processing/ocr_preprocess.hpp"
#include "processing/pdf_text.hpp"

#include <tesseract/baseapi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <mutex>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unordered_map>
#include <vector>

namespace ordvena::processing {
namespace {

using preprocess::char_count;
using preprocess::Gray;

auto logger() { return logging::get("ordvena.ocr"); }

constexpr std::size_t kWeakChars = 40;
constexpr double kWeakConfidence = 0.6;
constexpr int kQualityMinConfidence = 50;
// Straightening before the first pass: skews are searched within +-15 degrees and corrected from
// 0.3 degrees on.
constexpr double kSkewRange = 15.0;
constexpr double kDeskewMinimum = 0.3;
// Tesseract's orientation confidence from which its answer counts as clear: a sideways page is
// then turned as it says before the first reading.
constexpr double kOrientationClear = 5.0;
// The orientation detection looks at a copy whose longest side is at most this long (an A4 page
// up to 300 dpi as it is: on a smaller copy of a 200-dpi page its answers lose their confidence).
constexpr int kOrientationSide = 3600;

// Tesseract engines are expensive to start (the language models take tens of megabytes) and may be
// used by one thread at a time. Idle engines are kept in a process-wide pool, one list per language
// set, and lent to whichever worker thread recognises next; a second engine is only started while
// another recognition runs at the same time.
class EnginePool {
public:
  class Lease {
  public:
    Lease(EnginePool& pool, std::string key, std::unique_ptr<tesseract::TessBaseAPI> api)
        : pool_(pool), key_(std::move(key)), api_(std::move(api)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      api_->Clear();
      pool_.give_back(key_, std::move(api_));
    }
    tesseract::TessBaseAPI& operator*() const { return *api_; }

  private:
    EnginePool& pool_;
    std::string key_;
    std::unique_ptr<tesseract::TessBaseAPI> api_;
  };

  Lease take(const std::string& languages) {
    {
      std::lock_guard lock(mutex_);
      auto& list = idle_[languages];
      if (!list.empty()) {
        auto api = std::move(list.back());
        list.pop_back();
        return Lease(*this, languages, std::move(api));
      }
    }
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
      throw std::runtime_error("Tesseract konnte nicht gestartet werden (Sprachen: " + languages + ")");
    }
    api->SetVariable("debug_file", "/dev/null");
    return Lease(*this, languages, std::move(api));
  }

private:
  void give_back(const std::string& key, std::unique_ptr<tesseract::TessBaseAPI> api) {
    std::lock_guard lock(mutex_);
    idle_[key].push_back(std::move(api));
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<tesseract::TessBaseAPI>>> idle_;
};

EnginePool& engines() {
  static EnginePool* pool = new EnginePool();  // kept to the end: threads may still hold leases at exit
  return *pool;
}

struct TessText {
  std::unique_ptr<char[]> text;
  explicit TessText(char* t) : text(t) {}
  [[nodiscard]] std::string_view view() const { return text ? std::string_view(text.get()) : std::string_view(); }
};

// Runs one recognition on a grey image; returns the TSV (PSM_AUTO) or plain text (other modes).
std::string recognise(const Gray& g, const std::string& languages, tesseract::PageSegMode mode, bool tsv) {
  if (g.width <= 0 || g.height <= 0) return {};
  auto lease = engines().take(languages);
  auto& api = *lease;
  api.SetPageSegMode(mode);
  api.SetImage(g.px.data(), g.width, g.height, 1, g.width);
  if (api.Recognize(nullptr) != 0) throw std::runtime_error("Tesseract-Erkennung fehlgeschlagen");
  TessText out(tsv ? api.GetTSVText(0) : api.GetUTF8Text());
  return std::string(out.view());
}

// Tesseract's orientation and script detection on a reduced copy of the page.
struct Orientation {
  int turn = 0;             // counter-clockwise turn that sets the page upright: 0, 90, 180 or 270
  double confidence = 0.0;  // Tesseract's orientation confidence
};

// Without the orientation data (or on any error) the page is read as it lies.
std::optional<Orientation> detect_orientation(const Gray& g) try {
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  const int longest = std::max(g.width, g.height);
  const int factor = std::max(1, (longest + kOrientationSide - 1) / kOrientationSide);
  const Gray small = preprocess::shrink(g, factor);
  auto lease = engines().take("osd");
  auto& api = *lease;
  api.SetPageSegMode(tesseract::PSM_OSD_ONLY);
  api.SetImage(small.px.data(), small.width, small.height, 1, small.width);
  int degrees = 0;
  float confidence = 0.0F;
  const char* script = nullptr;
  float script_confidence = 0.0F;
  if (!api.DetectOrientationScript(&degrees, &confidence, &script, &script_confidence)) return std::nullopt;
  logger()->debug("Lageerkennung: {} Grad, Konfidenz {:.1f}", degrees, confidence);
  // Tesseract reports how far the page is turned clockwise; turning it back is counter-clockwise.
  return Orientation{((degrees % 360) + 360) % 360, static_cast<double>(confidence)};
} catch (const std::exception& e) {
  logger()->warn("Lageerkennung der Seite fehlgeschlagen: {}", e.what());
  return std::nullopt;
}

int confidence_of(std::string_view s) {
  s = str::trim_view(s);
  if (s.empty()) return -1;
  try {
    std::size_t used = 0;
    const double v = std::stod(std::string(s), &used);
    if (used == 0 || !std::isfinite(v)) return -1;
    return static_cast<int>(v);  // cut to a whole number
  } catch (...) {
    return -1;
  }
}

struct TsvRow {
  int block = 0, par = 0, line = 0;
  int left = 0, top = 0, width = 0, height = 0;
  int conf = -1;
  std::string text;  // trimmed
};

std::vector<TsvRow> parse_tsv(std::string_view tsv) {
  std::vector<TsvRow> rows;
  while (!tsv.empty()) {
    auto nl = tsv.find('\n');
    std::string_view line = tsv.substr(0, nl);
    tsv.remove_prefix(nl == std::string_view::npos ? tsv.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> cols;
    std::size_t start = 0;
    while (cols.size() < 11) {
      auto tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      cols.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (cols.size() < 11) continue;
    cols.push_back(line.substr(start));  // text (may hold anything but tabs)
    auto num = [](std::string_view s, int& out) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return ec == std::errc{};
    };
    TsvRow r;
    int level = 0;
    if (!num(cols[0], level)) continue;  // header line
    if (!num(cols[2], r.block) || !num(cols[3], r.par) || !num(cols[4], r.line) || !num(cols[6], r.left) ||
        !num(cols[7], r.top) || !num(cols[8], r.width) || !num(cols[9], r.height)) {
      continue;
    }
    r.conf = confidence_of(cols[10]);
    r.text = trim_text(cols[11]);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Where the recognised image came from: the page as it was handed in (`width` wide) turned and
// levelled; `back` maps a point of the recognised image onto that page.
struct Frame {
  int width = 0;
  std::function<std::pair<double, double>(double, double)> back = [](double x, double y) {
    return std::pair{x, y};
  };
};

PassResult pass_from_rows(std::vector<TsvRow> rows, const Frame& frame, double exclude_left);

PassResult run_pass(const Gray& g, const std::string& languages, double exclude_left, const Frame& frame) {
  return pass_from_rows(parse_tsv(recognise(g, languages, tesseract::PSM_AUTO, true)), frame, exclude_left);
}

bool is_unicode_space(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
    len = 1;
    return true;
  }
  // U+0085, U+00A0 (C2 85 / C2 A0); U+2000..U+200A, U+2028, U+2029, U+202F, U+205F (E2 80/81 ..);
  // U+3000 (E3 80 80); U+1680 (E1 9A 80).
  auto at = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
    len = 3;
    return true;
  }
  if ((c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) || (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80)) {
    len = 3;
    return true;
  }
  return false;
}

}  // namespace

std::string trim_text(std::string_view s) {
  std::size_t len = 0;
  std::size_t b = 0;
  while (b < s.size() && is_unicode_space(s, b, len)) b += len;
  s.remove_prefix(b);
  // From the end: step back over UTF-8 sequences.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    if (is_unicode_space(s, start, len) && start + len == s.size()) {
      s.remove_suffix(len);
    } else {
      break;
    }
  }
  return std::string(s);
}

bool PassResult::weak() const { return char_count(text) < kWeakChars || confidence < kWeakConfidence; }

PassResult pass_from_tsv(std::string_view tsv, int image_width, double exclude_left) {
  Frame frame;
  frame.width = image_width;
  return pass_from_rows(parse_tsv(tsv), frame, exclude_left);
}

namespace {

PassResult pass_from_rows(std::vector<TsvRow> rows, const Frame& frame, double exclude_left) {
  if (exclude_left > 0.0) {
    // The box of each line (its non-empty words) is mapped back onto the page as it was handed
    // in; a line is in the margin when its right-most point there lies left of the edge.
    using Key = std::tuple<int, int, int>;
    struct Box {
      int left, top, right, bottom;
    };
    std::map<Key, Box> boxes;
    for (const auto& r : rows) {
      if (r.text.empty()) continue;
      const Box b{r.left, r.top, r.left + r.width, r.top + r.height};
      auto [it, fresh] = boxes.emplace(Key{r.block, r.par, r.line}, b);
      if (!fresh) {
        it->second.left = std::min(it->second.left, b.left);
        it->second.top = std::min(it->second.top, b.top);
        it->second.right = std::max(it->second.right, b.right);
        it->second.bottom = std::max(it->second.bottom, b.bottom);
      }
    }
    std::map<Key, double> right_edge;
    for (const auto& [key, b] : boxes) {
      double edge = -1e300;
      for (auto [x, y] : {std::pair{b.left, b.top}, {b.right, b.top}, {b.left, b.bottom}, {b.right, b.bottom}}) {
        edge = std::max(edge, frame.back(x, y).first);
      }
      right_edge.emplace(key, std::round(edge * 1000.0) / 1000.0);  // the turn maps whole pixels to whole pixels
    }
    const auto limit = static_cast<int>(std::floor(frame.width * exclude_left));
    std::erase_if(rows, [&](const TsvRow& r) {
      auto it = right_edge.find(Key{r.block, r.par, r.line});
      return it != right_edge.end() && it->second < limit;
    });
  }
  std::erase_if(rows, [](const TsvRow& r) { return r.text.empty() || r.conf <= 0; });

  PassResult result;
  std::string text;
  const TsvRow* prev = nullptr;
  double conf_sum = 0.0;
  double quality = 0.0;
  for (const auto& r : rows) {
    if (prev != nullptr) {
      if (r.block != prev->block || r.par != prev->par) text += "\n\n";
      else if (r.line != prev->line) text += "\n";
      else text += " ";
    }
    text += r.text;
    conf_sum += r.conf;
    if (r.conf >= kQualityMinConfidence) quality += static_cast<double>(char_count(r.text)) * r.conf;
    prev = &r;
  }
  result.text = trim_text(text);
  result.confidence = rows.empty() ? 0.0 : conf_sum / static_cast<double>(rows.size()) / 100.0;
  result.quality = quality / 100.0;
  return result;
}

}  // namespace

std::optional<OcrResult> merge_pages(std::vector<PageText> pages, int page_count) {
  if (pages.empty()) return std::nullopt;
  OcrResult r;
  double weighted = 0.0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) r.full_text += "\n\n";
    r.full_text += pages[i].text;
    const std::size_t n = char_count(pages[i].text);
    weighted += pages[i].confidence * static_cast<double>(n);
    chars += n;
  }
  r.average_confidence = chars > 0 ? weighted / static_cast<double>(chars) : 0.0;
  r.pages = std::move(pages);
  r.page_count = page_count;
  return r;
}

std::optional<OcrResult> ocr_result_from_pages(std::vector<PageText> pages, int page_count) {
  std::erase_if(pages, [](const PageText& p) { return trim_text(p.text).empty(); });
  if (pages.empty()) return std::nullopt;
  std::stable_sort(pages.begin(), pages.end(),
                   [](const PageText& a, const PageText& b) { return a.page_number < b.page_number; });
  OcrResult r;
  double sum = 0.0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) r.full_text += "\n\n";
    r.full_text += pages[i].text;
    sum += pages[i].confidence;
  }
  r.average_confidence = sum / static_cast<double>(pages.size());
  r.pages = std::move(pages);
  r.page_count = page_count;
  return r;
}

namespace {

// A page turned and levelled for reading, with the way back to the page as it was handed in.
struct Straight {
  Gray grey;
  int turned = 0;     // counter-clockwise quarter turn, 0..270
  double skew = 0.0;  // counter-clockwise rotation after the turn
  std::optional<Orientation> osd;  // the orientation detection's answer for `grey` (turn still to apply)
  Frame frame;
};

void set_frame(Straight& s, int page_w, int page_h) {
  s.frame.width = page_w;
  s.frame.back = preprocess::rotation_back_map(page_w, page_h, s.turned + s.skew);
}

// The way back from a second-pass image (levelled once more, then scaled) to the page.
Frame second_pass_frame(const Straight& page, const preprocess::SecondPass& second, const Gray& candidate) {
  const double sx = static_cast<double>(second.levelled_width) / std::max(1, candidate.width);
  const double sy = static_cast<double>(second.levelled_height) / std::max(1, candidate.height);
  const preprocess::PointMap level =
      second.rotated ? preprocess::rotation_back_map(page.grey.width, page.grey.height, second.skew) : preprocess::PointMap{};
  Frame frame;
  frame.width = page.frame.width;
  frame.back = [sx, sy, level, outer = page.frame.back](double x, double y) {
    const auto [u, v] = level(x * sx, y * sy);
    return outer(u, v);
  };
  return frame;
}

// Turns the page by `turned` and then levels it by `skew` in one resampling (a pure turn is exact).
Straight make_straight(const Gray& page, int turned, double skew, std::uint8_t paper) {
  Straight s;
  s.turned = ((turned % 360) + 360) % 360;
  s.skew = std::fabs(skew) >= kDeskewMinimum ? skew : 0.0;
  // The median filter the first pass applies anyway goes before the rotation here: resampling
  // would smear single noise pixels (scanner dust, salt and pepper) into blots it no longer removes.
  s.grey = s.skew != 0.0
               ? preprocess::rotate_expand(preprocess::median3(page), s.turned + s.skew, preprocess::Filter::Bicubic, paper)
               : preprocess::turn(page, s.turned);
  set_frame(s, page.width, page.height);
  return s;
}

// The same page upside down.
Straight flipped(const Straight& s, int page_w, int page_h) {
  Straight f;
  f.grey = preprocess::turn(s.grey, 180);
  f.turned = (s.turned + 180) % 360;
  f.skew = s.skew;
  set_frame(f, page_w, page_h);
  return f;
}

// The page unchanged.
Straight as_handed_in(Gray page) {
  Straight s;
  s.frame.width = page.width;
  s.grey = std::move(page);
  return s;
}

// Levels the text lines of the page and turns it by a quarter when they run up or down it.
Straight level(const Gray& page, const preprocess::LineAngle& lines) {
  if (!lines.has_ink) return make_straight(page, 0, 0.0, lines.paper);
  return make_straight(page, lines.sideways ? 90 : 0, lines.skew, lines.paper);
}

// The levelled page `s` turned further by `turn` degrees (counter-clockwise, a multiple of 90). A
// quarter turn means the lines were taken for the wrong direction, so the page is levelled anew
// from the page as handed in for the other one.
Straight turned_further(const Straight& s, int turn, const Gray& page, const preprocess::LineAngle& lines) {
  if (turn == 180) return flipped(s, page.width, page.height);
  const int turned = s.turned + turn;
  return make_straight(page, turned, turned % 180 == 0 ? lines.across_skew : lines.down_skew, lines.paper);
}

// Asks the orientation detection how the levelled page `s` lies (the answer is kept in `s.osd`).
// When that answer is clear and the page is not upright, gives the page turned as it says.
std::optional<Straight> orient(Straight& s, const Gray& page, const preprocess::LineAngle& lines) {
  s.osd = detect_orientation(s.grey);
  if (!s.osd || s.osd->turn == 0 || s.osd->confidence < kOrientationClear) return std::nullopt;
  return turned_further(s, s.osd->turn, page, lines);
}

// The whole judgement without reading the page: levelled, turned when sideways, and turned over
// when the orientation detection is clear about it.
Straight straighten(const Gray& page) {
  const preprocess::LineAngle lines = preprocess::measure_line_angle(page, kSkewRange);
  Straight s = level(page, lines);
  if (!lines.has_ink) return s;
  if (auto turned = orient(s, page, lines)) return std::move(*turned);
  return s;
}

void log_straightening(int page_number, const Straight& s) {
  if (s.turned == 0 && s.skew == 0.0) return;
  logger()->info("OCR: Seite {} ausgerichtet (Drehung {} Grad, Schraeglage {:.2f} Grad)", page_number, s.turned, s.skew);
}

}  // namespace

StraightenedPage straighten_page(const intake::Image& image) {
  StraightenedPage result;
  try {
    Straight s = straighten(preprocess::to_grey(image));
    result.turned = s.turned;
    result.skew = s.skew;
    result.image = preprocess::to_image(s.grey);
  } catch (const std::exception& e) {
    logger()->warn("Ausrichtung der Seite fehlgeschlagen: {}", e.what());
    result = StraightenedPage{};
    try {
      result.image = image.empty() ? image : preprocess::to_image(preprocess::to_grey(image));
    } catch (const std::exception&) {
      result.image = image;
    }
  }
  return result;
}

std::optional<PageText> ocr_page_image(const intake::Image& image, int page_number, const std::string& languages,
                                       double exclude_left) {
  try {
    // The skew is measured on a reduced copy before the first pass (milliseconds), so that a
    // skewed page is read level: Tesseract drops whole lines of a skewed page and still reports a
    // high confidence, so the weak-pass rule alone would never straighten it. The orientation
    // detection costs about as much as a tenth of a reading, so an upright page whose first
    // reading is good does without it; it runs for pages lying on their side and for weak
    // first readings (an upside-down page reads weak).
    Gray grey = preprocess::to_grey(image);
    const preprocess::LineAngle lines = preprocess::measure_line_angle(grey, kSkewRange);
    // An upright, level page is read as it is, without a copy; `original` is the page as handed in.
    const bool moves = lines.has_ink && (lines.sideways || std::fabs(lines.skew) >= kDeskewMinimum);
    Straight page = moves ? level(grey, lines) : as_handed_in(std::move(grey));
    const Gray& original = moves ? grey : page.grey;
    if (lines.sideways) {
      if (auto turned = orient(page, original, lines)) page = std::move(*turned);
    }
    log_straightening(page_number, page);
    PassResult best = run_pass(preprocess::first_pass_image(page.grey), languages, exclude_left, page.frame);
    if (best.weak() && lines.has_ink) {
      // Another orientation: the detection's clear answer, or the one it only leans towards; the
      // better reading is kept.
      std::optional<Straight> other;
      if (!page.osd) other = orient(page, original, lines);
      if (!other && page.osd && page.osd->turn != 0) other = turned_further(page, page.osd->turn, original, lines);
      if (other) {
        PassResult p = run_pass(preprocess::first_pass_image(other->grey), languages, exclude_left, other->frame);
        if (p.quality > best.quality) {
          logger()->info("OCR: Seite {} in anderer Lage gelesen (Drehung {} Grad, {} -> {} Zeichen)", page_number,
                         other->turned, char_count(best.text), char_count(p.text));
          best = std::move(p);
          page = std::move(*other);
        }
      }
    }
    if (best.weak()) {
      const PassResult first = best;
      try {
        preprocess::SecondPass second = preprocess::second_pass_images(preprocess::to_image(page.grey));
        for (const Gray* candidate : {&second.otsu, &second.adaptive}) {
          PassResult p = run_pass(*candidate, languages, exclude_left, second_pass_frame(page, second, *candidate));
          if (p.quality > best.quality) best = std::move(p);
        }
      } catch (const std::exception& e) {
        logger()->warn("Zweiter OCR-Durchgang fehlgeschlagen: {}", e.what());
      }
      logger()->info("OCR zweiter Durchgang: {} -> {} Zeichen, Konfidenz {:.0f}% -> {:.0f}%", char_count(first.text),
                     char_count(best.text), first.confidence * 100.0, best.confidence * 100.0);
    }
    if (best.text.empty()) return std::nullopt;
    return PageText{page_number, std::move(best.text), best.confidence};
  } catch (const std::exception& e) {
    logger()->error("OCR fuer Seite {} fehlgeschlagen: {}", page_number, e.what());
    return std::nullopt;
  }
}

std::string ocr_rotated_strip(const intake::Image& image, double left_fraction, double angle) {
  try {
    if (image.empty()) return {};
    const Gray g = preprocess::to_grey(image);
    const double fraction = std::isfinite(left_fraction) ? std::clamp(left_fraction, 0.0, 1.0) : 0.0;
    const int strip_w = std::clamp(static_cast<int>(g.width * fraction), 1, g.width);
    Gray strip(strip_w, g.height);
    for (int y = 0; y < g.height; ++y) {
      std::copy_n(&g.px[static_cast<std::size_t>(y) * g.width], strip_w, &strip.px[static_cast<std::size_t>(y) * strip_w]);
    }
    const Gray rotated =
        std::isfinite(angle) && angle != 0.0 ? preprocess::rotate_expand(strip, angle, preprocess::Filter::Bicubic, 255) : strip;
    return recognise(rotated, "eng", tesseract::PSM_SINGLE_BLOCK, false);
  } catch (const std::exception& e) {
    logger()->warn("OCR des Randstreifens fehlgeschlagen: {}", e.what());
    return {};
  }
}

OcrOptions ocr_options(const config::Settings& settings) {
  return OcrOptions{settings.OCR_LANGUAGES, settings.MAX_OCR_PAGES};
}

namespace {

std::optional<OcrResult> extract_pdf(const std::filesystem::path& path, const OcrOptions& options) {
  auto layer = read_pdf_text_pages(path);
  if (!layer) {
    logger()->warn("PDF-Textlayer nicht lesbar, OCR fuer alle Seiten: {}", path.string());
    auto count = pdf_page_count(path);
    if (!count) return std::nullopt;
    layer.emplace(static_cast<std::size_t>(*count), std::string());
  }
  const int page_count = static_cast<int>(layer->size());
  int budget = std::max(0, options.max_ocr_pages);
  int ocr_pages = 0;
  std::vector<PageText> pages;
  for (int i = 0; i < page_count; ++i) {
    const auto& entry = (*layer)[static_cast<std::size_t>(i)];
    if (!entry) continue;  // beyond the page cap or the time budget
    const std::string& layer_text = *entry;
    const int page_number = i + 1;
    if (char_count(layer_text) >= MIN_DIGITAL_PAGE_CHARS) {
      pages.push_back(PageText{page_number, layer_text, 1.0});
      continue;
    }
    if (budget > 0) {
      --budget;
      ++ocr_pages;
      std::optional<PageText> ocr;
      if (auto image = render_pdf_page_for_ocr(path, page_number)) {
        ocr = ocr_page_image(*image, page_number, options.languages);
      }
      if (ocr && char_count(ocr->text) > char_count(layer_text)) {
        pages.push_back(std::move(*ocr));
        continue;
      }
    }
    // A short text layer is kept whenever OCR did not read more (also once the budget is spent).
    if (!layer_text.empty()) pages.push_back(PageText{page_number, layer_text, 1.0});
  }
  if (ocr_pages > 0) logger()->info("PDF: {} von {} Seiten per OCR gelesen", ocr_pages, page_count);
  auto result = merge_pages(std::move(pages), page_count);
  if (result) {
    logger()->info("Text aus PDF extrahiert ({} Seiten, {} Zeichen, Konfidenz: {:.1f}%)", result->page_count,
                   char_count(result->full_text), result->average_confidence * 100.0);
  }
  return result;
}

std::optional<OcrResult> extract_image(const std::filesystem::path& path, const OcrOptions& options) {
  std::optional<intake::FrameReader> reader;
  try {
    reader.emplace(intake::iter_normalized_frames(path, options.max_ocr_pages));
  } catch (const std::exception& e) {
    logger()->warn("Bild konnte nicht geoeffnet werden: {}", e.what());
    return std::nullopt;
  }
  std::vector<PageText> pages;
  int frames = 0;
  while (true) {
    std::optional<intake::Image> frame;
    try {
      frame = reader->next();
    } catch (const std::exception& e) {
      if (frames == 0) {
        logger()->warn("Bild konnte nicht geoeffnet werden: {}", e.what());
        return std::nullopt;
      }
      logger()->warn("Bild ab Seite {} nicht lesbar: {}", frames + 1, e.what());
      break;
    }
    if (!frame) break;
    ++frames;
    auto page = ocr_page_image(*frame, frames, options.languages);
    frame.reset();
    if (page) pages.push_back(std::move(*page));
  }
  auto result = merge_pages(std::move(pages), frames);
  if (result) {
    logger()->info("OCR-Text aus Bild extrahiert ({} Seiten, {} Zeichen, Konfidenz: {:.1f}%)", result->page_count,
                   char_count(result->full_text), result->average_confidence * 100.0);
  }
  return result;
}

}  // namespace

std::optional<OcrResult> extract_text(const std::filesystem::path& path, std::string_view file_type,
                                      const OcrOptions& options) {
  // Page images at 300 dpi and their preprocessed copies take tens of megabytes each; hand the freed
  // blocks back to the system afterwards instead of keeping them in the worker thread's heap.
  struct TrimOnExit {
    ~TrimOnExit() {
#ifdef __GLIBC__
      malloc_trim(0);
#endif
    }
  } trim;
  try {
    if (intake::is_pdf_type(file_type)) return extract_pdf(path, options);
    if (intake::is_image_type(file_type)) return extract_image(path, options);
    logger()->warn("Nicht unterstuetzter Dateityp fuer OCR: {}", str::to_lower_ascii(file_type));
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->error("Unerwarteter Fehler bei der Textextraktion: {}", e.what());
    return std::nullopt;
  } catch (...) {
    logger()->error("Unerwarteter Fehler bei der Textextraktion");
    return std::nullopt;
  }
}

std::optional<OcrResult> extract_text(const std::filesystem::path& path, std::string_view file_type,
                                      const config::Settings& settings) {
  return extract_text(path, file_type, ocr_options(settings));
}

}  // namespace ordvena::processing
