/*
 * Reads page counts and sizes from PDFs, renders single pages, measures how much ink they carry
 * and writes selected pages to a new PDF. Structure work runs on qpdf in this process under one
 * shared mutex, while rendering runs pdftoppm as a child process without holding it. A page's
 * geometry fixes the pixel size asked of pdftoppm, and the resulting image feeds the ink measures.
 * A part is built under a temporary name and takes its final name only after it has been synced
 * and read back. Failures of qpdf and pdftoppm reach callers as PdfSplitError.
 */
#include "split/pdf_pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/subprocess.hpp"
#include "processing/pdf_text.hpp"
#include "split/scoring.hpp"

namespace ordvena::split {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds RENDER_TIMEOUT{120};

// Takes no lock itself: callers hold pdf_module_lock() for as long as they use the document. qpdf
// loads objects on demand, so later calls on the result can still throw.
std::unique_ptr<QPDF> open_pdf(const fs::path& path) {
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  try {
    pdf->processFile(path.c_str());
  } catch (const QPDFSystemError& e) {
    throw PdfSplitError(std::string("PDF kann nicht gelesen werden: ") + e.what());
  } catch (const std::exception& e) {
    throw PdfSplitError(std::string("PDF kann nicht geöffnet werden: ") + e.what());
  }
  return pdf;
}

// The page list of an opened document; a broken page tree counts as a document that cannot be opened.
std::vector<QPDFPageObjectHelper> pages_of(QPDF& pdf) {
  try {
    return QPDFPageDocumentHelper(pdf).getAllPages();
  } catch (const std::exception& e) {
    throw PdfSplitError(std::string("PDF kann nicht geöffnet werden: ") + e.what());
  }
}

// Gives the media box size in points without applying the rotation, which is kept separately in
// rot.
PageGeom geometry_of(QPDFPageObjectHelper& page) {
  PageGeom g;
  // A page without a usable media box is US Letter, as PDF readers assume.
  double w = 612.0, h = 792.0;
  QPDFObjectHandle box = page.getMediaBox(false);
  if (box.isRectangle()) {
    auto r = box.getArrayAsRectangle();
    w = std::fabs(r.urx - r.llx);
    h = std::fabs(r.ury - r.lly);
  }
  g.w = round_to(w, 2);
  g.h = round_to(h, 2);
  // Looked up through getAttribute because /Rotate may be inherited from a parent node of the page
  // tree.
  QPDFObjectHandle rot = page.getAttribute("/Rotate", false);
  long long r = 0;
  if (rot.isInteger()) r = rot.getIntValue();
  else if (rot.isNumber()) r = static_cast<long long>(rot.getNumericValue());
  // Brings negative and large angles into 0..359, then the next line rounds down to a quarter
  // turn: -90 becomes 270, 450 becomes 90 and 100 becomes 90.
  r = ((r % 360) + 360) % 360;
  g.rot = static_cast<int>(r - r % 90);
  return g;
}

// The order matters: a process that did not start has no exit code to report, and a run that both
// timed out and ended by a signal is reported as a timeout. Error output is cut to 300 bytes to
// keep messages short.
std::string describe(const subprocess::Result& r) {
  if (!r.started) return r.error;
  if (r.timed_out) return "Zeitüberschreitung";
  if (r.term_signal != 0) return "Signal " + std::to_string(r.term_signal);
  std::string err = r.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
  if (err.size() > 300) err.resize(300);
  return "Exit-Code " + std::to_string(r.exit_code) + (err.empty() ? "" : ": " + err);
}

// Forces the file's data to disk, so that write_part does not rename a file whose contents could
// still be lost in a crash.
void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PdfSplitError("Teil konnte nicht geschrieben werden: Datei nicht lesbar");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw PdfSplitError("Teil konnte nicht geschrieben werden: fsync fehlgeschlagen");
}

// Index counts pixels, not bytes. Colour is weighted with integers that add up to 1000, and the
// 500 rounds to nearest: pure red gives (299 * 255 + 500) / 1000 = 76. With one or two bands the
// first sample is taken as grey.
std::uint8_t grey_at(const intake::Image& img, std::size_t index) {
  const std::uint8_t* p = img.pixels.data() + index * static_cast<std::size_t>(img.bands);
  if (img.bands >= 3) return static_cast<std::uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
  return p[0];
}

// Dark share of the box [x0, x1) x [y0, y1); 0.0 for an empty box.
double dark_share(const intake::Image& img, int x0, int x1, int y0, int y1) {
  // Clamping to the image keeps the loops inside the pixel buffer, so callers may pass boxes that
  // reach over the edge.
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(img.width, x1);
  y1 = std::min(img.height, y1);
  if (x1 <= x0 || y1 <= y0 || img.bands < 1) return 0.0;
  std::int64_t dark = 0;
  for (int y = y0; y < y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width);
    for (int x = x0; x < x1; ++x) {
      if (grey_at(img, row + static_cast<std::size_t>(x)) < DARK_BELOW) ++dark;
    }
  }
  const auto total = static_cast<std::int64_t>(x1 - x0) * (y1 - y0);
  return static_cast<double>(dark) / static_cast<double>(total);
}

// Pixel positions are whole percentages of a side, rounded down; integer arithmetic keeps them exact.
constexpr int MARGIN_PERCENT = 3;
constexpr int LEFT_STRIP_PERCENT = 6;  // max(left strip, margin)
constexpr int TOP_PERCENT = 15;
// The integer percentages repeat fractions defined elsewhere; changing only one side stops the
// build. Adding 0.5 absorbs a product that lands just below the whole number.
static_assert(LEFT_STRIP_PERCENT == static_cast<int>(LEFT_STRIP * 100 + 0.5));
static_assert(MARGIN_PERCENT == static_cast<int>(MEASURE_MARGIN * 100 + 0.5));
static_assert(TOP_PERCENT == static_cast<int>(TOP_REGION * 100 + 0.5));

// Widened to 64 bits before multiplying, so a large side cannot overflow. A width of 1654 at 6
// percent gives 99.
int percent_of(int side, int percent) {
  return static_cast<int>(static_cast<std::int64_t>(side) * percent / 100);
}

// grey_at does no bounds check, so both ink measures rely on this test that the buffer really
// holds width times height times bands bytes.
bool image_usable(const intake::Image& img) {
  return !img.empty() && img.bands >= 1 &&
         img.pixels.size() >= static_cast<std::size_t>(img.pixel_count()) * static_cast<std::size_t>(img.bands);
}

// A fresh page of the given size with an empty content stream (self test).
QPDFObjectHandle blank_page(QPDF& pdf, double w, double h) {
  auto page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", QPDFObjectHandle::newFromRectangle(QPDFObjectHandle::Rectangle(0, 0, w, h)));
  page.replaceKey("/Resources", QPDFObjectHandle::newDictionary());
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, ""));
  return pdf.makeIndirectObject(page);
}

}  // namespace

// The mutex is not recursive: code that holds it must not call page_count, pdf_page_geometry,
// write_part or self_test, or it blocks itself.
std::mutex& pdf_module_lock() {
  static std::mutex lock;
  return lock;
}

int page_count(const fs::path& path) {
  std::lock_guard lock(pdf_module_lock());
  auto pdf = open_pdf(path);
  return static_cast<int>(pages_of(*pdf).size());
}

std::vector<PageGeom> pdf_page_geometry(const fs::path& path) {
  std::lock_guard lock(pdf_module_lock());
  auto pdf = open_pdf(path);
  auto pages = pages_of(*pdf);
  std::vector<PageGeom> out;
  out.reserve(pages.size());
  // Page attributes may be resolved only here, so a damaged page object can throw even though the
  // page list was readable.
  try {
    for (auto& page : pages) out.push_back(geometry_of(page));
  } catch (const std::exception& e) {
    throw PdfSplitError(std::string("PDF kann nicht geöffnet werden: ") + e.what());
  }
  return out;
}

// Scales points (72 per inch) to pixels and rounds down. An A4 page of 595 x 842 at 300 dpi gives
// 2479 x 3508; with a longest edge of 1000 the scale drops to 1000 / 842 and gives 706 x 1000. The
// edge limit only ever shrinks the image.
std::pair<int, int> render_size(const PageGeom& geom, double dpi, std::optional<int> longest_edge) {
  const double w = std::max(geom.w, 0.0);
  const double h = std::max(geom.h, 0.0);
  double scale = dpi / 72.0;
  // The 1.0 avoids a division by zero for a page without extent.
  if (longest_edge) scale = std::min(scale, static_cast<double>(*longest_edge) / std::max({w, h, 1.0}));
  const double pixels = w * scale * h * scale;
  const auto cap = static_cast<double>(intake::MAX_IMAGE_PIXELS);
  // The pixel count grows with the square of the scale, hence the root: four times too many pixels
  // halves the scale.
  if (pixels > cap) scale /= std::sqrt(pixels / cap);
  scale = std::max(scale, 0.01);
  // A tiny tolerance keeps an exact result such as 300 from rounding down to 299.
  int pw = std::max(1, static_cast<int>(std::floor(w * scale + 1e-6)));
  int ph = std::max(1, static_cast<int>(std::floor(h * scale + 1e-6)));
  // The minimum scale and the minimum side of one pixel can lift the size above the cap again, so
  // the longer side is trimmed until it fits.
  while (static_cast<std::int64_t>(pw) * ph > intake::MAX_IMAGE_PIXELS) {
    if (pw >= ph && pw > 1) --pw;
    else if (ph > 1) --ph;
    else break;
  }
  return {pw, ph};
}

intake::Image render_page(const fs::path& path, int page_number, const PageGeom& geom, double dpi,
                          std::optional<int> longest_edge, bool grey) {
  const auto [w, h] = render_size(geom, dpi, longest_edge);
  const std::string n = std::to_string(page_number);
  // Giving the same first and last page limits the output to one image, and setting both sides
  // fixes its size to the computed one.
  std::vector<std::string> argv{"pdftoppm", "-f", n, "-l", n, "-scale-to-x", std::to_string(w), "-scale-to-y",
                                std::to_string(h)};
  if (grey) argv.emplace_back("-gray");
  // Absolute paths never start with '-', so the file name is never read as an option.
  argv.push_back(fs::absolute(path).string());
  subprocess::Options opts;
  opts.timeout = RENDER_TIMEOUT;
  // Room for one byte per pixel in grey or three in colour, plus 4096 bytes for the image header.
  // Longer output is refused below rather than parsed as a cut image.
  opts.max_stdout = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * (grey ? 1 : 3) + 4096;
  const auto r = subprocess::run(argv, opts);
  if (!r.ok()) throw PdfSplitError("Seite " + n + " kann nicht gerendert werden: " + describe(r));
  if (r.out_truncated) throw PdfSplitError("Seite " + n + " kann nicht gerendert werden: Bild zu groß");
  auto img = processing::parse_pnm(r.out);
  if (!img) throw PdfSplitError("Seite " + n + " kann nicht gerendert werden: ungültige Ausgabe von pdftoppm");
  return std::move(*img);
}

intake::Image render_page(const fs::path& path, int page_number, double dpi, std::optional<int> longest_edge,
                          bool grey) {
  // Opens the document on each call; for many pages, read the geometry once and use the other
  // overload. The lock is released again before rendering starts.
  const auto geometry = pdf_page_geometry(path);
  if (page_number < 1 || page_number > static_cast<int>(geometry.size())) {
    throw PdfSplitError("Seite " + std::to_string(page_number) + " existiert nicht");
  }
  return render_page(path, page_number, geometry[static_cast<std::size_t>(page_number - 1)], dpi, longest_edge, grey);
}

// On a 1000 x 1400 image the measured box is x 60 to 970 and y 42 to 1358, and the top part covers
// y 42 to 252. The left strip stays out because left_strip_ink measures it separately.
InkStats page_ink_stats(const intake::Image& image) {
  if (!image_usable(image)) return {};
  const int x0 = percent_of(image.width, LEFT_STRIP_PERCENT);
  const int x1 = percent_of(image.width, 100 - MARGIN_PERCENT);
  const int y0 = percent_of(image.height, MARGIN_PERCENT);
  const int y1 = percent_of(image.height, 100 - MARGIN_PERCENT);
  if (x1 <= x0 || y1 <= y0) return {};
  const int top_rows = std::max(1, percent_of(image.height, TOP_PERCENT));
  InkStats s;
  s.ink = round_to(dark_share(image, x0, x1, y0, y1), 5);
  s.top_ink = round_to(dark_share(image, x0, x1, y0, std::min(y1, y0 + top_rows)), 5);
  return s;
}

double left_strip_ink(const intake::Image& image) {
  if (!image_usable(image)) return 0.0;
  // At least one column is measured, as 6 percent of a width below 17 pixels rounds down to zero.
  const int x1 = std::max(1, percent_of(image.width, LEFT_STRIP_PERCENT));
  const int y0 = percent_of(image.height, MARGIN_PERCENT);
  const int y1 = percent_of(image.height, 100 - MARGIN_PERCENT);
  return round_to(dark_share(image, 0, x1, y0, y1), 5);
}

std::uintmax_t write_part(const fs::path& source, const std::vector<int>& pages, const fs::path& target) {
  if (pages.empty()) throw PdfSplitError("Ein Teil braucht mindestens eine Seite");
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw PdfSplitError("Teil konnte nicht geschrieben werden: " + ec.message());
  }
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system and replaces the target in one step.
  const fs::path tmp = fs::path(target.string() + ".tmp");
  std::lock_guard lock(pdf_module_lock());
  try {
    auto src = open_pdf(source);
    auto src_pages = pages_of(*src);
    // The page numbers are checked before any output is opened, so a wrong one leaves no file
    // behind. They count from 1.
    for (int n : pages) {
      if (n < 1 || n > static_cast<int>(src_pages.size())) throw PdfSplitError("Seitenangabe außerhalb des Dokuments");
    }
    try {
      QPDF out;
      out.setSuppressWarnings(true);
      out.emptyPDF();
      QPDFPageDocumentHelper out_pages(out);
      // Foreign pages are copied with their resources; streams keep their filters and bytes.
      for (int n : pages) out_pages.addPage(src_pages[static_cast<std::size_t>(n - 1)], false);
      // The source document must stay open until write() returns, since the copied streams may
      // still take their data from it.
      QPDFWriter writer(out, tmp.c_str());
      writer.setCompressStreams(false);
      writer.setDecodeLevel(qpdf_dl_none);
      // Keeps the source's version in the header, instead of the one belonging to the empty
      // document the part started from.
      writer.forcePDFVersion(src->getPDFVersion());
      writer.write();
    } catch (const PdfSplitError&) {
      throw;
    } catch (const std::exception& e) {
      throw PdfSplitError(std::string("Teil konnte nicht geschrieben werden: ") + e.what());
    }
    sync_file(tmp);
    int written = 0;
    {
      // Reads the part back from disk through open_pdf, because page_count would try to take the
      // mutex already held here.
      auto check = open_pdf(tmp);
      written = static_cast<int>(pages_of(*check).size());
    }
    if (written != static_cast<int>(pages.size())) {
      throw PdfSplitError("Teil hat " + std::to_string(written) + " statt " + std::to_string(pages.size()) +
                          " Seiten");
    }
    fs::rename(tmp, target);
  } catch (const PdfSplitError&) {
    // Uses the error code form, so a failed removal cannot replace the error being reported.
    fs::remove(tmp, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove(tmp, ec);
    throw PdfSplitError(std::string("Teil konnte nicht geschrieben werden: ") + e.what());
  }
  const auto size = fs::file_size(target, ec);
  if (ec) throw PdfSplitError("Teil konnte nicht geschrieben werden: " + ec.message());
  return size;
}

// Copies pages 2 and 3 of a three-page document into a second one, writes that to memory and reads
// it again. This exercises the same foreign page copy as write_part without touching the disk, and
// any count other than 2 is an error.
std::string self_test() {
  const std::string version = "qpdf " + QPDF::QPDFVersion();
  std::lock_guard lock(pdf_module_lock());
  int count = 0;
  try {
    QPDF first;
    first.setSuppressWarnings(true);
    first.emptyPDF();
    QPDFPageDocumentHelper first_pages(first);
    for (int i = 0; i < 3; ++i) first_pages.addPage(QPDFPageObjectHelper(blank_page(first, 595, 842)), false);
    auto pages = first_pages.getAllPages();
    QPDF second;
    second.setSuppressWarnings(true);
    second.emptyPDF();
    QPDFPageDocumentHelper second_pages(second);
    second_pages.addPage(pages[1], false);
    second_pages.addPage(pages[2], false);
    QPDFWriter writer(second);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    QPDF reread;
    reread.setSuppressWarnings(true);
    reread.processMemoryFile("selbsttest.pdf", reinterpret_cast<const char*>(buffer->getBuffer()),
                             buffer->getSize());
    count = static_cast<int>(QPDFPageDocumentHelper(reread).getAllPages().size());
  } catch (const std::exception& e) {
    throw PdfSplitError(std::string("pdfium-Selbsttest fehlgeschlagen: ") + e.what());
  }
  if (count != 2) throw PdfSplitError("pdfium-Selbsttest: " + std::to_string(count) + " statt 2 Seiten");
  return version;
}

}  // namespace ordvena::split
