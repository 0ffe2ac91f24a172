#pragma once
// Unicode helpers on UTF-8 text (utf8proc underneath). Invalid bytes decode as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace ordvena::uni {

[[nodiscard]] std::u32string decode(std::string_view utf8);
[[nodiscard]] std::string encode(std::u32string_view cps);
void append(std::string& out, char32_t cp);

[[nodiscard]] std::string nfc(std::string_view s);
[[nodiscard]] std::string nfd(std::string_view s);
[[nodiscard]] std::string nfkc(std::string_view s);
[[nodiscard]] std::string nfkd(std::string_view s);
// Full Unicode case folding (for caseless comparison: "Straße" == "STRASSE").
[[nodiscard]] std::string casefold(std::string_view s);
// Simple per-character case mapping.
[[nodiscard]] std::string to_lower(std::string_view s);
[[nodiscard]] std::string to_upper(std::string_view s);
// Remove combining marks (general category Mn).
[[nodiscard]] std::string strip_marks(std::string_view s);

[[nodiscard]] bool is_letter(char32_t cp) noexcept;     // L*
[[nodiscard]] bool is_digit(char32_t cp) noexcept;      // Nd
[[nodiscard]] bool is_number(char32_t cp) noexcept;     // N*
[[nodiscard]] bool is_alnum(char32_t cp) noexcept;      // L* or N*
[[nodiscard]] bool is_space(char32_t cp) noexcept;      // White_Space-like: Zs, Zl, Zp and \t\n\v\f\r, U+0085
[[nodiscard]] bool is_mark(char32_t cp) noexcept;       // M*
[[nodiscard]] bool is_upper(char32_t cp) noexcept;      // Lu
[[nodiscard]] bool is_lower(char32_t cp) noexcept;      // Ll
[[nodiscard]] bool is_punct(char32_t cp) noexcept;      // P*
// Two-letter general category, e.g. "Lu", "Nd", "Zs".
[[nodiscard]] const char* category(char32_t cp) noexcept;

// Length and slicing in code points.
// Without leading and trailing white space in the sense of is_space (no-break spaces and the like).
[[nodiscard]] std::string trim(std::string_view s);
[[nodiscard]] std::size_t length(std::string_view s);
[[nodiscard]] std::string substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);
// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;
// Replace ill-formed sequences by U+FFFD.
[[nodiscard]] std::string sanitize_utf8(std::string_view s);

}  // namespace ordvena::uni
