// Cron expressions in local time, their normalisation, and the due check of the three schedules.
#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include "mail/cron.hpp"
#include "mail/schedule.hpp"

namespace ordvena::mail {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// The zone is named explicitly, so the results do not depend on the time zone of the machine.
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

// A local Berlin wall-clock time as an absolute time.
system_clock::time_point local(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  auto lt = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} + std::chrono::minutes{mm} +
            std::chrono::seconds{ss};
  // When the clocks go back, an hour occurs twice; earliest picks its first pass, where to_sys
  // without a choice would throw.
  return berlin()->to_sys(lt, date::choose::earliest);
}

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm) {
  // Used for expected times around a clock change, where a Berlin wall-clock time may be missing
  // or ambiguous.
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} + std::chrono::minutes{mm};
}

TEST(Cron, Normalisation) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
    bool valid;
  };
  // No value and blank text both mean that there is no expression. Valid input only has its white
  // space reduced to single blanks; names, lists and steps stay as written. The invalid ones have
  // too few or too many fields, values out of range, a reversed range, a step of 0 or unknown
  // words.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"   ", std::nullopt, true},
      {"0  8 * *  *", "0 8 * * *", true},
      {"\t*/15  8-18 * * mon-fri ", "*/15 8-18 * * mon-fri", true},
      {"0 8 1,15 jan,jul 0", "0 8 1,15 jan,jul 0", true},
      {"0 8 * *", std::nullopt, false},
      {"0 8 * * * *", std::nullopt, false},
      {"60 8 * * *", std::nullopt, false},
      {"0 24 * * *", std::nullopt, false},
      {"0 8 0 * *", std::nullopt, false},
      {"0 8 * 13 *", std::nullopt, false},
      {"0 8 * * 8", std::nullopt, false},
      {"5-1 8 * * *", std::nullopt, false},
      {"*/0 8 * * *", std::nullopt, false},
      {"@daily", std::nullopt, false},
      {"x 8 * * *", std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_EQ(normalize_cron_expression(c.in), c.out) << c.in.value_or("<null>");
    } else {
      // Dereferencing is fine because the invalid cases all carry a text.
      EXPECT_THROW((void)normalize_cron_expression(c.in), CronError) << *c.in;
    }
  }
}

TEST(Cron, NextFiringInLocalTime) {
  struct Case {
    const char* expr;
    system_clock::time_point after;
    system_clock::time_point next;
  };
  // The next firing is strictly later than the given time: at 08:00 sharp the answer is the next
  // day. If both day fields are restricted, either may match, so after Monday the 14th Friday the
  // 18th comes before the next 13th. In the spring gap 02:30 moves to 01:00 UTC, which is 03:00
  // summer time.
  const Case cases[] = {
      {"0 8 * * *", local(2026, 12, 14, 7, 59), local(2026, 12, 14, 8, 0)},
      {"0 8 * * *", local(2026, 12, 14, 8, 0), local(2026, 12, 15, 8, 0)},
      {"0 8 * * *", local(2026, 7, 1, 9, 0), local(2026, 7, 2, 8, 0)},  // summer time: 06:00 UTC
      {"*/15 * * * *", local(2026, 12, 14, 10, 7, 30), local(2026, 12, 14, 10, 15)},
      {"0 8 * * mon", local(2026, 12, 14, 9, 0), local(2026, 12, 21, 8, 0)},  // 14.12.2026 is a Monday
      {"0 8 13 * 5", local(2026, 12, 14, 9, 0), local(2026, 12, 18, 8, 0)},   // Friday or the 13th
      {"0 0 29 2 *", local(2026, 3, 1, 0, 0), local(2028, 2, 29, 0, 0)},
      // Spring forward on 29.03.2026: 02:30 does not exist and fires at the end of the gap.
      {"30 2 * * *", local(2026, 3, 29, 1, 0), utc(2026, 3, 29, 1, 0)},
      // Fall back on 25.10.2026: 02:30 exists twice and fires at the first one ...
      {"30 2 * * *", local(2026, 10, 25, 1, 0), utc(2026, 10, 25, 0, 30)},
      // ... and not a second time in the repeated hour.
      {"30 2 * * *", utc(2026, 10, 25, 0, 30), local(2026, 10, 26, 2, 30)},
  };
  for (const auto& c : cases) {
    auto next = CronExpression::parse(c.expr).next_after(c.after, berlin());
    // Stops the test here, since the next line dereferences the value.
    ASSERT_TRUE(next.has_value()) << c.expr;
    EXPECT_EQ(*next, c.next) << c.expr << " after " << date::format("%F %T", c.after);
  }
  // 30 February never comes, so the search has to end without a result instead of running on.
  EXPECT_FALSE(CronExpression::parse("0 0 30 2 *").next_after(local(2026, 1, 1, 0, 0), berlin()).has_value());
}

TEST(Schedule, DueCheck) {
  auto account = [](db::ScheduleType type, std::optional<std::string> cron,
                    std::optional<system_clock::time_point> last) {
    AccountSchedule a;
    a.schedule_type = type;
    a.cron_expression = std::move(cron);
    a.last_checked_at = last;
    return a;
  };
  // One minute before the 08:00 firing, so that the cron cases can step just short of it and onto
  // it.
  const auto checked = local(2026, 12, 14, 7, 59);
  struct Case {
    const char* what;
    AccountSchedule a;
    system_clock::time_point now;
    bool due;
  };
  // IDLE is due again after 300 seconds, inclusive. CRON is due once a firing lies between the
  // last check and now. After 48 hours two firings were missed, but one check settles them:
  // checked on the 16th at 09:00, the account waits until 08:00 on the 17th.
  const Case cases[] = {
      {"manual", account(db::ScheduleType::MANUAL, std::nullopt, std::nullopt), checked, false},
      {"idle never checked", account(db::ScheduleType::IDLE, std::nullopt, std::nullopt), checked, true},
      {"idle after 299 s", account(db::ScheduleType::IDLE, std::nullopt, checked), checked + 299s, false},
      {"idle after 300 s", account(db::ScheduleType::IDLE, std::nullopt, checked), checked + 300s, true},
      {"cron without expression", account(db::ScheduleType::CRON, std::nullopt, std::nullopt), checked, false},
      {"cron never checked", account(db::ScheduleType::CRON, "0 8 * * *", std::nullopt), checked, true},
      {"cron before 08:00", account(db::ScheduleType::CRON, "0 8 * * *", checked), local(2026, 12, 14, 7, 59, 59), false},
      {"cron at 08:00", account(db::ScheduleType::CRON, "0 8 * * *", checked), local(2026, 12, 14, 8, 0), true},
      {"cron after an outage", account(db::ScheduleType::CRON, "0 8 * * *", checked), checked + 48h, true},
      {"cron once after the outage", account(db::ScheduleType::CRON, "0 8 * * *", local(2026, 12, 16, 9, 0)),
       local(2026, 12, 16, 9, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_fetch_now(c.a, c.now, berlin()), c.due) << c.what;
  // Four fields are not a valid expression; the error reaches the caller instead of being reported
  // as not due.
  EXPECT_THROW((void)should_fetch_now(account(db::ScheduleType::CRON, "0 8 * *", checked), checked, berlin()), CronError);
}

}  // namespace
}  // namespace ordvena::mail
