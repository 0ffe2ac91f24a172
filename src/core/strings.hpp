#pragma once
// Small byte-level text helpers (ASCII rules only; Unicode-aware rules live in core/unicode.hpp).
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::str {

[[nodiscard]] std::string_view trim_view(std::string_view s) noexcept;
[[nodiscard]] inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }
[[nodiscard]] std::vector<std::string> split(std::string_view s, char sep);
// Split at `sep`, trim every piece, drop empty pieces.
[[nodiscard]] std::vector<std::string> split_trimmed(std::string_view s, char sep);
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);
[[nodiscard]] std::string to_lower_ascii(std::string_view s);
[[nodiscard]] std::string to_upper_ascii(std::string_view s);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool is_blank(std::string_view s) noexcept;
// Python's repr() of a text as used in "%r" log formats: the text in single quotes.
[[nodiscard]] std::string quoted(std::string_view s);
// Replace every occurrence of `from` by `to`.
[[nodiscard]] std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace ordvena::str
