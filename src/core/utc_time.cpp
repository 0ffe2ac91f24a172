/*
 * Reads date-time text into a UTC time point with microsecond precision and writes it back in two
 * fixed layouts. Parsing walks a single position through the text with digits and expect, checks
 * the ranges, and subtracts the offset last. Both writers take the time point apart through the
 * same split helper, so they agree on the fields. Unreadable text gives nullopt, or an exception
 * from parse_or_throw.
 */
#include "core/utc_time.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ordvena {
namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits at pos; advances pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  // On failure neither pos nor out changes. Signs and blanks are not digits, so "+5" does not pass
  // as a two-digit field.
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  out = v;
  return true;
}

// A mismatch leaves pos in place, so the same call serves for required and for optional
// characters.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace


// floor rounds towards the earlier microsecond, also for times before 1970, where a plain cast
// would round towards zero.
UtcTime UtcTime::from(system_clock::time_point tp) { return UtcTime(floor<microseconds>(tp)); }

std::optional<UtcTime> UtcTime::parse(std::string_view s) {
  // Leading and trailing blanks are tolerated.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::size_t pos = 0;
  // Fields missing from the text keep these zeros, so a bare date means midnight UTC.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the calendar lacks: 2023-02-29 is refused, 2024-02-29 accepted.
  if (!ymd.ok()) return std::nullopt;
  long long micros = 0;
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T' && s[pos] != 't') return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi)) return std::nullopt;
    if (expect(s, pos, ':')) {
      if (!digits(s, pos, 2, sec)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        int count = 0;
        long long frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits after the sixth are consumed but not added, which also keeps frac from
          // overflowing on long fractions.
          if (count < 6) frac = frac * 10 + (s[pos] - '0');
          ++count;
          ++pos;
        }
        if (count == 0) return std::nullopt;
        // Pads to microseconds: ".5" has count 1, so 5 is multiplied by ten five times to 500000.
        for (int i = count; i < 6; ++i) frac *= 10;
        micros = frac;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (pos < s.size()) {
      char c = s[pos];
      if ((c == 'Z' || c == 'z') && pos + 1 == s.size()) {
        ++pos;
      } else if (c == '+' || c == '-') {
        ++pos;
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size()) {
          // The result is ignored on purpose, as the colon is optional: "+02:00" and "+0200" both
          // give 120 minutes.
          expect(s, pos, ':');
          if (!digits(s, pos, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
      if (pos != s.size()) return std::nullopt;
    }
  }
  // Local time minus offset is UTC, and the date follows: 2026-01-01T00:30+02:00 becomes
  // 2025-12-31 22:30.
  TimePoint tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros} -
                 minutes{offset_minutes};
  return UtcTime(tp);
}

UtcTime UtcTime::parse_or_throw(std::string_view text) {
  auto t = parse(text);
  if (!t) throw std::invalid_argument("Ungueltige Zeitangabe: " + std::string(text));
  return *t;
}

year_month_day UtcTime::date() const { return year_month_day{floor<days>(tp_)}; }

namespace {
struct Parts {
  int y;
  unsigned mo, d;
  long long h, mi, s, us;
};
Parts split(UtcTime::TimePoint tp) {
  // Flooring to the day keeps the rest within 0 to 24 hours even before 1970, so no field of the
  // time of day turns negative.
  auto dp = floor<days>(tp);
  year_month_day ymd{dp};
  auto rest = tp - dp;
  long long us = duration_cast<microseconds>(rest).count();
  Parts p{};
  p.y = static_cast<int>(ymd.year());
  p.mo = static_cast<unsigned>(ymd.month());
  p.d = static_cast<unsigned>(ymd.day());
  p.h = us / 3'600'000'000LL;
  // For 10:30:15.25 us is 37815250000: dividing gives 630 whole minutes, and modulo 60 leaves 30.
  p.mi = us / 60'000'000LL % 60;
  p.s = us / 1'000'000LL % 60;
  p.us = us % 1'000'000LL;
  return p;
}
}  // namespace

std::string UtcTime::to_db() const {
  auto p = split(tp_);
  // Zero-padded fixed widths make text order equal time order for years 0000 to 9999.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", p.y, p.mo, p.d, p.h, p.mi, p.s, p.us);
}

std::string UtcTime::to_iso() const {
  auto p = split(tp_);
  if (p.us == 0) return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", p.y, p.mo, p.d, p.h, p.mi, p.s);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", p.y, p.mo, p.d, p.h, p.mi, p.s, p.us);
}

}  // namespace ordvena
