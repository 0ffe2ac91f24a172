/*
 * Gets a JSON object out of an answer that may wrap it in prose or a code fence, by parsing the
 * whole text, then the first fenced block, then the span between the outermost braces.
 */
#include "analysis/json_tolerant.hpp"

namespace ordvena::analysis {

namespace {

// Parse errors come back as a discarded value instead of an exception. Valid JSON of another kind,
// such as an array, is refused too.
std::optional<Json> as_object(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Content of the first fenced code block, if there is one.
std::optional<std::string_view> fenced_block(std::string_view s) {
  constexpr std::string_view fence = "```";
  std::size_t from = 0;
  while (true) {
    const auto open = s.find(fence, from);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t pos = open + fence.size();
    if (s.substr(pos, 4) == "json") pos += 4;
    if (pos < s.size() && s[pos] == '\r') ++pos;
    if (pos < s.size() && s[pos] == '\n') {
      const std::size_t start = pos + 1;
      // The content ends at the first line break directly followed by the closing fence.
      for (auto nl = s.find('\n', start - 1); nl != std::string_view::npos; nl = s.find('\n', nl + 1)) {
        if (nl < start - 1) continue;
        if (s.substr(nl + 1, fence.size()) == fence) {
          std::size_t end = nl;
          if (end > start && s[end - 1] == '\r') --end;
          // In an empty block the opening line break is also the one before the closing fence, so
          // end lies before start.
          if (end < start) return std::string_view{};
          return s.substr(start, end - start);
        }
      }
      return std::nullopt;
    }
    // Another language tag or inline fence is passed over, and the search goes on one character
    // later.
    from = open + 1;
  }
}

}  // namespace

std::optional<Json> parse_json_object_tolerant(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  if (auto j = as_object(answer)) return j;
  if (auto block = fenced_block(answer)) {
    if (auto j = as_object(*block)) return j;
  }
  const auto first = answer.find('{');
  const auto last = answer.rfind('}');
  // Requiring last > first keeps the unsigned length from wrapping. Two separate objects give one
  // span that does not parse.
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    if (auto j = as_object(answer.substr(first, last - first + 1))) return j;
  }
  return std::nullopt;
}

}  // namespace ordvena::analysis
