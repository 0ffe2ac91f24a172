/*
 * Turns a five-field cron text into one bitset per field and searches forward for the next firing
 * time. Parsing checks ranges and names; the search then runs on plain local clock values, and a
 * second step maps each candidate onto the real time line, where clock changes are handled.
 * Normalising reuses the parser purely as a check and returns text.
 */
#include "mail/cron.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/strings.hpp"

namespace ordvena::mail {

namespace {

// Position gives the value: a match at index i means i + names_base, so "mar" is 2 + 1 = 3 and
// "sun" is 0.
constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Limits and names of one field. `max` also bounds the step and must stay below the size of the
// bitset being filled.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  const char* const* names;  // index 0 stands for `names_base`
  int name_count;
  int names_base;
};

int parse_value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) throw CronError(std::string("leerer Wert in ") + spec.name);
  // Names are tried only for three characters starting with a letter. An unknown one falls through
  // to the number parser and fails there.
  if (spec.names != nullptr && text.size() == 3 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string lower = str::to_lower_ascii(text);
    for (int i = 0; i < spec.name_count; ++i) {
      if (lower == spec.names[i]) return i + spec.names_base;
    }
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, otherwise "5x" would pass as 5.
  if (ec != std::errc{} || ptr != text.data() + text.size()) {
    throw CronError(std::string("ungueltiger Wert in ") + spec.name + ": " + std::string(text));
  }
  if (v < spec.min || v > spec.max) throw CronError(std::string("Wert ausserhalb des Bereichs in ") + spec.name);
  return v;
}

// Fills `bits` (index = value) and tells whether the field was restricted (not a plain "*").
template <std::size_t N>
bool parse_field(std::string_view text, const FieldSpec& spec, std::bitset<N>& bits) {
  bool restricted = text != "*";
  for (const auto& item : str::split(text, ',')) {
    std::string_view it = item;
    int step = 1;
    if (auto slash = it.find('/'); slash != std::string_view::npos) {
      std::string_view s = it.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      // A step of 0 would keep the fill loop below from ending.
      if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size() || step < 1 || step > spec.max) {
        throw CronError(std::string("ungueltige Schrittweite in ") + spec.name);
      }
      it = it.substr(0, slash);
    }
    int lo;
    int hi;
    if (it == "*") {
      lo = spec.min;
      hi = spec.max;
    } else if (auto dash = it.find('-'); dash != std::string_view::npos) {
      lo = parse_value(it.substr(0, dash), spec);
      hi = parse_value(it.substr(dash + 1), spec);
      // Ranges do not wrap: "fri-mon" is 5 to 1 and is refused, while "fri-7" covers Friday to
      // Sunday.
      if (hi < lo) throw CronError(std::string("leerer Bereich in ") + spec.name);
    } else {
      lo = parse_value(it, spec);
      // Looks at `item` because `it` has already lost its step. For minutes, "5/15" gives 5, 20,
      // 35, 50, but "5" gives 5 alone.
      hi = item.find('/') != std::string::npos ? spec.max : lo;  // "a/s": from a to the end
    }
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<std::size_t>(v));
  }
  return restricted;
}

}  // namespace

CronExpression CronExpression::parse(std::string_view text) {
  auto fields = str::split_trimmed(text, ' ');
  if (fields.size() != 5) throw CronError("erwartet werden 5 Felder");
  CronExpression e;
  static const FieldSpec kMinute{"Minute", 0, 59, nullptr, 0, 0};
  static const FieldSpec kHour{"Stunde", 0, 23, nullptr, 0, 0};
  static const FieldSpec kDay{"Tag", 1, 31, nullptr, 0, 0};
  static const FieldSpec kMonth{"Monat", 1, 12, kMonthNames.data(), 12, 1};
  static const FieldSpec kWeekday{"Wochentag", 0, 7, kDayNames.data(), 7, 0};
  parse_field(fields[0], kMinute, e.minutes_);
  parse_field(fields[1], kHour, e.hours_);
  e.days_restricted_ = parse_field(fields[2], kDay, e.days_);
  parse_field(fields[3], kMonth, e.months_);
  // Weekdays are read into eight bits because 7 is accepted as Sunday, then folded onto bit 0:
  // "5-7" sets 5, 6 and 0.
  std::bitset<8> wd;
  e.weekdays_restricted_ = parse_field(fields[4], kWeekday, wd);
  for (int i = 0; i < 7; ++i) e.weekdays_[static_cast<std::size_t>(i)] = wd[static_cast<std::size_t>(i)];
  if (wd[7]) e.weekdays_.set(0);
  return e;
}

// Tests month, day, hour and minute in that order and skips a whole unit on the first mismatch.
// Each jump lands on the start of the next unit, so no firing is passed over, and the loop starts
// again at the month because a jump may cross into a new one.
std::optional<std::chrono::sys_seconds> CronExpression::next_local_after(std::chrono::sys_seconds local_after) const {
  using namespace std::chrono;
  // Makes the result strictly later: 07:59:30 starts at 08:00, but 08:00:00 starts at 08:01.
  auto t = floor<minutes>(local_after) + minutes{1};
  // Eight years cover every day-of-month/weekday/leap-year combination that can fire at all.
  const auto limit = t + days{366 * 8};
  while (t < limit) {
    auto day = floor<days>(t);
    date::year_month_day ymd{day};
    auto month = static_cast<unsigned>(ymd.month());
    if (!months_[month]) {
      auto next_month = date::year_month{ymd.year(), ymd.month()} + date::months{1};
      t = date::sys_days{next_month / date::day{1}};
      continue;
    }
    auto dom = static_cast<unsigned>(ymd.day());
    auto dow = date::weekday{day}.c_encoding();
    bool day_ok;
    // "0 0 13 * 5" fires on each 13th and each Friday. Otherwise at least one field is a star with
    // all its bits set, so the AND leaves the decision to the other.
    if (days_restricted_ && weekdays_restricted_) {
      day_ok = days_[dom] || weekdays_[dow];
    } else {
      day_ok = days_[dom] && weekdays_[dow];
    }
    if (!day_ok) {
      t = day + days{1};
      continue;
    }
    hh_mm_ss<minutes> tod{t - day};
    auto hour = static_cast<std::size_t>(tod.hours().count());
    if (!hours_[hour]) {
      t = floor<hours>(t) + hours{1};
      continue;
    }
    auto minute = static_cast<std::size_t>(tod.minutes().count());
    if (!minutes_[minute]) {
      t += minutes{1};
      continue;
    }
    return time_point_cast<seconds>(t);
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> CronExpression::next_after(
    std::chrono::system_clock::time_point after, const date::time_zone* tz) const {
  using namespace std::chrono;
  auto abs_after = floor<seconds>(after);
  if (tz == nullptr) {
    auto next = next_local_after(abs_after);
    if (!next) return std::nullopt;
    return system_clock::time_point{*next};
  }
  auto local = tz->to_local(abs_after);
  // The local reading is relabelled as sys_seconds, without conversion, because next_local_after
  // works on bare clock values.
  auto cursor = sys_seconds{local.time_since_epoch()};
  // Local candidates are checked against the real time line: a repeated local time (autumn) may map
  // to an instant before `after`, so the search goes on from there.
  for (int guard = 0; guard < 4; ++guard) {
    auto next = next_local_after(cursor);
    if (!next) return std::nullopt;
    date::local_seconds lt{next->time_since_epoch()};
    auto info = tz->get_info(lt);
    sys_seconds abs;
    if (info.result == date::local_info::nonexistent) {
      // If clocks jump from 02:00 to 03:00, a 02:30 firing happens at 03:00 local time.
      abs = info.second.begin;  // the first instant after the gap
    } else {
      abs = sys_seconds{lt.time_since_epoch() - info.first.offset};  // unique, or the first of two
      // Clocks going back from UTC+2 to UTC+1 show 02:30 at 00:30 and 01:30 UTC. If `after` is
      // 01:10 UTC, the first has passed and the second is taken.
      if (info.result == date::local_info::ambiguous && abs <= abs_after) {
        abs = sys_seconds{lt.time_since_epoch() - info.second.offset};
      }
    }
    if (abs > abs_after) return system_clock::time_point{abs};
    cursor = *next;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_cron_expression(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string collapsed;
  bool in_space = false;
  for (char c : *text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      in_space = true;
      continue;
    }
    // A blank is written only once another character follows, which drops trailing runs; leading
    // ones go because `collapsed` is still empty.
    if (in_space && !collapsed.empty()) collapsed += ' ';
    in_space = false;
    collapsed += c;
  }
  if (collapsed.empty()) return std::nullopt;
  (void)CronExpression::parse(collapsed);
  return collapsed;
}

}  // namespace ordvena::mail
