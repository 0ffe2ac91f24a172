#include "analysis/prompt_safety.hpp"

#include <algorithm>

#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace ordvena::analysis {

namespace {

void append_reversed(std::string& rev, std::string_view s) { rev.append(s.rbegin(), s.rend()); }

}  // namespace

std::string neutralize_prompt_tags(std::optional<std::string_view> text,
                                   const std::vector<std::string_view>& tag_names) {
  if (!text || text->empty()) return {};
  std::string alternatives;
  for (auto name : tag_names) {
    if (name.empty()) continue;
    if (!alternatives.empty()) alternatives += '|';
    alternatives += Regex::escape(name);
  }
  if (alternatives.empty()) return std::string(*text);
  // \s and \w follow Unicode (UCP): the name must not run on into a letter, digit or underscore.
  const Regex tag("^<\\s*(/)?\\s*(" + alternatives + ")(?!\\w)[^<>]*>\\z", Regex::kCaseless);

  // Defusing an inner tag can turn its surroundings into a tag: in "</document_ocr <document_ocr>>" the
  // outer "</document_ocr ...>" only closes once the inner tag is gone. Working from the last "<" to the
  // first, every candidate is tested against text that is already final, so nested tags are caught in
  // one linear pass. `rev` holds the finished text behind the current "<", reversed.
  const std::string_view s = *text;
  std::string rev;
  rev.reserve(s.size());
  size_t end = s.size();
  while (end > 0) {
    const size_t lt = s.rfind('<', end - 1);
    if (lt == std::string_view::npos) {
      append_reversed(rev, s.substr(0, end));
      break;
    }
    const std::string_view segment = s.substr(lt, end - lt);
    // A candidate runs from "<" to the first "<" or ">" after it.
    std::string window;
    size_t from_rev = 0;
    const size_t gt = segment.find('>', 1);
    if (gt != std::string_view::npos) {
      window = segment.substr(0, gt + 1);
    } else {
      window = segment;
      for (size_t k = rev.size(); k-- > 0;) {
        window += rev[k];
        ++from_rev;
        if (rev[k] == '<' || rev[k] == '>') break;
      }
    }
    auto m = tag.search(window);
    if (!m) {
      append_reversed(rev, segment);
    } else {
      std::string replacement = "&lt;";
      if (m->matched(1)) replacement += '/';
      replacement += uni::to_lower(m->view(2));
      replacement += "&gt;";
      if (gt != std::string_view::npos) {
        append_reversed(rev, segment.substr(gt + 1));
      } else {
        rev.resize(rev.size() - from_rev);
      }
      append_reversed(rev, replacement);
    }
    end = lt;
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

}  // namespace ordvena::analysis
