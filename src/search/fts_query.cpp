/*
 * Turns user text into an FTS5 match expression in two passes. The first cuts the text into terms:
 * balanced quotes give exact phrases, and add_words turns the words between them into prefix
 * phrases or OR markers. The second collects terms linked by OR into groups and joins the groups
 * with AND.
 */
#include "search/fts_query.hpp"

#include "core/unicode.hpp"

namespace ordvena::search {

namespace {

bool is_blank(std::string_view s) {
  for (char32_t cp : uni::decode(s))
    if (!uni::is_space(cp)) return false;
  return true;
}

// A term of the query before grouping: either a quoted phrase or the OR marker.
struct Term {
  bool is_or = false;
  std::string text;
};

// Needs no escaping, because tokens from fts_tokens hold only letters and digits and so cannot
// contain a quote.
std::string quoted_phrase(const std::vector<std::string>& tokens) {
  std::string out = "\"";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += tokens[i];
  }
  out += '"';
  return out;
}

// Text outside balanced phrases: split at white space (stray quotes count as blanks).
void add_words(std::u32string_view text, std::vector<Term>& terms) {
  std::u32string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string w = uni::encode(word);
    word.clear();
    // Only upper-case OR is an operator; "or" is searched as a word. AND is dropped because groups
    // are joined with AND anyway.
    if (w == "OR") {
      terms.push_back({true, {}});
      return;
    }
    if (w == "AND") return;
    // One word can give several tokens, which stay together as a phrase: RE-2024 becomes "RE
    // 2024"*. A word of punctuation alone gives none and disappears.
    auto tokens = fts_tokens(w);
    if (!tokens.empty()) terms.push_back({false, fts_prefix_term(tokens)});
  };
  for (char32_t cp : text) {
    if (cp == U'"' || uni::is_space(cp)) {
      flush();
    } else {
      word.push_back(cp);
    }
  }
  flush();
}

}  // namespace

std::vector<std::string> fts_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char32_t cp : uni::decode(text)) {
    if (uni::is_alnum(cp)) {
      uni::append(current, cp);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next token.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string fts_prefix_term(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return {};
  return quoted_phrase(tokens) + "*";
}

std::string build_fts_query(std::string_view user_text) {
  if (user_text.empty() || is_blank(user_text)) return {};
  const std::u32string cps = uni::decode(user_text);

  std::vector<Term> terms;
  std::size_t pos = 0;
  std::size_t segment_start = 0;
  while (pos < cps.size()) {
    if (cps[pos] == U'"') {
      const auto close = cps.find(U'"', pos + 1);
      // segment_start stays where it was, so the rest, including the unmatched quote, is handled
      // as plain words below.
      if (close == std::u32string::npos) break;  // no balanced phrase after this point
      add_words(std::u32string_view(cps).substr(segment_start, pos - segment_start), terms);
      auto tokens = fts_tokens(uni::encode(std::u32string_view(cps).substr(pos + 1, close - pos - 1)));
      if (!tokens.empty()) terms.push_back({false, quoted_phrase(tokens)});
      pos = close + 1;
      segment_start = pos;
    } else {
      ++pos;
    }
  }
  add_words(std::u32string_view(cps).substr(segment_start), terms);

  // Grouping: an OR marker joins the next term to the previous term's group.
  std::vector<std::vector<std::string>> groups;
  bool join_next = false;
  for (auto& t : terms) {
    if (t.is_or) {
      // A leading OR has no group to join and is ignored; a trailing or doubled one changes
      // nothing.
      if (!groups.empty()) join_next = true;
      continue;
    }
    if (join_next && !groups.empty()) {
      groups.back().push_back(std::move(t.text));
    } else {
      groups.push_back({std::move(t.text)});
    }
    join_next = false;
  }

  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g) out += " AND ";
    const auto& group = groups[g];
    if (group.size() == 1) {
      out += group.front();
      continue;
    }
    // AND binds tighter than OR in FTS5: without parentheses, A AND B OR C would mean (A AND B) OR
    // C.
    out += '(';
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i) out += " OR ";
      out += group[i];
    }
    out += ')';
  }
  return out;
}

}  // namespace ordvena::search
