/*
 * Lays out the overview of a package from top to bottom and returns the PDF bytes as a string.
 * Writer owns the Cairo surface and context and keeps the current height in y_, which paragraphs,
 * rows and spaces move down and a page break resets. Text is first laid out and measured with
 * Pango, then ensure makes room for it, and only then is it drawn. Cairo hands its output to
 * append_to_string, and the string is complete only after finish, which must be the last call on a
 * Writer.
 */
#include "tax/overview_pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "tax/formats.hpp"

namespace ordvena::tax {
namespace {

// PDF lengths are in points, 72 to the inch, so one centimetre is about 28.35 points.
constexpr double kCm = 72.0 / 2.54;
constexpr double kPageWidth = 595.2756;   // A4 in points
constexpr double kPageHeight = 841.8898;
constexpr double kMarginTop = 2 * kCm;
constexpr double kMarginBottom = 2 * kCm;
constexpr double kMarginLeft = 2 * kCm;
// The right margin equals the left one, which leaves 21 - 2 * 2 = 17 cm.
constexpr double kContentWidth = kPageWidth - 2 * kMarginLeft;
constexpr double kPadding = 4.0;
constexpr const char* kFont = "DejaVu Sans";

struct Rgb {
  double r, g, b;
};
constexpr Rgb kBlack{0.07, 0.09, 0.15};
constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kAmber{0xB4 / 255.0, 0x53 / 255.0, 0x09 / 255.0};
constexpr Rgb kIndigo{0x4F / 255.0, 0x46 / 255.0, 0xE5 / 255.0};
constexpr Rgb kStripe{0xF9 / 255.0, 0xFA / 255.0, 0xFB / 255.0};
constexpr Rgb kGrey{0.5, 0.5, 0.5};
constexpr Rgb kGrid{0.75, 0.75, 0.75};

struct Column {
  double width;
  bool right;
};
// The widths add up to the 17 cm of the content width (2.5 + 7.5 + 4 + 3), so a wider column needs
// a narrower one elsewhere. Only the amount is right-aligned.
const std::array<Column, 4> kColumns{{{2.5 * kCm, false}, {7.5 * kCm, false}, {4 * kCm, false}, {3 * kCm, true}}};

struct Style {
  double size;
  bool bold = false;
  Rgb color = kBlack;
  bool right = false;
};

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Cairo may deliver the document in many pieces; each is appended to the string passed as closure.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Text is given to Pango as plain text (never as markup), so titles with "<" or "&" need no escaping.
class Writer {
public:
  // The surface keeps the address of `out`, so the string must outlive the Writer and must not be
  // moved while it is in use.
  explicit Writer(std::string& out) {
    surface_ = cairo_pdf_surface_create_for_stream(append_to_string, &out, kPageWidth, kPageHeight);
    cr_ = cairo_create(surface_);
    y_ = kMarginTop;
  }
  // Also cleans up when an exception skips finish. After finish the context is already null and
  // only the surface is left to release.
  ~Writer() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  LayoutPtr layout(const std::string& text, const Style& st, double width) {
    LayoutPtr l(pango_cairo_create_layout(cr_));
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, kFont);
    // An absolute size is not scaled by the font resolution, so one unit is one point on this
    // surface. Pango counts in 1/PANGO_SCALE of a unit, hence the factor here and for the width.
    pango_font_description_set_absolute_size(fd, st.size * PANGO_SCALE);
    pango_font_description_set_weight(fd, st.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(l.get(), fd);
    // The layout holds its own copy of the description, so this one can be freed at once.
    pango_font_description_free(fd);
    pango_layout_set_width(l.get(), static_cast<int>(width * PANGO_SCALE));
    // Breaks between words, but also inside a word that is wider than the line, so a long title
    // cannot run into the next column.
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(l.get(), st.right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    pango_layout_set_text(l.get(), text.c_str(), static_cast<int>(text.size()));
    return l;
  }
  static double height(PangoLayout* l) {
    int w = 0, h = 0;
    pango_layout_get_size(l, &w, &h);
    return static_cast<double>(h) / PANGO_SCALE;
  }
  void show(PangoLayout* l, double x, double y, const Rgb& c) {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, l);
  }

  // A paragraph across the content width, followed by `space_after` points.
  void paragraph(const std::string& text, const Style& st, double space_after) {
    auto l = layout(text, st, kContentWidth);
    const double h = height(l.get());
    // Must come before y_ is used for drawing, because a page break moves y_ back to the top
    // margin.
    ensure(h);
    show(l.get(), kMarginLeft, y_, st.color);
    y_ += h + space_after;
  }

  // Starts a new page when `h` more points do not fit; returns true when it did.
  bool ensure(double h) {
    // The usable area ends at about 785.2 points, so at y_ = 770 a block of 20 points moves to a
    // new page. At the top of a page nothing is broken: a block taller than the page would only
    // leave an empty page behind.
    if (y_ + h <= kPageHeight - kMarginBottom || y_ <= kMarginTop) return false;
    cairo_show_page(cr_);
    y_ = kMarginTop;
    return true;
  }

  // One table row at the current position. With `header`, a page break before the row repeats the
  // header row on the new page.
  void row(const std::array<std::string, 4>& cells, const Style& base, const Rgb& fill,
           const std::array<std::string, 4>* header = nullptr, const Style* header_style = nullptr,
           const Rgb* header_fill = nullptr) {
    // All four cells are laid out first, because the tallest one decides the height of the row and
    // thus whether it still fits.
    std::array<LayoutPtr, 4> layouts;
    double h = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      Style st = base;
      st.right = kColumns[i].right;
      layouts[i] = layout(cells[i], st, kColumns[i].width - 2 * kPadding);
      h = std::max(h, height(layouts[i].get()));
    }
    h += 2 * kPadding;
    // The repeated header is drawn without a header of its own, so the call nests only once. It
    // moves y_ down, and the row then follows below it.
    if (ensure(h) && header) row(*header, *header_style, *header_fill);
    double x = kMarginLeft;
    for (std::size_t i = 0; i < 4; ++i) {
      cairo_rectangle(cr_, x, y_, kColumns[i].width, h);
      cairo_set_source_rgb(cr_, fill.r, fill.g, fill.b);
      // Keeps the rectangle as the current path, so the stroke below draws the grid line around
      // the same cell.
      cairo_fill_preserve(cr_);
      cairo_set_source_rgb(cr_, kGrid.r, kGrid.g, kGrid.b);
      cairo_set_line_width(cr_, 0.5);
      cairo_stroke(cr_);
      show(layouts[i].get(), x + kPadding, y_ + kPadding, base.color);
      x += kColumns[i].width;
    }
    y_ += h;
  }

  // Makes no page check of its own; the next ensure takes the added space into account.
  void space(double pts) { y_ += pts; }

  void finish() {
    // The context is released first because it holds a reference to the surface. Finishing the
    // surface then writes the rest of the document through the callback, and only after that does
    // its status tell whether everything worked.
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const cairo_status_t st = cairo_surface_status(surface_);
    if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(st));
  }

private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  double y_ = 0;
};

std::string cut(const std::string& text, std::size_t n) { return uni::substr(text, 0, n); }

std::string amount_cell(const TaxDocument& d) {
  if (!d.amount) return "-";
  return format_amount_de(*d.amount) + " " + d.currency;
}

const std::array<std::string, 4> kHeader{"Datum", "Titel", "Aussteller", "Betrag"};
const Style kHeaderStyle{9, true, kWhite};

}  // namespace

std::string render_overview_pdf(const Package& pkg, db::Date today) {
  std::string out;
  {
    Writer w(out);
    w.paragraph("Steuerbelege " + std::to_string(pkg.year), Style{18, true}, 12);
    w.paragraph("Anzahl: " + count_label(pkg.document_count()) + " | Gesamtbetrag: " +
                    format_amount_de(pkg.eur_total()) + " EUR",
                Style{10}, 8);

    // Documents without an amount are not listed, as there is no sum they could be missing from.
    std::vector<std::string> foreign;
    for (const auto& c : pkg.categories)
      for (const auto& e : c.entries)
        if (e.doc.amount && e.doc.currency != EXPORT_CURRENCY)
          foreign.push_back(e.doc.title + " (" + format_amount_de(*e.doc.amount) + " " + e.doc.currency + ")");
    if (!foreign.empty()) {
      w.paragraph("Hinweis: Folgende Belege lauten nicht auf EUR und sind in den Summen nicht enthalten "
                  "(keine Währungsumrechnung): " + str::join(foreign, ", "),
                  Style{9, false, kAmber}, 8);
    }
    // Counts the same flags from which missing_files_text builds the text file named in the hint,
    // so both agree as long as no flag changes in between.
    if (const std::size_t missing = pkg.missing_count(); missing > 0) {
      w.paragraph("Hinweis: Für " + count_label(missing) +
                      " fehlt die Datei im Archiv (siehe FEHLENDE_DATEIEN.txt).",
                  Style{9, false, kAmber}, 8);
    }

    for (const auto& c : pkg.categories) {
      w.space(6);
      // Keep the heading with the table header and at least one row.
      w.ensure(60);
      w.paragraph(std::string(c.info->label) + " (" + count_label(c.entries.size()) + ", " +
                      format_amount_de(c.eur_sum) + " EUR)",
                  Style{13, true}, 6);
      w.row(kHeader, kHeaderStyle, kIndigo);
      // Starts again for each category, so the first row under a heading is white.
      bool stripe = false;
      for (const auto& e : c.entries) {
        const auto& d = e.doc;
        std::string title = d.title.empty() ? "-" : cut(d.title, 40);
        // The shorter cut leaves room for the 14 characters of the note, so the cell stays about
        // as long as a title cut at 40.
        if (e.file_missing) title = cut(d.title, 28) + " (Datei fehlt)";
        const std::string issuer = d.issuer && !d.issuer->empty() ? cut(*d.issuer, 30) : "-";
        const std::string date = d.document_date ? format_date_de(d.document_date) : "-";
        w.row({date, title, issuer, amount_cell(d)}, Style{8}, stripe ? kStripe : kWhite, &kHeader, &kHeaderStyle,
              &kIndigo);
        stripe = !stripe;
      }
    }
    w.space(14);
    w.paragraph("Erstellt am " + format_date_de(today) + " mit Ordvena", Style{8, false, kGrey}, 0);
    w.finish();
  }
  return out;
}

}  // namespace ordvena::tax
