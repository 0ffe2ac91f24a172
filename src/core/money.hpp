#pragma once
// Exact decimal amounts with two places, held as integer cents. Amounts never pass through a
// floating-point number in arithmetic; only the database column (an SQLite number) is written and
// read as a double, rounded to whole cents on the way back.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ordvena {

class Money {
public:
  constexpr Money() = default;
  [[nodiscard]] static constexpr Money from_cents(std::int64_t cents) { return Money(cents); }

  // Parses "12", "12.3", "-12.34", "+0,5" (point or comma as decimal mark, no thousands separators).
  // More than two fractional digits are rounded half to even (12.345 -> 12.34, 12.355 -> 12.36).
  // Returns nullopt for anything else, including more than 15 integer digits.
  [[nodiscard]] static std::optional<Money> parse(std::string_view text);
  // Rounds a stored SQLite number to whole cents.
  [[nodiscard]] static Money from_db_number(double value);

  [[nodiscard]] constexpr std::int64_t cents() const noexcept { return cents_; }
  // "12.34", "-0.50", "0.00": always two decimal places, point as decimal mark.
  [[nodiscard]] std::string to_string() const;
  // The value for binding to the NUMERIC(12, 2) column.
  [[nodiscard]] double to_db_number() const noexcept { return static_cast<double>(cents_) / 100.0; }
  // Whether the amount fits the column's 12 digits with 2 after the point.
  [[nodiscard]] constexpr bool fits_numeric_12_2() const noexcept {
    return cents_ < 1'000'000'000'000LL && cents_ > -1'000'000'000'000LL;
  }

  constexpr Money operator-() const { return Money(-cents_); }
  constexpr Money& operator+=(Money o) { cents_ += o.cents_; return *this; }
  constexpr Money& operator-=(Money o) { cents_ -= o.cents_; return *this; }
  friend constexpr Money operator+(Money a, Money b) { return Money(a.cents_ + b.cents_); }
  friend constexpr Money operator-(Money a, Money b) { return Money(a.cents_ - b.cents_); }
  friend constexpr Money operator*(Money a, std::int64_t n) { return Money(a.cents_ * n); }
  friend constexpr auto operator<=>(Money, Money) = default;

private:
  constexpr explicit Money(std::int64_t cents) : cents_(cents) {}
  std::int64_t cents_ = 0;
};

}  // namespace ordvena
