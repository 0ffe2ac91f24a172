/*
 * Turns date text in ISO or German spelling into a calendar date, or into nothing.
 * parse_date_lenient trims the text and hands it to one parser after another until one succeeds;
 * each must match the whole text, so a date inside a sentence is not found. Calendar dates end in
 * make_date and week dates in from_iso_week, which check range and existence. add_months and
 * iso_date take finished dates and do not check them.
 */
#include "analysis/date_utils.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace ordvena::analysis {

namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Digits only, at most 9 of them (callers check the length first).
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The range check refuses year 0, which chrono would accept; ok() then catches days the month
// lacks, such as 31 April or 29 February 2025.
std::optional<Date> make_date(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  Date date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// Monday of ISO week 1 of the given year.
sys_days iso_week_one_monday(int y) {
  // 4 January lies in ISO week 1 of every year, so its Monday starts that week. In 2025 it is a
  // Saturday (6); five days back is 30 December 2024.
  sys_days jan4{year{y} / January / 4};
  unsigned wd = weekday{jan4}.iso_encoding();  // Monday = 1
  return jan4 - days{wd - 1};
}

std::optional<Date> from_iso_week(int y, int week, int wday) {
  if (y < 1 || y > 9999 || week < 1 || week > 53 || wday < 1 || wday > 7) return std::nullopt;
  // 2025-W23-1 adds 22 * 7 + 0 = 154 days to 30 December 2024, giving 2 June 2025.
  sys_days d = iso_week_one_monday(y) + days{(week - 1) * 7 + (wday - 1)};
  if (d >= iso_week_one_monday(y + 1)) return std::nullopt;  // week 53 in a 52-week year
  Date date{d};
  // The last week can run into the next year: 9999-W52-6 is 1 January 10000, beyond the four-digit
  // range.
  if (int(date.year()) < 1 || int(date.year()) > 9999) return std::nullopt;
  return date;
}

// A complete ISO 8601 calendar or week date, extended or basic form; the whole text.
std::optional<Date> parse_iso_date(std::string_view s) {
  // Length and separators are tested before the fields are cut, so each substr stays in bounds.
  if (s.size() == 10 && s[4] == '-' && s[5] == 'W' && s[8] == '-') {  // 2025-W23-1
    auto y = s.substr(0, 4), w = s.substr(6, 2), d = s.substr(9, 1);
    if (!all_digits(y) || !all_digits(w) || !all_digits(d)) return std::nullopt;
    return from_iso_week(to_int(y), to_int(w), to_int(d));
  }
  if (s.size() == 8 && s[4] == 'W') {  // 2025W231
    auto y = s.substr(0, 4), w = s.substr(5, 2), d = s.substr(7, 1);
    if (!all_digits(y) || !all_digits(w) || !all_digits(d)) return std::nullopt;
    return from_iso_week(to_int(y), to_int(w), to_int(d));
  }
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {  // 2025-06-02
    auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
    return make_date(to_int(y), to_int(m), to_int(d));
  }
  if (s.size() == 8 && all_digits(s)) {  // 20250602
    return make_date(to_int(s.substr(0, 4)), to_int(s.substr(4, 2)), to_int(s.substr(6, 2)));
  }
  return std::nullopt;
}

// Reads two digits at pos within [0, max]; advances pos.
bool read_2(std::string_view s, size_t& pos, int max) {
  if (pos + 2 > s.size() || !is_digit(s[pos]) || !is_digit(s[pos + 1])) return false;
  int v = to_int(s.substr(pos, 2));
  if (v > max) return false;
  pos += 2;
  return true;
}

// A missing fraction counts as success and leaves pos alone; a separator with no digit after it
// fails.
bool read_fraction(std::string_view s, size_t& pos) {
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t p = pos + 1;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == pos + 1) return false;
    pos = p;
  }
  return true;
}

// hh, hh:mm, hh:mm:ss[.f], hhmm, hhmmss[.f]; the fraction only after seconds.
bool read_clock(std::string_view s, size_t& pos, int max_hour) {
  if (!read_2(s, pos, max_hour)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_2(s, pos, 59)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_2(s, pos, 59)) return false;
      return read_fraction(s, pos);
    }
    return true;
  }
  // Colon and compact forms do not mix: 10:3015 stops after 10:30, and is_iso_time refuses the
  // rest.
  if (pos < s.size() && is_digit(s[pos])) {
    if (!read_2(s, pos, 59)) return false;
    if (pos < s.size() && is_digit(s[pos])) {
      if (!read_2(s, pos, 59)) return false;
      return read_fraction(s, pos);
    }
  }
  return true;
}

// A time with an optional zone ("Z", +hh, +hh:mm, +hhmm, +hh:mm:ss), the whole text.
bool is_iso_time(std::string_view s) {
  size_t pos = 0;
  if (!read_clock(s, pos, 23)) return false;
  if (pos == s.size()) return true;
  if (s[pos] == 'Z' && pos + 1 == s.size()) return true;
  if (s[pos] != '+' && s[pos] != '-') return false;
  ++pos;
  // The offset is checked but not applied: 2025-06-02T23:30-05:00 stays 2 June, the date as
  // written.
  if (!read_clock(s, pos, 23)) return false;
  return pos == s.size();
}

std::optional<Date> parse_iso_datetime(std::string_view s) {
  // Extended dates have 10 characters, basic ones 8. In 20250602T1015 position 10 holds a digit,
  // so the first length is passed over and the second fits.
  for (size_t len : {size_t{10}, size_t{8}}) {
    if (s.size() <= len + 1 || (s[len] != 'T' && s[len] != ' ')) continue;
    auto date = parse_iso_date(s.substr(0, len));
    if (date && is_iso_time(s.substr(len + 1))) return date;
  }
  return std::nullopt;
}

int expand_two_digit_year(int yy) { return yy <= 68 ? 2000 + yy : 1900 + yy; }

std::optional<Date> parse_german_numeric(std::string_view s) {
  // The order matters: the loop takes index 2 and above as a two-digit year. The day comes first,
  // so 03/04/25 is 3 April 2025.
  static const std::array<Regex, 4> forms{
      Regex(R"(([0-9]{1,2})\.([0-9]{1,2})\.([0-9]{4}))"),
      Regex(R"(([0-9]{1,2})/([0-9]{1,2})/([0-9]{4}))"),
      Regex(R"(([0-9]{1,2})\.([0-9]{1,2})\.([0-9]{2}))"),
      Regex(R"(([0-9]{1,2})/([0-9]{1,2})/([0-9]{2}))"),
  };
  for (size_t i = 0; i < forms.size(); ++i) {
    auto m = forms[i].full_match(s);
    if (!m) continue;
    int y = to_int(m->view(3));
    if (i >= 2) y = expand_two_digit_year(y);
    if (auto date = make_date(y, to_int(m->view(2)), to_int(m->view(1)))) return date;
  }
  return std::nullopt;
}

// Names are compared byte for byte, so the caller must lower-case them first, umlauts included.
// Unknown names, such as the English june, give nothing.
std::optional<unsigned> german_month(std::string_view lower_name) {
  struct Name {
    std::string_view name;
    unsigned month;
  };
  static constexpr std::array<Name, 27> names{{
      {"januar", 1},   {"jänner", 1}, {"jan", 1},       {"februar", 2}, {"feb", 2},       {"märz", 3}, {"maerz", 3},
      {"mär", 3},      {"mrz", 3},    {"april", 4},     {"apr", 4},     {"mai", 5},       {"juni", 6}, {"jun", 6},
      {"juli", 7},     {"jul", 7},    {"august", 8},    {"aug", 8},     {"september", 9}, {"sep", 9},  {"sept", 9},
      {"oktober", 10}, {"okt", 10},   {"november", 11}, {"nov", 11},    {"dezember", 12}, {"dez", 12},
  }};
  for (const auto& n : names) {
    if (n.name == lower_name) return n.month;
  }
  return std::nullopt;
}

std::optional<Date> parse_german_month_name(std::string_view s) {
  static const Regex form(R"(([0-9]{1,2})\.?\s+([a-zäöü]+)\.?\s+([0-9]{4}))", Regex::kCaseless);
  auto m = form.full_match(s);
  if (!m) return std::nullopt;
  auto month_no = german_month(uni::to_lower(m->view(2)));
  if (!month_no) return std::nullopt;
  return make_date(to_int(m->view(3)), static_cast<int>(*month_no), to_int(m->view(1)));
}

}  // namespace

std::optional<Date> parse_date_lenient(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string s = uni::trim(*text);
  if (s.empty()) return std::nullopt;
  if (auto d = parse_iso_date(s)) return d;
  if (auto d = parse_iso_datetime(s)) return d;
  if (auto d = parse_german_numeric(s)) return d;
  return parse_german_month_name(s);
}

std::optional<Date> parse_date_lenient_json(const Json& value) {
  // Must come before get_ref, which throws when the value is not a string. A JSON number such as
  // 20250602 gives nothing.
  if (!value.is_string()) return std::nullopt;
  return parse_date_lenient(std::string_view(value.get_ref<const std::string&>()));
}

Date add_months(const Date& date, int months) {
  // Adding to year and month alone carries into the year without forming an invalid day: 31
  // October 2025 + 4 reaches February 2026, then the day is cut to 28. Going back 4 gives 28
  // October, not the 31st.
  year_month ym = year_month{date.year(), date.month()} + std::chrono::months{months};
  auto last = year_month_day_last{ym.year(), month_day_last{ym.month()}}.day();
  return Date{ym.year(), ym.month(), date.day() > last ? last : date.day()};
}

std::string iso_date(const Date& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace ordvena::analysis
