/*
 * Cuts, joins, compares and escapes text byte by byte, without decoding UTF-8. Trimming is the
 * shared base: split_trimmed and is_blank both decide what counts as empty through trim_view.
 * Apart from trim_view, which points into its input, the functions that produce text return fresh
 * copies.
 */
#include "core/strings.hpp"

#include <cctype>

namespace ordvena::str {

// The view shares the caller's storage, so it must not outlive the text behind s. Blank or empty
// input gives an empty view.
std::string_view trim_view(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// n separators give n + 1 pieces: "a,,b," yields "a", "", "b", "", and empty input yields one
// empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::vector<std::string> split_trimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (auto& piece : split(s, sep)) {
    auto t = trim_view(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up have
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  // Equal sizes are a precondition of the loop, which indexes b by a's length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_blank(std::string_view s) noexcept { return trim_view(s).empty(); }

std::string quoted(std::string_view s) {
  // Like Python's repr(): double quotes only when the text holds a single quote and no double quote.
  const bool use_double = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Just the chosen quote is escaped; a text holding both kinds is wrapped in single quotes, and
    // its double quotes stay bare.
    if (c == '\\' || ch == quote) {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Control characters never reach a log line raw: a client text cannot start a line of its own.
      out += "\\x";
      // Two digits, high half first: byte 0x1b becomes \x1b.
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at start forever without advancing.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Scanning resumes behind the match, so inserted text is not searched again: "aaa" with "aa"
    // to "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace ordvena::str
