/*
 * Builds the German number and date texts, file-name parts and CSV lines from plain values,
 * without shared state. Both amount formats go through format_amount and differ only in the
 * grouping dots, while csv_line passes each value through csv_field.
 */
#include "tax/formats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/slug.hpp"

namespace ordvena::tax {
namespace {

// Expects digits without a sign. A dot goes in wherever the number of digits left is a multiple of
// three: "1234567" gets one before index 1 and index 4, giving "1.234.567".
std::string group_thousands(std::string digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string format_amount(Money amount, bool thousands) {
  const std::int64_t cents = amount.cents();
  // Adding 1 before the negation avoids overflow for the smallest 64-bit value, which has no
  // positive counterpart. For -5 this gives 4, then 5.
  const std::uint64_t abs = cents < 0 ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  std::string whole = std::to_string(abs / 100);
  char frac[3];
  std::snprintf(frac, sizeof frac, "%02u", static_cast<unsigned>(abs % 100));
  if (thousands) whole = group_thousands(std::move(whole));
  // The sign comes from cents, not from the whole part, so -5 cents become "-0,05".
  return (cents < 0 ? "-" : "") + whole + "," + frac;
}

bool is_blank_or_underscore(char c) {
  return c == '_' || c == ' ';
}

}  // namespace

std::string format_amount_de(Money amount) { return format_amount(amount, true); }

std::string format_amount_csv(Money amount) { return format_amount(amount, false); }

std::string format_date_de(const std::optional<db::Date>& date) {
  if (!date || !date->ok()) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(date->day()),
                static_cast<unsigned>(date->month()), static_cast<int>(date->year()));
  return buf;
}

std::string count_label(std::size_t n) { return std::to_string(n) + (n == 1 ? " Beleg" : " Belege"); }

std::string safe_filename(std::string_view text) {
  const std::string ascii = transliterate_ascii(text);
  std::string replaced;
  replaced.reserve(ascii.size());
  for (char c : ascii) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == ' ';
    replaced += keep ? c : '_';
  }
  // Underscores and blanks count alike: each run becomes one "_", none at either end.
  std::string out;
  for (std::size_t i = 0; i < replaced.size();) {
    if (is_blank_or_underscore(replaced[i])) {
      while (i < replaced.size() && is_blank_or_underscore(replaced[i])) ++i;
      // A run is written only between kept characters, which trims both ends: " A/ B_" becomes
      // "A_B".
      if (!out.empty() && i < replaced.size()) out += '_';
    } else {
      out += replaced[i++];
    }
  }
  // Only ASCII is left at this point, so cutting by bytes cannot split a character.
  if (out.size() > 80) out.resize(80);
  return out;
}

std::string csv_field(std::string_view value, bool formula_guard) {
  std::string v(value);
  // The guard runs before the quoting, so the apostrophe ends up inside the quotes: =A1;B becomes
  // "'=A1;B".
  if (formula_guard && !v.empty() &&
      (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r' || v[0] == '\n')) {
    v.insert(v.begin(), '\'');
  }
  if (v.find_first_of(";\"\r\n") == std::string::npos) return v;
  std::string quoted = "\"";
  for (char c : v) {
    // A quote inside a quoted field is doubled, as CSV readers expect.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string csv_line(const std::vector<std::string>& values, const std::vector<std::size_t>& raw_columns) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) line += ';';
    // Raw columns skip only the formula guard; quoting still applies to them.
    const bool raw = std::find(raw_columns.begin(), raw_columns.end(), i) != raw_columns.end();
    line += csv_field(values[i], !raw);
  }
  return line + "\r\n";
}

}  // namespace ordvena::tax
