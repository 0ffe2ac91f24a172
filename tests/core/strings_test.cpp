/*
 * Checks that `quoted` renders text on one line, with quotes, backslashes and control characters
 * made visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/strings.hpp"

namespace ordvena::str {
namespace {

// Single quotes are the default. A text with only an apostrophe gets double quotes, which saves
// escaping; with both kinds it stays in single quotes and the apostrophe is escaped.
TEST(Quoted, EscapesQuotesAndControlCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"rechnung.pdf", "'rechnung.pdf'"},
           {"it's", "\"it's\""},
           {"it's \"x\"", "'it\\'s \"x\"'"},
           {"a\\b", "'a\\\\b'"},
           {"x\n2026-01-01 [INFO] gefälscht", "'x\\n2026-01-01 [INFO] gef\u00e4lscht'"},
           {"a\rb\tc", "'a\\rb\\tc'"},
           {std::string("nul\0esc\x1b" "del\x7f", 12), "'nul\\x00esc\\x1bdel\\x7f'"},
           {"", "''"},
       }) {
    EXPECT_EQ(str::quoted(c.in), c.out) << c.in;
    // Whatever the input, the rendering is one line.
    EXPECT_EQ(str::quoted(c.in).find_first_of("\n\r"), std::string::npos);
  }
}

}  // namespace
}  // namespace ordvena::str
