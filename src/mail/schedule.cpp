#include "mail/schedule.hpp"

#include "mail/cron.hpp"

namespace ordvena::mail {

bool should_fetch_now(const AccountSchedule& account, std::chrono::system_clock::time_point now,
                      const date::time_zone* tz) {
  switch (account.schedule_type) {
    case db::ScheduleType::MANUAL:
      return false;
    case db::ScheduleType::IDLE:
      return !account.last_checked_at || now - *account.last_checked_at >= IDLE_INTERVAL;
    case db::ScheduleType::CRON: {
      if (!account.cron_expression || account.cron_expression->empty()) return false;
      auto expr = CronExpression::parse(*account.cron_expression);
      if (!account.last_checked_at) return true;
      // Only the first firing after the last check counts: after an outage the account runs once.
      auto next = expr.next_after(*account.last_checked_at, tz);
      return next && now >= *next;
    }
  }
  return false;
}

}  // namespace ordvena::mail
