#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace ordvena::logging {
namespace {

// One entry is one line: control characters inside a message (from a client's file name, a header,
// a model answer) are written as escapes, so nobody can forge an entry of their own.
TEST(LogLines, ControlCharactersInAMessageAreEscaped) {
  test::LogCapture logs;
  struct Case {
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Datei: x\n2026-01-01 10:00:00,000 [INFO] ordvena: gefaelscht", "Datei: x\\n2026-01-01 10:00:00,000 [INFO] ordvena: gefaelscht"},
      {"Wagen\rruecklauf", "Wagen\\rruecklauf"},
      {std::string("Farbe \x1b[31mrot\x7f Ende") + '\0' + "!", "Farbe \\x1b[31mrot\\x7f Ende\\x00!"},
      {"Tab\tbleibt, Umlaute äöü und \\n als Text bleiben", "Tab\tbleibt, Umlaute äöü und \\n als Text bleiben"},
  };
  for (const auto& c : cases) {
    logs.clear();
    get("ordvena.test")->warn("{}", c.text);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[WARNING] ordvena.test: " + c.line);
  }
}

}  // namespace
}  // namespace ordvena::logging
