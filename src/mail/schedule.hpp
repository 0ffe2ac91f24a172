#pragma once
// The due check of an account's schedule (pure: the time and the zone come from the caller).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "db/models.hpp"

namespace date {
class time_zone;
}

namespace ordvena::mail {

inline constexpr std::chrono::seconds IDLE_INTERVAL{300};

struct AccountSchedule {
  std::int64_t id = 0;
  std::string name;
  db::ScheduleType schedule_type = db::ScheduleType::MANUAL;
  std::optional<std::string> cron_expression;
  std::optional<std::chrono::system_clock::time_point> last_checked_at;
  std::optional<std::string> last_error;
};

// MANUAL never; IDLE when never checked or 300 s have passed; CRON when never checked, or when now
// is at or after the expression's next local firing after the last check. Raises CronError for an
// invalid expression.
[[nodiscard]] bool should_fetch_now(const AccountSchedule& account, std::chrono::system_clock::time_point now,
                                    const date::time_zone* tz);

}  // namespace ordvena::mail
