#pragma once
// Shared query-parameter helpers of the list and search endpoints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::http {

// An empty or blank parameter ("?amount_min=") counts as not given.
[[nodiscard]] std::optional<std::string> empty_to_none(const std::optional<std::string>& value);

// Comma-separated enumeration values, matched without regard to case against the stored values;
// members in order of first appearance without duplicates. Unknown pieces give 422
// "Unbekannter <label>: a, b".
[[nodiscard]] std::vector<std::string> parse_enum_list(const std::optional<std::string>& value,
                                                       const std::vector<std::string>& stored_values,
                                                       std::string_view label);

// The document types (label "Dokumenttyp").
[[nodiscard]] std::vector<std::string> parse_document_types(const std::optional<std::string>& value);

}  // namespace ordvena::http
