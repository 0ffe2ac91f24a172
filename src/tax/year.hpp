#pragma once
// The tax year of a tax-relevant document. Every tax query filters on `tax_year`, so a document marked
// tax relevant by hand, or one for which the model named no year, needs one or it would never appear
// in a tax package. Pure functions; `ensure_tax_year` only changes the record in memory.
#include <optional>

#include "core/utc_time.hpp"
#include "db/models.hpp"

namespace ordvena::tax {

inline constexpr int MIN_TAX_YEAR = 2000;

// The year of the document date; without it the year of the creation time; without both the
// current year. Clamped to 2000 .. current year + 1.
[[nodiscard]] int derive_tax_year(const std::optional<db::Date>& document_date,
                                  const std::optional<UtcTime>& created_at, int current_year);

// derive_tax_year with the document's creation time (when loaded) as fallback for `document_date`.
[[nodiscard]] int derive_tax_year_for(const db::Document& doc, const std::optional<db::Date>& document_date,
                                      int current_year);

// Sets `tax_year` when the document is tax relevant and has none; an explicitly set year is never
// overwritten. Returns true when it set one (the caller writes the column with its other changes).
bool ensure_tax_year(db::Document& doc, int current_year);

// Whether `year` is accepted by the tax routes: 2000 .. current year + 1.
[[nodiscard]] constexpr bool is_valid_tax_year(long long year, int current_year) {
  return year >= MIN_TAX_YEAR && year <= current_year + 1;
}

}  // namespace ordvena::tax
