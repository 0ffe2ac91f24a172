#include "core/slug.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/unicode.hpp"

namespace ordvena {
namespace {

bool is_ascii_space(char c) {
  // White space of ASCII text: blank, \t \n \v \f \r and the separators \x1c-\x1f.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string random_hex8() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Zufallsquelle nicht verfuegbar");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace

std::string transliterate_ascii(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (char32_t cp : uni::decode(text)) {
    switch (cp) {
      case U'ä': replaced += "ae"; break;
      case U'ö': replaced += "oe"; break;
      case U'ü': replaced += "ue"; break;
      case U'Ä': replaced += "Ae"; break;
      case U'Ö': replaced += "Oe"; break;
      case U'Ü': replaced += "Ue"; break;
      case U'ß': replaced += "ss"; break;
      case U'\u1E9E': replaced += "SS"; break;
      default: uni::append(replaced, cp);
    }
  }
  std::string stripped = uni::strip_marks(uni::nfkd(replaced));
  std::string out;
  out.reserve(stripped.size());
  for (char c : stripped)
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  return out;
}

std::string generate_slug(std::string_view name) {
  std::string ascii = transliterate_ascii(name);
  // Lower-case and keep a-z, 0-9, whitespace and "-"; whitespace runs become one "-".
  std::string step;
  bool in_space = false;
  for (char c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_ascii_space(c)) {
      if (!in_space) step.push_back('-');
      in_space = true;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      step.push_back(c);
      in_space = false;
    }
    // Deleted characters do not end a whitespace run: "a & b" -> "a  b" -> "a-b".
  }
  // Collapse "-" runs, then strip them at both ends (the order of the two makes no difference).
  std::string slug;
  for (char c : step) {
    if (c == '-' && !slug.empty() && slug.back() == '-') continue;
    slug.push_back(c);
  }
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) return "bereich-" + random_hex8();
  return slug;
}

}  // namespace ordvena
