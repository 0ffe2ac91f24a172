/*
 * Converts dates and keyword lists from or to their database text and builds the SQL for warranty
 * lookups. Dates are written as fixed-width ISO text, so plain text comparison in the warranty
 * conditions also orders them by calendar. A day from local_today can feed
 * warranty_status_condition, whose fragment fits behind select_active_document_warranties once "
 * AND " is added.
 */
#include "db/models.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "core/json.hpp"

namespace ordvena::db {

std::string date_to_db(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Checks shape, then digits, then calendar: "2024-2-3" fails on its length, "2024-02-30" only at
// ok().
std::optional<Date> date_from_db(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](std::size_t from, std::size_t len, int& out) {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  Date date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)}, std::chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::vector<std::string> parsed_keywords(const std::optional<std::string>& keywords_json) {
  std::vector<std::string> out;
  if (!keywords_json || keywords_json->empty()) return out;
  // The false argument makes a parse error a discarded value instead of an exception; ["a", 5,
  // null] yields "a" and "5".
  Json parsed = Json::parse(*keywords_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (item.is_string()) out.push_back(item.get<std::string>());
    else if (!item.is_null()) out.push_back(item.dump());
  }
  return out;
}

Date local_today(const date::time_zone* tz, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (!tz) return Date{floor<days>(now)};
  auto local = tz->to_local(now);
  // The date library has its own local time type, so just the day count crosses over to
  // std::chrono; 22:30 UTC is already the next day in a zone two hours ahead.
  auto day_count = floor<days>(local.time_since_epoch());
  return Date{sys_days{day_count}};
}

void rearm_reminders(WarrantyInfo& w) {
  w.reminder_sent = false;
  w.reminder_90d_sent = false;
  w.reminder_30d_sent = false;
  w.reminder_0d_sent = false;
}

SqlCondition warranty_status_condition(std::string_view status, Date today) {
  const std::string t = date_to_db(today);
  if (status == "active") return {"warranty_info.warranty_end_date >= ?", {t}};
  if (status == "expired") return {"warranty_info.warranty_end_date < ?", {t}};
  if (status == "expiring") {
    Date limit{std::chrono::sys_days{today} + std::chrono::days{EXPIRING_SOON_DAYS}};
    return {"warranty_info.warranty_end_date >= ? AND warranty_info.warranty_end_date <= ?", {t, date_to_db(limit)}};
  }
  throw UnknownWarrantyStatus(status);
}

std::string select_active_document_warranties() {
  return "SELECT warranty_info.* FROM warranty_info JOIN documents ON documents.id = warranty_info.document_id "
         "WHERE documents.status != 'DELETED'";
}

}  // namespace ordvena::db
