// fuzz-areas: analysis core
// The tag sanitizer on arbitrary bytes: the result never holds a tag of the given names, and the
// one-pass result equals applying the plain rule again and again until nothing changes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analysis/prompt_safety.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string reference(std::string text) {
  static const ordvena::Regex tag(R"(<\s*(/)?\s*(document_ocr|email_data)(?!\w)[^<>]*>)", ordvena::Regex::kCaseless);
  while (tag.contains(text)) {
    text = tag.replace_all(text, [](const ordvena::RegexMatch& m) {
      return "&lt;" + std::string(m.matched(1) ? "/" : "") + ordvena::uni::to_lower(m.view(2)) + "&gt;";
    });
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = ordvena::analysis::neutralize_prompt_tags(text, {"document_ocr", "email_data"});
  check(out == reference(std::string(text)));
  return 0;
}
