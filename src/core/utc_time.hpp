#pragma once
// UTC date-times as the database stores them and the API shows them.
//
// Stored form: "YYYY-MM-DD HH:MM:SS.ffffff" without offset (always written with six fractional
// digits). Values produced by the database default CURRENT_TIMESTAMP lack the fraction
// ("YYYY-MM-DD HH:MM:SS"); both forms are read. A value without offset is taken to be UTC already;
// a value with an offset ("Z", "+02:00", "+0200", "+02") is converted to UTC.
// API form: ISO 8601 with an explicit "+00:00" offset, so browsers never read it as local time.
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace ordvena {

class UtcTime {
public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  UtcTime() = default;
  explicit UtcTime(TimePoint tp) : tp_(tp) {}

  // Current wall-clock time (system clock). Code with an injected Clock uses from(clock.now()).
  [[nodiscard]] static UtcTime now();
  [[nodiscard]] static UtcTime from(std::chrono::system_clock::time_point tp);

  // Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.f...]]" (blank or "T" between date and time) with an
  // optional offset. More than six fractional digits are truncated. Returns nullopt for anything else.
  [[nodiscard]] static std::optional<UtcTime> parse(std::string_view text);
  // Same, but throws std::invalid_argument for unreadable text.
  [[nodiscard]] static UtcTime parse_or_throw(std::string_view text);

  // "2026-10-17 10:00:00.000000"
  [[nodiscard]] std::string to_db() const;
  // "2026-10-17T10:00:00+00:00", with ".ffffff" before the offset when the microseconds are not zero.
  [[nodiscard]] std::string to_iso() const;

  [[nodiscard]] TimePoint time_point() const noexcept { return tp_; }
  [[nodiscard]] std::chrono::system_clock::time_point to_system() const {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp_);
  }
  // The UTC calendar date.
  [[nodiscard]] std::chrono::year_month_day date() const;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;

private:
  TimePoint tp_{};
};

// Write helper for nullable columns: nullopt stays nullopt (NULL).
[[nodiscard]] inline std::optional<std::string> to_db(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return t->to_db();
}

// Reads a nullable stored text; an unreadable text reads as nullopt.
[[nodiscard]] inline std::optional<UtcTime> utc_from_db(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return UtcTime::parse(*text);
}

}  // namespace ordvena
