#pragma once
// The warranty tracker: list with status filter, statistics, editing of the warranty terms, and the
// reminder check that puts notifications into the bell before a warranty ends and once after it ended.
//
// Every function here blocks (SQLite); call it on a worker thread inside the caller's session.
// "Today" is the server's local calendar date, passed in by the caller (db::local_today).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "db/models.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::warranty {

inline constexpr const char* WARRANTY_NOT_FOUND_DETAIL = "Garantie nicht gefunden";
inline constexpr int FIRST_REMINDER_DAYS = 90;
inline constexpr int SECOND_REMINDER_DAYS = 30;
inline constexpr int EXPIRED_LOOKBACK_DAYS = 7;
inline constexpr std::chrono::seconds CHECK_INTERVAL{3600};

// WarrantyListItem.
[[nodiscard]] Json warranty_list_item(const db::WarrantyInfo& w, const std::string& document_title, db::Date today);

// Warranties of live documents, ordered by end date ascending; `status` is "active", "expiring" or
// "expired" (anything else throws db::UnknownWarrantyStatus).
[[nodiscard]] Json list_warranties(db::Session& s, const std::optional<std::string>& status, db::Date today);

// WarrantyStats {"total", "active", "expiring_soon", "expired"}.
[[nodiscard]] Json warranty_stats(db::Session& s, db::Date today);

// WarrantyUpdate: the fields present in the request.
struct WarrantyUpdate {
  std::optional<db::Date> warranty_end_date;
  std::optional<int> warranty_duration_months;
  std::optional<db::WarrantyType> warranty_type;
  bool has_product_category = false;
  std::optional<std::string> product_category;
  bool has_notes = false;
  std::optional<std::string> notes;
};

// Applies the change, re-arms the reminders when the end date changed, writes one audit entry when
// anything changed, and commits. Throws ApiError 404 when the warranty or its document is gone.
// Returns the warranty as list item.
[[nodiscard]] Json update_warranty(db::Session& s, const std::string& warranty_id, const WarrantyUpdate& update,
                                   db::Date today);

// Creates the due reminder notifications and sets the flags; commits once. Returns the number of
// notifications created.
int check_warranty_reminders(db::Session& s, db::Date today);

// The texts of the reminders.
[[nodiscard]] std::string expiring_title(std::string_view product, long days_left);
[[nodiscard]] std::string expiring_message(std::string_view product, db::Date end);
[[nodiscard]] std::string expired_title(std::string_view product);
[[nodiscard]] std::string expired_message(std::string_view product, db::Date end);

}  // namespace ordvena::warranty
