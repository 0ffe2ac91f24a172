#pragma once
// Tolerant calendar dates: the single parser for dates written by the model or by people (ISO 8601
// forms, German numeric forms, German month names) and month arithmetic with day clamping.
// Pure functions.
#include <chrono>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace ordvena::analysis {

using Date = std::chrono::year_month_day;

// Text: tried in this order, the first success winning:
//   1. ISO 8601 date: 2025-06-02, 20250602, week dates 2025-W23-1 / 2025W231;
//   2. ISO 8601 date with time ("T" or a blank, a time, optional zone): the date part;
//   3. d.m.yyyy, d/m/yyyy, d.m.yy, d/m/yy (one or two digits for day and month; yy 00-68 is 20yy,
//      69-99 is 19yy);
//   4. "2. Juni 2025", "2 Jun. 2025": German month names only.
// A date that does not exist fails. Empty or absent text gives nothing.
[[nodiscard]] std::optional<Date> parse_date_lenient(std::optional<std::string_view> text);
[[nodiscard]] inline std::optional<Date> parse_date_lenient(const Date& date) { return date; }
template <typename Duration>
[[nodiscard]] std::optional<Date> parse_date_lenient(const std::chrono::sys_time<Duration>& t) {
  return Date{std::chrono::floor<std::chrono::days>(t)};
}
template <typename Duration>
[[nodiscard]] std::optional<Date> parse_date_lenient(const std::chrono::local_time<Duration>& t) {
  return Date{std::chrono::floor<std::chrono::days>(t)};
}
// JSON input: a text is parsed as above; null and any other kind give nothing.
std::optional<Date> parse_date_lenient_json(const Json& value);
template <typename J>
requires std::same_as<std::remove_cvref_t<J>, Json>
[[nodiscard]] std::optional<Date> parse_date_lenient(const J& value) { return parse_date_lenient_json(value); }

// Move by whole months (negative goes back) and clamp the day to the target month's last day:
// 31 January + 1 gives 28/29 February.
[[nodiscard]] Date add_months(const Date& date, int months);

// ISO 8601 text YYYY-MM-DD of a valid date.
[[nodiscard]] std::string iso_date(const Date& date);

}  // namespace ordvena::analysis
