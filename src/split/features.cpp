/*
 * Reduces the text of one page to a small record of comparable features: counter, identifier
 * hashes, address and salutation flags, dates, header hashes and margin code. extract_features
 * cleans the text once with text_lines, and the parsers then read that same list of lines; the
 * margin code is searched in a separate text of its own. Several parsers look at a share of the
 * lines taken by top_share or bottom_share, so "top" and "bottom" are measured in kept lines, not
 * in distance on the paper. Identifiers are normalised before they are hashed, since two hashes
 * can only be compared for equality. The JSON functions write and reload the same records and must
 * agree on their keys.
 */
#include "split/features.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/json_optional.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace ordvena::split {

namespace {

// Code points that end a line in text_lines. CR and LF are both listed, so a CR LF pair matches
// twice; text_lines steps over the LF itself to keep the pair one break.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// ASCII digits to a number; callers pass at most a few digits.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) {
    // Other characters are skipped, so an empty string gives 0. The callers' patterns allow four
    // digits at most (a year), which keeps the int from overflowing.
    if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> out;
  std::u32string current;
  for (char32_t cp : uni::decode(s)) {
    if (uni::is_space(cp)) {
      // Pushing only a filled buffer means a run of blanks yields no empty token. The last token
      // has no blank after it and needs the push below the loop.
      if (!current.empty()) out.push_back(uni::encode(current));
      current.clear();
    } else {
      current.push_back(cp);
    }
  }
  if (!current.empty()) out.push_back(uni::encode(current));
  return out;
}

// Remove white space, ".", "/" and "-"; upper case.
std::string normalize_value(std::string_view s) {
  std::u32string out;
  for (char32_t cp : uni::decode(s)) {
    // Different spellings of one number must give the same hash: "12.345/6-a" and "123456A" both
    // end up as "123456A".
    if (uni::is_space(cp) || cp == U'.' || cp == U'/' || cp == U'-') continue;
    out.push_back(cp);
  }
  return uni::to_upper(uni::encode(out));
}

// The value behind a reference label: up to 5 tokens of ASCII letters, digits, ".", "/", "-",
// stopping at the first empty token, foreign character or ordinary word (two lower-case letters).
std::string read_reference_value(std::string_view rest) {
  std::string joined;
  int taken = 0;
  for (std::string token : split_unicode_space(rest)) {
    if (taken == 5) break;
    const std::string_view strip = ",;:()";
    size_t b = token.find_first_not_of(strip);
    // A token of nothing but these marks, such as a lone ":", ends the value. Marks are stripped
    // at the ends only; one inside a token is a foreign character and fails the check below.
    if (b == std::string::npos) break;
    size_t e = token.find_last_not_of(strip);
    token = token.substr(b, e - b + 1);
    bool ok = true;
    for (size_t i = 0; i < token.size() && ok; ++i) {
      char c = token[i];
      bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '/' || c == '-';
      if (!allowed) ok = false;
      // Two lower-case letters in a row mark an ordinary word. For "4711 vom 3.5." the token
      // "4711" is taken, "vom" stops the loop, and the result is "4711".
      if (i + 1 < token.size() && c >= 'a' && c <= 'z' && token[i + 1] >= 'a' && token[i + 1] <= 'z') ok = false;
    }
    if (!ok) break;
    joined += token;
    ++taken;
  }
  return normalize_value(joined);
}

// std::unique drops only neighbouring duplicates, so the sort has to come first. The fixed order
// also makes equal sets compare equal, whatever order the page printed them in.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Keeps the order of first appearance, unlike sort_unique. The linear search is fine for the short
// lists built here.
void push_distinct(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

}  // namespace

// ---- JSON -----------------------------------------------------------------------------------------

void to_json(Json& j, const PageCounter& c) { j = Json::array({c.x, c.y ? Json(*c.y) : Json(nullptr)}); }
// The record is reset first, so anything but a filled array leaves x at 0 and y absent. A null or
// missing second element also means that no total was printed.
void from_json(const Json& j, PageCounter& c) {
  c = {};
  if (!j.is_array() || j.empty()) return;
  c.x = j.at(0).is_number() ? j.at(0).get<int>() : 0;
  if (j.size() > 1 && j.at(1).is_number()) c.y = j.at(1).get<int>();
}
void to_json(Json& j, const MarginCode& m) { j = Json::array({m.i, m.n}); }
// An array of fewer than two elements gives 0/0; an element that is not a number leaves just its
// own field at 0.
void from_json(const Json& j, MarginCode& m) {
  m = {};
  if (!j.is_array() || j.size() < 2) return;
  if (j.at(0).is_number()) m.i = j.at(0).get<int>();
  if (j.at(1).is_number()) m.n = j.at(1).get<int>();
}

// The keys here and in from_json below must stay the same. A renamed key would not raise an error
// on reading, because a missing key quietly becomes its default.
void to_json(Json& j, const PageFeatures& f) {
  j = Json::object();
  j["counter"] = optional_json(f.counter);
  j["refs"] = f.refs;
  j["ibans"] = f.ibans;
  j["addr"] = f.addr;
  j["salut"] = f.salut;
  j["dates"] = f.dates;
  j["header"] = f.header;
  j["margin"] = optional_json(f.margin);
}
// Starting from an empty record keeps values from an earlier use of f from surviving when j is not
// an object or lacks a key.
void from_json(const Json& j, PageFeatures& f) {
  f = {};
  if (!j.is_object()) return;
  f.counter = optional_from<PageCounter>(j, "counter");
  f.refs = value_or(j, "refs", std::vector<std::string>{});
  f.ibans = value_or(j, "ibans", std::vector<std::string>{});
  f.addr = value_or(j, "addr", false);
  f.salut = value_or(j, "salut", false);
  f.dates = value_or(j, "dates", std::vector<std::string>{});
  f.header = value_or(j, "header", std::vector<std::string>{});
  f.margin = optional_from<MarginCode>(j, "margin");
}

void to_json(Json& j, const PageRecord& p) {
  j = Json::object();
  j["n"] = p.n;
  j["w"] = p.w;
  j["h"] = p.h;
  j["rot"] = p.rot;
  j["ink"] = p.ink;
  j["top_ink"] = p.top_ink;
  j["blank"] = p.blank;
  j["source"] = p.source;
  j["conf"] = p.conf;
  j["sig"] = optional_json(p.sig);
}
// Reads with the same defaults as the struct, so a record without "source" comes back as "none". A
// page without "sig" has no features at all, which differs from a page whose features are all
// empty.
void from_json(const Json& j, PageRecord& p) {
  p = {};
  if (!j.is_object()) return;
  p.n = value_or(j, "n", 0);
  p.w = value_or(j, "w", 0.0);
  p.h = value_or(j, "h", 0.0);
  p.rot = value_or(j, "rot", 0);
  p.ink = value_or(j, "ink", 0.0);
  p.top_ink = value_or(j, "top_ink", 0.0);
  p.blank = value_or(j, "blank", false);
  p.source = value_or(j, "source", std::string("none"));
  p.conf = value_or(j, "conf", 0.0);
  p.sig = optional_from<PageFeatures>(j, "sig");
}

// ---- Hash and lines --------------------------------------------------------------------------------

std::string short_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest throws instead of yielding some fixed text, which would make unrelated values
  // look equal.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 nicht verfuegbar");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len && out.size() < HASH_LEN; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  // The loop adds two digits per byte, so an odd HASH_LEN would overshoot by one. With 12 it stops
  // exactly after six of the 32 digest bytes.
  out.resize(HASH_LEN);
  return out;
}

std::vector<std::string> text_lines(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::u32string cps = uni::decode(*text);
  auto flush = [&](std::u32string_view raw) {
    std::u32string line;
    int alnum = 0;
    bool pending_space = false;
    for (char32_t cp : raw) {
      if (uni::is_space(cp)) {
        // A blank is only remembered here and written in front of the next visible character.
        // Leading blanks are dropped because the line is still empty, trailing ones because
        // nothing follows: "  Seite   1 " becomes "Seite 1".
        pending_space = !line.empty();
        continue;
      }
      if (pending_space) line.push_back(U' ');
      pending_space = false;
      line.push_back(cp);
      if (uni::is_alnum(cp)) ++alnum;
    }
    if (alnum >= 2) out.push_back(uni::encode(line));
  };
  size_t start = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (!is_line_break(cps[i])) continue;
    flush(std::u32string_view(cps).substr(start, i - start));
    // CR LF is one break; without the extra step the LF would end a second, empty line.
    if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  // Text that does not end in a line break still has its last line to deliver.
  if (start < cps.size()) flush(std::u32string_view(cps).substr(start));
  return out;
}

std::vector<std::string> top_share(const std::vector<std::string>& lines, double share) {
  if (lines.empty()) return {};
  // Ten lines with a share of 0.25 give ceil(2.5) = 3, and a single line gives 1. The cap below
  // matters only for a share above 1.
  auto count = std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(lines.size()) * share)));
  count = std::min(count, lines.size());
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::vector<std::string> bottom_share(const std::vector<std::string>& lines, double share) {
  if (lines.empty()) return {};
  // Ten lines with a share of 0.15 start at floor(8.5) = 8, which leaves the last two. The cap on
  // the next line keeps at least one line even for a share of 0.
  auto from = static_cast<size_t>(std::floor(static_cast<double>(lines.size()) * (1.0 - share)));
  from = std::min(lines.size() - 1, from);
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

// ---- Page counter ----------------------------------------------------------------------------------

std::optional<PageCounter> parse_counter(const std::vector<std::string>& lines) {
  static const Regex seite(R"(\bSeite\s+([0-9]{1,3})(?:\s*(?:von|/)\s*([0-9]{1,3}))?)", Regex::kCaseless);
  // The lookarounds refuse a digit, dot or slash on either side, so a piece of "12/03/2024" is not
  // taken for page 12 of 3.
  static const Regex bare(R"((?<![\d./])([0-9]{1,3})\s*/\s*([0-9]{1,3})(?![\d./]))");
  std::vector<PageCounter> candidates;
  for (const auto& line : lines) {
    for (const auto& m : seite.find_all(line)) {
      PageCounter c{to_int(m.view(1)), std::nullopt};
      if (m.matched(2)) c.y = to_int(m.view(2));
      candidates.push_back(c);
    }
  }
  for (const auto& line : bottom_share(lines, COUNTER_BOTTOM_SHARE)) {
    // Lines with "Seite" were read by the pattern above; skipping them keeps the stricter wording
    // from being reread as a bare pair.
    if (uni::to_lower(line).find("seite") != std::string::npos) continue;
    for (const auto& m : bare.find_all(line)) candidates.push_back({to_int(m.view(1)), to_int(m.view(2))});
  }
  std::optional<PageCounter> first;
  for (const auto& c : candidates) {
    // Drops impossible pairs such as 0/4 or 7/5. The first candidate with a total wins even over
    // an earlier one without: "Seite 3" followed by "Seite 2 von 5" gives 2 of 5. Without any
    // total the first plain number is returned.
    if (c.x < 1 || (c.y && c.x > *c.y)) continue;
    if (c.y) return c;
    if (!first) first = c;
  }
  return first;
}

// ---- References and sender identifiers -------------------------------------------------------------

bool iban_valid(std::string_view iban) {
  if (iban.size() < 15 || iban.size() > 34) return false;
  std::string moved = std::string(iban.substr(4)) + std::string(iban.substr(0, 4));
  // The first four characters go to the end, and the text is then read as one long number with A
  // as 10 up to Z as 35. Taking the remainder after each character keeps the value below 97, so up
  // to 34 characters cannot overflow. A letter adds two digits, hence the factor 100. Lower case
  // or a blank returns false, so callers normalise first.
  unsigned remainder = 0;
  for (char c : moved) {
    if (c >= '0' && c <= '9') {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return remainder == 1;
}

Refs parse_refs(const std::vector<std::string>& lines) {
  static const Regex ref_label(
      R"((?:(?:Kunden|Vertrags|Rechnungs|Versicherungs(?:schein)?|Policen|Mitglieds)[-\s]?(?:Nummer|Nr)\b\.?)"
      R"(|Aktenzeichen|Steuernummer)\s*[:.#]?\s*)",
      Regex::kCaseless);
  static const Regex vat_label(R"(USt\.?[-\s]?Id(?:ent)?\.?[-\s]?(?:Nummer|Nr)?\.?\s*[:.]?\s*)", Regex::kCaseless);
  // Anchored to the start, so the number must follow its label directly. After the two country
  // letters come 8 to 12 letters or digits, with at most one blank before each.
  static const Regex vat_value(R"(^[A-Z]{2}\s?[A-Z0-9](?:\s?[A-Z0-9]){7,11})");
  static const Regex iban(R"(\b[A-Z]{2}[0-9]{2}(?:\s?[A-Z0-9]{4}){2,7}(?:\s?[A-Z0-9]{1,3})?\b)");

  Refs out;
  for (const auto& line : lines) {
    for (const auto& m : ref_label.find_all(line)) {
      std::string value = read_reference_value(std::string_view(line).substr(m.end()));
      auto digits = std::count_if(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      // Short values and values with fewer than two digits are too likely to be stray words: "A-1"
      // shrinks to "A1" and is dropped, while "K-4711" is kept as "K4711".
      if (uni::length(value) < 4 || digits < 2) continue;
      out.refs.push_back(short_hash(value));
    }
    for (const auto& m : vat_label.find_all(line)) {
      std::string rest = uni::to_upper(std::string_view(line).substr(m.end()));
      // The prefixes "UST" and "IBAN" become part of the hashed text, so the two kinds of
      // identifier share one list without being mistaken for each other.
      if (auto v = vat_value.search(rest)) out.ibans.push_back(short_hash("UST" + normalize_value(v->view())));
    }
    std::string upper = uni::to_upper(line);
    // The pattern accepts capitals only, hence the upper-cased copy. It finds mere candidates; the
    // checksum on the normalised value decides which are kept.
    for (const auto& m : iban.find_all(upper)) {
      std::string value = normalize_value(m.view());
      if (iban_valid(value)) out.ibans.push_back(short_hash("IBAN" + value));
    }
  }
  sort_unique(out.refs);
  sort_unique(out.ibans);
  return out;
}

// ---- Address block, salutation, dates --------------------------------------------------------------

AddressBlock detect_address_block(const std::vector<std::string>& lines) {
  // The line must begin with the postcode, optionally led by "D-", and the town needs a capital
  // followed by a small letter. "12345 Berlin" fits; "12345 EUR" does not.
  static const Regex postcode_town(R"(^(?:D\s?-\s?)?\d{5}\s+[A-ZÄÖÜ][a-zäöüß])");
  static const Regex salutation(R"(\bSehr\s+geehrte[rns]?\b|\bGuten\s+Tag\b|\bHallo\b)", Regex::kCaseless);
  AddressBlock out;
  for (const auto& line : top_share(lines, ADDRESS_REGION_SHARE)) {
    if (postcode_town.contains(line)) {
      out.addr = true;
      break;
    }
  }
  // A second pass is needed because the salutation may stand much lower than the address. Each
  // pass stops at its first hit.
  for (const auto& line : top_share(lines, SALUTATION_REGION_SHARE)) {
    if (salutation.contains(line)) {
      out.salut = true;
      break;
    }
  }
  return out;
}

std::vector<std::string> collect_dates(const std::vector<std::string>& lines) {
  using namespace std::chrono;
  static const Regex date(R"((?<!\d)([0-9]{1,2})\.([0-9]{1,2})\.([0-9]{4}|[0-9]{2})(?!\d))");
  std::vector<std::string> out;
  for (const auto& line : top_share(lines, ADDRESS_REGION_SHARE)) {
    for (const auto& m : date.find_all(line)) {
      int y = to_int(m.view(3));
      // Two-digit years turn over at 70: 69 becomes 2069 and 70 becomes 1970.
      if (m.view(3).size() == 2) y += y < 70 ? 2000 : 1900;
      int mo = to_int(m.view(2)), d = to_int(m.view(1));
      if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) continue;
      year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
      // The range check above lets 30.02. through; the calendar check rejects it. Dropped dates do
      // not count towards MAX_DATES.
      if (!ymd.ok()) continue;
      push_distinct(out, fmt::format("{:04}-{:02}-{:02}", y, mo, d));
      if (out.size() >= MAX_DATES) return out;
    }
  }
  return out;
}

// ---- Header lines ----------------------------------------------------------------------------------

std::optional<std::string> normalize_header_line(std::string_view line) {
  std::u32string out;
  bool pending_space = false;
  int letters = 0;
  for (char32_t cp : uni::decode(uni::to_lower(line))) {
    // Each digit becomes one "#", so lines that differ only in their numbers hash alike: "Seite 3
    // von 7" and "Seite 4 von 7" both give "seite # von #". The number of digits still matters,
    // since 12 becomes "##".
    if (uni::is_digit(cp)) cp = U'#';
    bool letter = (cp >= U'a' && cp <= U'z') || cp == U'ä' || cp == U'ö' || cp == U'ü' || cp == U'ß';
    if (!letter && cp != U'#') {  // blanks and every other character separate words
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(cp);
    if (letter) ++letters;
  }
  if (letters < 4) return std::nullopt;
  return uni::encode(out);
}

// Two limits apply: 60 lines give a quarter of 15, which is then cut to 12. Lines too short to
// normalise are left out but still use up a place in the region.
std::vector<std::string> header_hashes(const std::vector<std::string>& lines) {
  auto region = top_share(lines, HEADER_REGION_SHARE);
  if (region.size() > HEADER_MAX_LINES) region.resize(HEADER_MAX_LINES);
  std::vector<std::string> out;
  for (const auto& line : region) {
    if (auto normalized = normalize_header_line(line)) push_distinct(out, short_hash(*normalized));
  }
  return out;
}

// ---- Margin code -----------------------------------------------------------------------------------

std::optional<MarginCode> parse_margin_code(std::optional<std::string_view> margin_text) {
  if (!margin_text) return std::nullopt;
  static const Regex code(R"(/([0-9 .]{1,6})/([0-9 .]{1,6})/)");
  auto digits_of = [](std::string_view s) {
    std::string d;
    for (char c : s) {
      if (c >= '0' && c <= '9') d += c;
    }
    return d;
  };
  // Occurrences may share their slashes ("123/1/2/" inside a longer code), so every start is tried.
  size_t pos = 0;
  while (auto m = code.search(*margin_text, pos)) {
    std::string i = digits_of(m->view(1)), n = digits_of(m->view(2));
    // The pattern admits six characters so that blanks or dots may stand between the digits: "/1
    // 2/3 0/" is read as 12 of 30. The limit of three digits applies after they are removed.
    if (!i.empty() && !n.empty() && i.size() <= 3 && n.size() <= 3) {
      int iv = to_int(i), nv = to_int(n);
      if (iv >= 1 && iv <= nv) return MarginCode{iv, nv};
    }
    // Going on one character after the start, not after the end, keeps the closing slashes usable.
    // In "/9/1/2/" the pair 9 and 1 fails, and the next search finds 1 of 2.
    pos = m->start() + 1;
  }
  return std::nullopt;
}

// Without page text the line list is empty and the text features keep their defaults. The margin
// code does not depend on that text and can still be found.
PageFeatures extract_features(std::optional<std::string_view> text, std::optional<std::string_view> margin_text) {
  auto lines = text_lines(text);
  PageFeatures f;
  f.counter = parse_counter(lines);
  auto refs = parse_refs(lines);
  f.refs = std::move(refs.refs);
  f.ibans = std::move(refs.ibans);
  auto block = detect_address_block(lines);
  f.addr = block.addr;
  f.salut = block.salut;
  f.dates = collect_dates(lines);
  f.header = header_hashes(lines);
  f.margin = parse_margin_code(margin_text);
  return f;
}

}  // namespace ordvena::split
