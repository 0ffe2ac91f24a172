#pragma once
// Five-field cron expressions (minute hour day-of-month month day-of-week), evaluated in local time.
//
// Syntax per field: "*", a number, a range "a-b", a step "*/s", "a-b/s" or "a/s", and lists of these
// separated by ","; months and weekdays also by their English three-letter names; weekday 0 and 7 are
// Sunday. When both day fields are restricted, a day matches if either matches (classic cron).
#include <bitset>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace ordvena::mail {

inline constexpr const char* CRON_INVALID_MESSAGE =
    "Ungültiger CRON-Ausdruck — erwartet werden 5 Felder (Minute Stunde Tag Monat Wochentag), z.B. „0 8 * * *“.";

class CronError : public std::runtime_error {
public:
  explicit CronError(const std::string& details) : std::runtime_error(details) {}
};

class CronExpression {
public:
  // Raises CronError for anything but five valid fields.
  static CronExpression parse(std::string_view text);

  // The first local minute strictly after `after` at which the expression fires (none when it
  // never does, e.g. "0 0 30 2 *"). Times are local wall-clock times counted as seconds.
  [[nodiscard]] std::optional<std::chrono::sys_seconds> next_local_after(std::chrono::sys_seconds local_after) const;

  // The next firing after the absolute time `after`, with the fields read in the zone `tz` (UTC
  // when null). A local time skipped by a clock change fires at the end of the gap; a repeated one
  // fires at its first occurrence.
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> next_after(
      std::chrono::system_clock::time_point after, const date::time_zone* tz) const;

private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

// Blank runs collapsed and the text trimmed; empty becomes none; otherwise it must be a valid
// five-field expression (CronError otherwise).
[[nodiscard]] std::optional<std::string> normalize_cron_expression(const std::optional<std::string>& text);

}  // namespace ordvena::mail
