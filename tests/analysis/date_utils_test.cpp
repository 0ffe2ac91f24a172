/*
 * Checks lenient date reading and month arithmetic with tables of inputs and expected results.
 * Text cases run through parse_date_lenient and then show, so accepted and rejected inputs share
 * one plain text column. Typed values such as time points and Json skip that step and are compared
 * with a Date or nullopt directly. The last test checks how adding months handles days that the
 * target month lacks.
 */
#include "analysis/date_utils.hpp"

#include <gtest/gtest.h>

namespace ordvena::analysis {
namespace {

using namespace std::chrono;

// Turns a rejected input into a word no ISO date can equal, so one string column covers both
// outcomes and a failed check prints something readable.
std::string show(const std::optional<Date>& d) { return d ? iso_date(*d) : "nothing"; }

TEST(ParseDateLenient, AcceptedAndRejectedTexts) {
  struct Case {
    std::string_view in;
    std::string_view out;  // ISO date or "nothing"
  };
  // Rows come in pairs around a limit. Two-digit years turn over between 68 and 69: "12.06.68" is
  // 2068, "12.06.69" is 1969. An ISO week year can differ from the calendar year: week 1 of 2025
  // holds 4 January, so its Monday is 2024-12-30.
  const Case cases[] = {
      // ISO dates, extended, basic and week forms
      {"2025-06-02", "2025-06-02"},
      {"20250602", "2025-06-02"},
      {"2025-W23-1", "2025-06-02"},
      {"2025W231", "2025-06-02"},
      {"2025-W01-1", "2024-12-30"},
      {"2020-W53-7", "2021-01-03"},
      {"2025-W53-1", "nothing"},  // 2025 has 52 ISO weeks
      {"2025-W23-8", "nothing"},
      {"2025-6-2", "nothing"},
      {"2025-0602", "nothing"},
      {"2024-02-29", "2024-02-29"},
      {"2025-02-29", "nothing"},
      {"0000-01-01", "nothing"},
      // ISO date with time
      {"2025-06-02T00:00:00", "2025-06-02"},
      {"2025-06-02 23:59", "2025-06-02"},
      {"2025-06-02T10", "2025-06-02"},
      {"2025-06-02T10:15:30.123456+02:00", "2025-06-02"},
      {"2025-06-02T10:15:30Z", "2025-06-02"},
      {"2025-06-02T101530-0500", "2025-06-02"},
      {"20250602T1015", "2025-06-02"},
      {"2025-06-02T25:00", "nothing"},
      {"2025-06-02T10:61", "nothing"},
      {"2025-06-02X10:00", "nothing"},
      {"2025-06-02T", "nothing"},
      // German numeric forms
      {"02.06.2025", "2025-06-02"},
      {"2.6.2025", "2025-06-02"},
      {"2/6/2025", "2025-06-02"},
      {"2.6.25", "2025-06-02"},
      {"02/06/25", "2025-06-02"},
      {"31.02.2025", "nothing"},
      {"12.06.69", "1969-06-12"},
      {"12.06.68", "2068-06-12"},
      {"12.06.00", "2000-06-12"},
      {"12.06.99", "1999-06-12"},
      {"2.6.025", "nothing"},
      {"002.6.2025", "nothing"},
      {"2.6.2025 12:00", "nothing"},
      {"2-6-2025", "nothing"},
      // Month names
      {"2. Juni 2025", "2025-06-02"},
      {"2 Jun. 2025", "2025-06-02"},
      {"2 jun 2025", "2025-06-02"},
      {"02.   MÄRZ   2024", "2024-03-02"},
      {"1. Jänner 2025", "2025-01-01"},
      {"1 maerz 2025", "2025-03-01"},
      {"1 Mrz 2025", "2025-03-01"},
      {"9 Sept. 2025", "2025-09-09"},
      {"31. Dez 2025", "2025-12-31"},
      {"2. June 2025", "nothing"},
      {"2. October 2025", "nothing"},
      {"31. Juni 2025", "nothing"},
      {"2.Juni 2025", "nothing"},  // at least one blank before the month name
      {"Juni 2025", "nothing"},
      {"2. Juni 25", "nothing"},
      // Surrounding white space, empty text, junk
      {"  02.06.2025\n", "2025-06-02"},
      {"\u00a02025-06-02\u00a0", "2025-06-02"},
      {"", "nothing"},
      {"   ", "nothing"},
      {"morgen", "nothing"},
      {"2025", "nothing"},
  };
  for (const auto& c : cases) {
    // The quotes in the message keep blank and empty inputs visible.
    EXPECT_EQ(show(parse_date_lenient(c.in)), c.out) << "input: '" << c.in << "'";
  }
}

TEST(ParseDateLenient, NonTextValues) {
  const Date d = 2025y / June / 2;
  EXPECT_EQ(parse_date_lenient(d), d);
  // A time point counts for the day it falls in, so 23:59 must not round up to 3 June.
  EXPECT_EQ(parse_date_lenient(sys_days{d} + hours{23} + minutes{59}), d);
  EXPECT_EQ(parse_date_lenient(local_days{d} + hours{5}), d);
  EXPECT_EQ(parse_date_lenient(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_date_lenient(Json(nullptr)), std::nullopt);
  // The same digits are accepted as text in the table above, but a JSON number is not taken as a
  // date.
  EXPECT_EQ(parse_date_lenient(Json(20250602)), std::nullopt);
  EXPECT_EQ(parse_date_lenient(Json("2.6.25")), d);
}

TEST(AddMonths, ClampsTheDay) {
  struct Case {
    Date from;
    int months;
    Date to;
  };
  // The day is kept where the target month has it and otherwise drops to that month's last day: 31
  // January plus 1 gives 29 February in 2024 but 28 in 2025. Going back 13 months from January
  // 2024 crosses two year ends and reaches December 2022.
  const Case cases[] = {
      {2024y / January / 31, 1, 2024y / February / 29},  {2025y / January / 31, 1, 2025y / February / 28},
      {2024y / November / 15, 3, 2025y / February / 15}, {2024y / May / 31, -3, 2024y / February / 29},
      {2024y / March / 31, -1, 2024y / February / 29},   {2025y / March / 31, -1, 2025y / February / 28},
      {2024y / January / 15, -1, 2023y / December / 15}, {2024y / January / 15, 24, 2026y / January / 15},
      {2024y / August / 31, 0, 2024y / August / 31},     {2024y / January / 31, -13, 2022y / December / 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_months(c.from, c.months), c.to) << iso_date(c.from) << " + " << c.months;
  }
}

}  // namespace
}  // namespace ordvena::analysis
