/*
 * Converts between UTF-8 and code points and builds normalization, case mapping, classification
 * and slicing on top. Functions that work by character decode first, act on code points and encode
 * the result again. Normalization and case folding go through map, which repairs ill-formed input
 * before handing it to utf8proc. The classification predicates rest on the general category of a
 * single code point.
 */
#include "core/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ordvena::uni {
namespace {

// Runs one utf8proc transformation chosen by the option bits. Input is sanitized first because
// utf8proc_map rejects ill-formed UTF-8 with an error.
std::string map(std::string_view s, int options) {
  std::string clean = sanitize_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                        static_cast<utf8proc_ssize_t>(clean.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) throw std::runtime_error(utf8proc_errmsg(n));
  // utf8proc allocates the result with malloc. The holder takes it before the string is built, so
  // it is freed even when that copy throws.
  std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> holder(out, std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

utf8proc_category_t cat(char32_t cp) noexcept { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // The byte count is an upper bound: each code point consumes at least one byte.
  out.reserve(utf8.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // One bad byte gives one U+FFFD and decoding resumes at the next byte. The cut-off sequence
      // E2 82 therefore becomes two replacement characters.
      out.push_back(0xFFFD);
      ++p;
      --left;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // A zero length means the value lies beyond the Unicode range; U+FFFD is written in its place.
  if (n == 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append(out, cp);
  return out;
}

std::string nfc(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }
std::string nfd(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE); }
// COMPAT also replaces compatibility forms: the ligature U+FB01 becomes "fi", whereas nfc keeps
// it.
std::string nfkc(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT); }
std::string nfkd(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); }
// Folding does not normalize: a precomposed é and e plus U+0301 still differ afterwards.
std::string casefold(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_CASEFOLD); }

// Maps one code point to one code point, so the code point count stays the same though the byte
// count may change.
std::string to_lower(std::string_view s) {
  std::string out;
  for (char32_t cp : decode(s)) append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  for (char32_t cp : decode(s)) append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  return out;
}

// Precomposed letters pass unchanged, so decompose first: é survives as it is, but after nfkd it
// is e plus U+0301 and loses the mark.
std::string strip_marks(std::string_view s) {
  std::string out;
  for (char32_t cp : decode(s)) {
    if (cat(cp) != UTF8PROC_CATEGORY_MN) append(out, cp);
  }
  return out;
}

bool is_letter(char32_t cp) noexcept {
  auto c = cat(cp);
  // Range tests like this one rely on utf8proc numbering the subcategories of a group
  // consecutively.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
bool is_digit(char32_t cp) noexcept { return cat(cp) == UTF8PROC_CATEGORY_ND; }
bool is_number(char32_t cp) noexcept {
  auto c = cat(cp);
  // Wider than is_digit: a superscript two (No) is a number but not a digit.
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}
bool is_alnum(char32_t cp) noexcept { return is_letter(cp) || is_number(cp); }
std::string trim(std::string_view s) {
  const std::u32string cps = decode(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return encode(std::u32string_view(cps).substr(b, e - b));
}

bool is_space(char32_t cp) noexcept {
  // These control characters have category Cc, so the separator categories below would miss them.
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F)
    return true;
  auto c = cat(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}
bool is_mark(char32_t cp) noexcept {
  auto c = cat(cp);
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}
bool is_upper(char32_t cp) noexcept { return cat(cp) == UTF8PROC_CATEGORY_LU; }
bool is_lower(char32_t cp) noexcept { return cat(cp) == UTF8PROC_CATEGORY_LL; }
bool is_punct(char32_t cp) noexcept {
  auto c = cat(cp);
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}
const char* category(char32_t cp) noexcept { return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp)); }

std::size_t length(std::string_view s) { return decode(s).size(); }

std::string substr(std::string_view s, std::size_t start, std::size_t count) {
  auto cps = decode(s);
  // Guards the view's substr, which throws for a start beyond the end. A count that is too large
  // is clamped: "Größe" from 2 with count 2 gives "öß".
  if (start >= cps.size()) return {};
  return encode(std::u32string_view(cps).substr(start, count));
}

bool is_valid_utf8(std::string_view s) noexcept {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Well-formed text is returned byte for byte; otherwise the round trip through decode puts in the
// replacements.
std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return encode(decode(s));
}

}  // namespace ordvena::uni
