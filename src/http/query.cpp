/*
 * Normalizes optional query parameters and turns comma-separated enumeration lists into stored
 * values, collecting the unknown pieces so that one error names them together.
 */
#include "http/query.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/enum_values.hpp"

namespace ordvena::http {

std::optional<std::string> empty_to_none(const std::optional<std::string>& value) {
  // Blankness is merely tested: a value with content comes back with its surrounding blanks.
  if (!value || str::is_blank(*value)) return std::nullopt;
  return value;
}

std::vector<std::string> parse_enum_list(const std::optional<std::string>& value,
                                         const std::vector<std::string>& stored_values, std::string_view label) {
  std::vector<std::string> members;
  std::vector<std::string> unknown;
  if (!value || value->empty()) return members;
  for (const auto& piece : str::split_trimmed(*value, ',')) {
    // The piece is uppercased and compared exactly, so stored_values must be in upper case. With A
    // and B stored, "b, x, B" collects B once and then fails, naming x as it was typed.
    auto upper = uni::to_upper(piece);
    auto it = std::find(stored_values.begin(), stored_values.end(), upper);
    if (it == stored_values.end()) {
      unknown.push_back(piece);
    } else if (std::find(members.begin(), members.end(), *it) == members.end()) {
      members.push_back(*it);
    }
  }
  if (!unknown.empty()) {
    throw ApiError(422, "Unbekannter " + std::string(label) + ": " + str::join(unknown, ", "));
  }
  return members;
}

std::vector<std::string> parse_document_types(const std::optional<std::string>& value) {
  return parse_enum_list(value, db::stored_values<db::DocumentType>(), "Dokumenttyp");
}

}  // namespace ordvena::http
