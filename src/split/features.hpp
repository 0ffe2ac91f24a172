#pragma once
// Page features of a batch scan: what the transition scorer knows about each page. Pure functions.
//
// Privacy: reference, contract and customer numbers, IBANs, VAT identification numbers and header
// lines are kept only as short hashes (first 12 hex digits of SHA-256); equality is all the scorer needs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ordvena::split {

inline constexpr size_t HASH_LEN = 12;

// Fixed extraction limits.
inline constexpr double HEADER_REGION_SHARE = 0.25;
inline constexpr size_t HEADER_MAX_LINES = 12;
inline constexpr double ADDRESS_REGION_SHARE = 0.35;  // also the date region
inline constexpr double SALUTATION_REGION_SHARE = 0.65;
inline constexpr double COUNTER_BOTTOM_SHARE = 0.15;
inline constexpr size_t MAX_DATES = 3;

// Printed page counter: page x of total y (y absent when no total is printed). JSON [x, y|null].
struct PageCounter {
  int x = 0;
  std::optional<int> y;
  bool operator==(const PageCounter&) const = default;
};

// Vertical print-shop code in the left margin: page i of a mailing of n pages. JSON [i, n].
struct MarginCode {
  int i = 0;
  int n = 0;
  bool operator==(const MarginCode&) const = default;
};

// Feature record of one page ("sig").
struct PageFeatures {
  std::optional<PageCounter> counter;
  std::vector<std::string> refs;    // sorted, distinct short hashes of reference numbers
  std::vector<std::string> ibans;   // sorted, distinct short hashes of IBANs and VAT ids
  bool addr = false;                // postcode-and-town line in the top 35 % of the lines
  bool salut = false;               // salutation in the top 65 % of the lines
  std::vector<std::string> dates;   // up to 3 distinct ISO dates from the top 35 %
  std::vector<std::string> header;  // distinct short hashes of normalised header lines, in order
  std::optional<MarginCode> margin;
  bool operator==(const PageFeatures&) const = default;
};

// Page record of a batch, in page order.
struct PageRecord {
  int n = 0;             // 1-based page number
  double w = 0.0;        // width in PDF points as stored (not corrected for rotation)
  double h = 0.0;        // height in PDF points as stored
  int rot = 0;           // rotation in degrees as stored
  double ink = 0.0;      // share of dark pixels
  double top_ink = 0.0;  // share of dark pixels in the top 15 %
  bool blank = false;
  std::string source = "none";  // "digital", "ocr", "none", "skipped"
  double conf = 0.0;
  std::optional<PageFeatures> sig;  // null for a skipped page
};

// JSON forms as stored (keys in the stored order). Reading is tolerant: missing keys take defaults.
void to_json(Json& j, const PageCounter& c);
void from_json(const Json& j, PageCounter& c);
void to_json(Json& j, const MarginCode& m);
void from_json(const Json& j, MarginCode& m);
void to_json(Json& j, const PageFeatures& f);
void from_json(const Json& j, PageFeatures& f);
void to_json(Json& j, const PageRecord& p);
void from_json(const Json& j, PageRecord& p);

// First 12 lower-case hex digits of SHA-256 over the UTF-8 bytes.
[[nodiscard]] std::string short_hash(std::string_view text);

// Split into lines, collapse white space runs to one blank, trim, keep lines with at least 2 letters
// or digits.
[[nodiscard]] std::vector<std::string> text_lines(std::optional<std::string_view> text);

// First max(1, ceil(count * share)) lines; empty for no lines.
[[nodiscard]] std::vector<std::string> top_share(const std::vector<std::string>& lines, double share);
// Lines from index min(count - 1, floor(count * (1 - share))) to the end; empty for no lines.
[[nodiscard]] std::vector<std::string> bottom_share(const std::vector<std::string>& lines, double share);

// "Seite x [von|/ y]" anywhere, bare "x / y" in the bottom 15 %; x >= 1, x <= y.
[[nodiscard]] std::optional<PageCounter> parse_counter(const std::vector<std::string>& lines);

struct Refs {
  std::vector<std::string> refs;   // reference numbers
  std::vector<std::string> ibans;  // sender identifiers: IBANs and VAT ids
};
[[nodiscard]] Refs parse_refs(const std::vector<std::string>& lines);

// ISO 13616 check on a normalised IBAN (upper case, no blanks): length 15-34 and mod 97 == 1.
[[nodiscard]] bool iban_valid(std::string_view iban);

struct AddressBlock {
  bool addr = false;
  bool salut = false;
};
[[nodiscard]] AddressBlock detect_address_block(const std::vector<std::string>& lines);

// Up to 3 distinct d.m.yyyy / d.m.yy dates from the top 35 % of the lines, ISO form, in order.
[[nodiscard]] std::vector<std::string> collect_dates(const std::vector<std::string>& lines);

// Lower case, digits to "#", other characters than a-z äöüß # and blank to one blank, collapsed;
// nothing when fewer than 4 letters remain.
[[nodiscard]] std::optional<std::string> normalize_header_line(std::string_view line);
[[nodiscard]] std::vector<std::string> header_hashes(const std::vector<std::string>& lines);

// First "/i/n/" code with 1 <= i <= n in the margin strip text; nothing without text.
[[nodiscard]] std::optional<MarginCode> parse_margin_code(std::optional<std::string_view> margin_text);

[[nodiscard]] PageFeatures extract_features(std::optional<std::string_view> text,
                                            std::optional<std::string_view> margin_text);

}  // namespace ordvena::split
