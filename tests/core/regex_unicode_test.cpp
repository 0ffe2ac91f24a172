/*
 * Checks that regular expressions and text helpers work on Unicode characters and not on bytes,
 * and how they treat invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace ordvena {

TEST(Regex, UnicodeWordClassesAndCaseless) {
  Regex word(R"(\bmüller\b)", Regex::kCaseless);
  EXPECT_TRUE(word.contains("Herr MÜLLER kommt"));
  // The "s" after "Müller" is a word character, so no word boundary follows.
  EXPECT_FALSE(word.contains("Müllerstraße"));
  Regex digits(R"((?<year>\d{4})-(\d{2}))");
  // A named group also keeps its number, so the year is group 1 and the month group 2.
  auto m = digits.search("am 2024-03 fällig");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "2024");
  EXPECT_EQ(*m->named("year"), "2024");
  EXPECT_EQ(m->str(2), "03");
}

TEST(Regex, FindAllReplaceSplitAndInvalidUtf8) {
  Regex ws(R"(\s+)");
  EXPECT_EQ(ws.replace_all("a  b\t c", " "), "a b c");
  EXPECT_EQ(ws.split("a  b c"), (std::vector<std::string>{"a", "b", "c"}));
  Regex group(R"((\w)(\d))");
  EXPECT_EQ(group.replace_all("a1 b2", "$2$1"), "1a 2b");
  EXPECT_EQ(Regex("x*").find_all("äx").size(), 3u);  // "", "x", "": empty matches step over a whole character
  // The literal is split because "a", "b" and "c" would otherwise be read as further hex digits.
  EXPECT_TRUE(Regex("abc").contains(std::string("\xff" "abc")));
  EXPECT_TRUE(Regex(Regex::escape("a.b*(c)")).full_match("a.b*(c)"));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Unicode, NormalisationFoldingAndClasses) {
  EXPECT_EQ(uni::strip_marks(uni::nfkd("Müller")), "Muller");
  // Folding turns "ß" into "ss", which lowercasing would not.
  EXPECT_EQ(uni::casefold("Straße"), uni::casefold("STRASSE"));
  EXPECT_EQ(uni::to_lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(uni::length("äöü"), 3u);
  EXPECT_EQ(uni::substr("äöüß", 1, 2), "öü");
  EXPECT_TRUE(uni::is_letter(U'ß'));
  EXPECT_TRUE(uni::is_digit(U'٣'));
  EXPECT_TRUE(uni::is_space(U'\u00A0'));
  EXPECT_FALSE(uni::is_valid_utf8("\xc3"));
  // The incomplete sequence becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(uni::sanitize_utf8("a\xc3"), "a\xEF\xBF\xBD");
}

}  // namespace ordvena
