/*
 * Works out which tax year a document belongs to and fills it in where a tax-relevant record has
 * none; both document-level functions pass the record's dates to derive_tax_year.
 */
#include "tax/year.hpp"

#include <algorithm>

namespace ordvena::tax {

int derive_tax_year(const std::optional<db::Date>& document_date, const std::optional<UtcTime>& created_at,
                    int current_year) {
  int year = current_year;
  // A date that is set but not a real calendar day is passed over in favour of the creation time.
  if (document_date && document_date->ok()) year = static_cast<int>(document_date->year());
  else if (created_at) year = static_cast<int>(created_at->date().year());
  // std::clamp needs an upper bound not below the lower one, hence the inner max. For current year
  // 2025, 1998 becomes 2000 and 2031 becomes 2026.
  return std::clamp(year, MIN_TAX_YEAR, std::max(MIN_TAX_YEAR, current_year + 1));
}

int derive_tax_year_for(const db::Document& doc, const std::optional<db::Date>& document_date, int current_year) {
  return derive_tax_year(document_date, doc.created_at, current_year);
}

bool ensure_tax_year(db::Document& doc, int current_year) {
  if (!doc.tax_relevant || doc.tax_year) return false;
  doc.tax_year = derive_tax_year(doc.document_date, doc.created_at, current_year);
  return true;
}

}  // namespace ordvena::tax
