/*
 * Converts amounts between text, database doubles and integer cents. Parsing works digit by digit
 * in integers, so no binary fraction can shift a cent. The sign is set aside first and applied
 * last, which makes rounding the same on both sides of zero.
 */
#include "core/money.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ordvena {

std::optional<Money> Money::parse(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t pos = 0;
  std::int64_t whole = 0;
  int int_digits = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Fifteen digits keep whole * 100 plus the fraction below 10^17, well inside the int64 range.
    if (++int_digits > 15) return std::nullopt;
    whole = whole * 10 + (s[pos] - '0');
    ++pos;
  }
  std::int64_t frac = 0;
  int frac_digits = 0;
  bool round_digit_seen = false;
  int round_digit = 0;
  bool sticky = false;  // any non-zero digit after the rounding digit
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      int d = s[pos] - '0';
      if (frac_digits < 2) {
        frac = frac * 10 + d;
        ++frac_digits;
      } else if (!round_digit_seen) {
        round_digit_seen = true;
        round_digit = d;
      } else if (d != 0) {
        sticky = true;
      }
      ++pos;
    }
    // A lone mark such as "." is rejected, while ".5" and "5." pass.
    if (frac_digits == 0 && int_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  while (frac_digits < 2) {
    frac *= 10;
    ++frac_digits;
  }
  std::int64_t cents = whole * 100 + frac;
  // 12.345 gives 1234 cents and rounding digit 5 with nothing after it; 1234 is even, so it stays.
  // 12.3451 sets sticky and becomes 1235.
  if (round_digit > 5 || (round_digit == 5 && (sticky || (cents % 2) == 1))) ++cents;
  return Money(negative ? -cents : cents);
}

// Rounding absorbs the error of the double: 0.29 * 100.0 is slightly below 29, and a plain cast
// would cut it to 28.
Money Money::from_db_number(double value) { return Money(static_cast<std::int64_t>(std::llround(value * 100.0))); }

std::string Money::to_string() const {
  // The sign is printed separately because -50 / 100 is 0 and would lose the minus.
  std::int64_t abs = cents_ < 0 ? -cents_ : cents_;
  return fmt::format("{}{}.{:02}", cents_ < 0 ? "-" : "", abs / 100, abs % 100);
}

}  // namespace ordvena
