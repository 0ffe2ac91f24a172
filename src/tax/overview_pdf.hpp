#pragma once
// The overview PDF of a tax package ("Uebersicht.pdf"): A4, one table per category, hints for
// documents in other currencies and for missing files. Rendered with Cairo and Pango into memory
// (a few pages of text). Blocking; call it on a worker thread.
#include <string>

#include "db/models.hpp"
#include "tax/package.hpp"

namespace ordvena::tax {

// The PDF bytes. Throws std::runtime_error when the PDF cannot be produced; the caller leaves the
// PDF out of the package and logs a warning.
[[nodiscard]] std::string render_overview_pdf(const Package& pkg, db::Date today);

}  // namespace ordvena::tax
