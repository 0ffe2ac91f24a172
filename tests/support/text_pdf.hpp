#pragma once
// A PDF with a text layer in the standard Helvetica font (ASCII text), one list of lines per page:
// what a scanner's text layer or an office export gives the text extraction.
#include <string>
#include <vector>

namespace ordvena::test {

[[nodiscard]] std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

}  // namespace ordvena::test
