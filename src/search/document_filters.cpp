/*
 * Builds the shared filter part of a document query and binds its values. document_conditions
 * appends SQL text and values in the same order, so the values it adds line up with its
 * placeholders from left to right. bind_values relies on that order and simply counts upward from
 * a given position.
 */
#include "search/document_filters.hpp"

#include "search/search_service.hpp"

namespace ordvena::search {

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// `table` and `id_column` go into the SQL text as they stand, so pass names fixed in code; the
// filter values themselves are bound.
std::string document_conditions(const DocumentFilters& f, std::vector<SqlValue>& values, std::string_view table,
                                std::string_view id_column) {
  const std::string t = std::string(table) + ".";
  std::string sql = " AND " + t + "status != 'DELETED'";
  // An empty list means no type filter; without this test, SQLite would read IN () as matching
  // nothing.
  if (!f.document_types.empty()) {
    sql += " AND " + t + "document_type IN (" + placeholders(f.document_types.size()) + ")";
    values.insert(values.end(), f.document_types.begin(), f.document_types.end());
  }
  if (f.date_from) {
    sql += " AND " + t + "document_date >= ?";
    values.emplace_back(*f.date_from);
  }
  if (f.date_to) {
    sql += " AND " + t + "document_date <= ?";
    values.emplace_back(*f.date_to);
  }
  // A NULL amount fails either comparison, so setting one bound also drops documents without an
  // amount.
  if (f.amount_min) {
    sql += " AND " + t + "amount >= ?";
    values.emplace_back(*f.amount_min);
  }
  if (f.amount_max) {
    sql += " AND " + t + "amount <= ?";
    values.emplace_back(*f.amount_max);
  }
  if (f.issuer) {
    sql += " AND " + t + "issuer LIKE ? ESCAPE '\\'";
    values.emplace_back(like_contains_pattern(*f.issuer));
  }
  if (f.tax_relevant) {
    sql += " AND " + t + "tax_relevant = ?";
    values.emplace_back(static_cast<std::int64_t>(*f.tax_relevant ? 1 : 0));
  }
  if (f.tax_year) {
    sql += " AND " + t + "tax_year = ?";
    values.emplace_back(static_cast<std::int64_t>(*f.tax_year));
  }
  if (f.tax_category) {
    sql += " AND " + t + "tax_category = ?";
    values.emplace_back(*f.tax_category);
  }
  // One EXISTS per tag, so a document must carry all the tags, not just one of them.
  for (const auto& tag : f.tags) {
    sql += " AND EXISTS (SELECT 1 FROM document_tags dt JOIN tags t ON t.id = dt.tag_id "
           "WHERE dt.document_id = " + t + std::string(id_column) + " AND t.name = ?)";
    values.emplace_back(tag);
  }
  // This adds to the first condition, so asking for 'DELETED' finds nothing.
  if (f.status) {
    sql += " AND " + t + "status = ?";
    values.emplace_back(*f.status);
  }
  if (f.filing_scope_id) {
    sql += " AND " + t + "filing_scope_id = ?";
    values.emplace_back(*f.filing_scope_id);
  }
  return sql;
}

void bind_values(SQLite::Statement& q, const std::vector<SqlValue>& values, int first) {
  // With first = 2, three values go to placeholders 2, 3 and 4.
  int i = first;
  for (const auto& v : values) {
    std::visit([&](const auto& x) { q.bind(i, x); }, v);
    ++i;
  }
}

}  // namespace ordvena::search
