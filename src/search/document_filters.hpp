#pragma once
// The filters on documents that the document list and the search share, turned into one WHERE part.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ordvena::search {

// A value bound to a placeholder.
using SqlValue = std::variant<std::string, double, std::int64_t>;

struct DocumentFilters {
  std::vector<std::string> document_types;  // stored values
  std::optional<std::string> date_from;     // ISO dates
  std::optional<std::string> date_to;
  std::optional<double> amount_min;
  std::optional<double> amount_max;
  std::optional<std::string> issuer;        // substring, matched literally
  std::optional<bool> tax_relevant;
  std::optional<int> tax_year;
  std::optional<std::string> tax_category;  // stored value
  std::vector<std::string> tags;            // trimmed, lower-cased names
  std::optional<std::string> status;        // without it, every document that is not deleted
  std::optional<std::string> filing_scope_id;
};

// The conditions as " AND ..." pieces, one per filter that is set, after the one that leaves deleted
// documents out; their values are appended to `values` in placeholder order. `table` is the alias of
// a table with the filter columns of `documents` (documents itself, or documents_meta), `id_column`
// its column holding the document id.
[[nodiscard]] std::string document_conditions(const DocumentFilters& filters, std::vector<SqlValue>& values,
                                              std::string_view table = "d", std::string_view id_column = "id");

// "?, ?, ?" for n placeholders.
[[nodiscard]] std::string placeholders(std::size_t n);

// Binds the values from placeholder `first` on.
void bind_values(SQLite::Statement& q, const std::vector<SqlValue>& values, int first = 1);

}  // namespace ordvena::search
