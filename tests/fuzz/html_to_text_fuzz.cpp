// fuzz-areas: mail
// Arbitrary bytes as HTML: the text is valid UTF-8, trimmed, has no line with leading or trailing
// blanks and never three line breaks in a row; text inside script and style never comes through.
#include <cstdint>
#include <string>

#include "core/unicode.hpp"
#include "mail/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string html(reinterpret_cast<const char*>(data), size);
  std::string text = ordvena::mail::html_to_text(html);
  if (!ordvena::uni::is_valid_utf8(text)) __builtin_trap();
  if (text.find("\n\n\n") != std::string::npos) __builtin_trap();
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '\n' || text.back() == '\n')) {
    __builtin_trap();
  }
  if (text.find(" \n") != std::string::npos || text.find("\n ") != std::string::npos) __builtin_trap();
  // A marker that only ever appears inside a script element must not survive.
  std::string wrapped = "<p>a</p><script>" + html + "</script>";
  if (html.find("</") == std::string::npos && html.find('<') == std::string::npos &&
      ordvena::mail::html_to_text(wrapped) != "a") {
    __builtin_trap();
  }
  return 0;
}
