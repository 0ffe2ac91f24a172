/*
 * Lists, counts and edits the warranties of live documents and creates the notifications for those
 * about to end or just ended. The reads build on one shared query for live documents and extend
 * its text with conditions. The caller passes in the current day, and SQL compares dates as text,
 * which works because ISO dates sort by day. Reminder flags in the row link the two writers: the
 * periodic check sets them so that a stage is not announced twice, and an edit that moves the end
 * date re-arms them. Both writers commit the session themselves.
 */
#include "warranty/warranty_service.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdio>

#include "analysis/date_utils.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "notifications/notifications.hpp"
#include "db/audit.hpp"

namespace ordvena::warranty {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Counts from the first date to the second, so the result is negative when the second is earlier:
// 10 March to 8 March gives -2.
long days_between(db::Date from, db::Date to) { return static_cast<long>((sys_days{to} - sys_days{from}).count()); }

// Goes through a day count, so month ends come out right: 31 January plus 1 is 1 February. A
// negative n goes back in time.
db::Date plus_days(db::Date d, int n) { return db::Date{sys_days{d} + days{n}}; }

// German date with leading zeros for the notification texts: 5 March 2025 becomes 05.03.2025, ten
// characters plus the terminator.
std::string date_de(db::Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The warranty query of live documents with the document's title as extra column.
std::string select_with_title() {
  std::string sql = db::select_active_document_warranties();
  const std::string head = "SELECT warranty_info.*";
  // The extra column is spliced in only if the shared query starts with exactly this text. A
  // change to its beginning must be matched here, because read_rows asks for document_title by
  // name.
  if (sql.rfind(head, 0) == 0) sql.replace(0, head.size(), head + ", documents.title AS document_title");
  return sql;
}

struct Row {
  db::WarrantyInfo w;
  std::string title;
};

std::vector<Row> read_rows(SQLite::Statement& q) {
  std::vector<Row> rows;
  while (q.executeStep()) {
    Row r{db::read_warranty_info(q), {}};
    const auto& t = q.getColumn("document_title");
    // A document without a title yields an empty string, so the list shows text rather than null.
    r.title = t.isNull() ? "" : t.getString();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Appending with AND relies on the shared query ending in its WHERE clause. A warranty whose
// document is no longer live is not found, just like an unknown id.
std::optional<Row> load_row(db::Session& s, const std::string& id) {
  auto q = s.statement(select_with_title() + " AND warranty_info.id = ?");
  q.bind(1, id);
  auto rows = read_rows(q);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Audit texts: enumeration values by value, dates in ISO form, an empty value as "None".
std::string change_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace

// Expects zero or more days: 0 gives "heute", 1 gives "morgen", 30 gives "in 30 Tagen". The
// reminder check keeps to this by sending negative values to the expired texts.
std::string expiring_title(std::string_view product, long days_left) {
  std::string when;
  if (days_left == 0) when = "heute";
  else if (days_left == 1) when = "morgen";
  else when = "in " + std::to_string(days_left) + " Tagen";
  return "Garantie läuft " + when + " ab: " + std::string(product);
}

std::string expiring_message(std::string_view product, db::Date end) {
  return "Die Garantie für '" + std::string(product) + "' läuft am " + date_de(end) + " ab.";
}

std::string expired_title(std::string_view product) { return "Garantie abgelaufen: " + std::string(product); }

std::string expired_message(std::string_view product, db::Date end) {
  return "Die Garantie für '" + std::string(product) + "' ist am " + date_de(end) + " abgelaufen.";
}

Json warranty_list_item(const db::WarrantyInfo& w, const std::string& document_title, db::Date today) {
  Json j = Json::object();
  j["id"] = w.id;
  j["document_id"] = w.document_id;
  j["product_name"] = w.product_name;
  j["product_category"] = opt_text(w.product_category);
  j["purchase_date"] = db::date_to_db(w.purchase_date);
  j["warranty_end_date"] = db::date_to_db(w.warranty_end_date);
  j["warranty_type"] = std::string(db::to_db(w.warranty_type));
  j["warranty_duration_months"] = w.warranty_duration_months;
  j["retailer"] = opt_text(w.retailer);
  j["is_expired"] = db::is_expired_on(w.warranty_end_date, today);
  j["reminder_sent"] = w.reminder_sent;
  j["notes"] = opt_text(w.notes);
  j["document_title"] = document_title;
  // Clamped at 0, so a warranty that ended five days ago shows 0 rather than -5. The number alone
  // does not tell it from one ending today.
  j["days_remaining"] = std::max(0L, days_between(today, w.warranty_end_date));
  return j;
}

Json list_warranties(db::Session& s, const std::optional<std::string>& status, db::Date today) {
  std::string sql = select_with_title();
  std::vector<std::string> params;
  if (status) {
    // The condition brings its own placeholders and values. They are the only ones in the
    // statement, so their order in params is their order in the SQL.
    auto cond = db::warranty_status_condition(*status, today);
    sql += " AND " + cond.sql;
    params = std::move(cond.params);
  }
  // The id breaks ties between equal end dates, which keeps the order the same from one request to
  // the next.
  sql += " ORDER BY warranty_info.warranty_end_date ASC, warranty_info.id";
  auto q = s.statement(sql);
  for (std::size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
  Json out = Json::array();
  for (const auto& r : read_rows(q)) out.push_back(warranty_list_item(r.w, r.title, today));
  return out;
}

// Each comparison yields 0 or 1, so its sum is a count; over no rows the sum is NULL, which
// coalesce turns into 0. A warranty ending today counts as active and as expiring soon, one that
// ended yesterday as expired. Expiring soon is thus a part of active, not a third group beside it.
Json warranty_stats(db::Session& s, db::Date today) {
  const std::string t = db::date_to_db(today);
  const std::string soon = db::date_to_db(plus_days(today, db::EXPIRING_SOON_DAYS));
  auto q = s.statement(
      "SELECT count(*), "
      "coalesce(sum(w.warranty_end_date >= ?1), 0), "
      "coalesce(sum(w.warranty_end_date >= ?1 AND w.warranty_end_date <= ?2), 0), "
      "coalesce(sum(w.warranty_end_date < ?1), 0) FROM (" +
      db::select_active_document_warranties() + ") AS w");
  // The numbered placeholder ?1 appears several times in the query but is bound once.
  q.bind(1, t);
  q.bind(2, soon);
  // An aggregate without GROUP BY gives exactly one row even for an empty table, so the result of
  // the step needs no check.
  q.executeStep();
  Json out = Json::object();
  out["total"] = q.getColumn(0).getInt64();
  out["active"] = q.getColumn(1).getInt64();
  out["expiring_soon"] = q.getColumn(2).getInt64();
  out["expired"] = q.getColumn(3).getInt64();
  return out;
}

// Applies the request to the loaded row in memory, noting old and new value of each field that
// really differs. Those notes decide whether anything is written and become the audit entry.
Json update_warranty(db::Session& s, const std::string& warranty_id, const WarrantyUpdate& update, db::Date today) {
  auto row = load_row(s, warranty_id);
  if (!row) throw not_found(WARRANTY_NOT_FOUND_DETAIL);
  db::WarrantyInfo& w = row->w;

  // A new duration without an explicit end date moves the end date with it.
  std::optional<db::Date> new_end = update.warranty_end_date;
  // With a purchase on 15 January 2024, a duration of 24 gives 15 January 2026. An end date in the
  // request wins over this. A duration equal to the stored one still derives the date, and so can
  // move an end date that was set by hand.
  if (update.warranty_duration_months && !new_end)
    new_end = analysis::add_months(w.purchase_date, *update.warranty_duration_months);

  Json changes = Json::object();
  // Takes the old value from the row, so each block below calls it before assigning the new one.
  auto record = [&](const std::string& field, const std::optional<std::string>& old_value,
                    const std::optional<std::string>& new_value) {
    Json c = Json::object();
    c["old"] = change_text(old_value);
    c["new"] = change_text(new_value);
    changes[std::string(db::WARRANTY_AUDIT_PREFIX) + field] = std::move(c);
  };

  bool end_changed = false;
  if (update.warranty_end_date && *new_end != w.warranty_end_date) {
    record("warranty_end_date", db::date_to_db(w.warranty_end_date), db::date_to_db(*new_end));
    w.warranty_end_date = *new_end;
    end_changed = true;
  }
  if (update.warranty_duration_months && *update.warranty_duration_months != w.warranty_duration_months) {
    record("warranty_duration_months", std::to_string(w.warranty_duration_months),
           std::to_string(*update.warranty_duration_months));
    w.warranty_duration_months = *update.warranty_duration_months;
  }
  if (update.warranty_type && *update.warranty_type != w.warranty_type) {
    record("warranty_type", std::string(db::to_db(w.warranty_type)), std::string(db::to_db(*update.warranty_type)));
    w.warranty_type = *update.warranty_type;
  }
  // The flag says whether the request named the field. Without it, an empty value could not be
  // told from a wish to clear the category.
  if (update.has_product_category && update.product_category != w.product_category) {
    record("product_category", w.product_category, update.product_category);
    w.product_category = update.product_category;
  }
  if (update.has_notes && update.notes != w.notes) {
    record("notes", w.notes, update.notes);
    w.notes = update.notes;
  }
  // The end date derived from a new duration is recorded after the fields of the request.
  if (!update.warranty_end_date && new_end && *new_end != w.warranty_end_date) {
    record("warranty_end_date", db::date_to_db(w.warranty_end_date), db::date_to_db(*new_end));
    w.warranty_end_date = *new_end;
    end_changed = true;
  }

  // A request that repeats the stored values writes neither the row nor an audit entry.
  if (!changes.empty()) {
    // Has to come before the binds below, which write the flags from w along with the other
    // columns.
    if (end_changed) db::rearm_reminders(w);
    auto q = s.statement(
        "UPDATE warranty_info SET warranty_end_date = ?, warranty_duration_months = ?, warranty_type = ?, "
        "product_category = ?, notes = ?, reminder_sent = ?, reminder_90d_sent = ?, reminder_30d_sent = ?, "
        "reminder_0d_sent = ? WHERE id = ?");
    db::bind_date(q, 1, w.warranty_end_date);
    q.bind(2, w.warranty_duration_months);
    q.bind(3, std::string(db::to_db(w.warranty_type)));
    db::bind_opt(q, 4, w.product_category);
    db::bind_opt(q, 5, w.notes);
    db::bind_bool(q, 6, w.reminder_sent);
    db::bind_bool(q, 7, w.reminder_90d_sent);
    db::bind_bool(q, 8, w.reminder_30d_sent);
    db::bind_bool(q, 9, w.reminder_0d_sent);
    q.bind(10, w.id);
    q.exec();
    // Written in the same session before the commit, so the edit and its audit entry are committed
    // together.
    db::write_audit(s, w.document_id, db::AuditAction::UPDATED, changes);
  }
  s.commit();
  // Built from the row in memory, which by now holds the new values; the title was loaded with it.
  return warranty_list_item(w, row->title, today);
}

// Collects the warranties ending within the window, then picks a stage for each by its remaining
// days and marks it in the flags. Repeated rounds on the same day are harmless to the user, since
// a stage already marked creates no second notification. Returns the number of notifications
// created.
int check_warranty_reminders(db::Session& s, db::Date today) {
  // The rows are copied out and the statement is closed before the loop starts, because the loop
  // updates the same table that the query reads.
  std::vector<db::WarrantyInfo> due;
  {
    auto q = s.statement(db::select_active_document_warranties() +
                         " AND warranty_info.warranty_end_date >= ? AND warranty_info.warranty_end_date <= ?"
                         " AND (warranty_info.reminder_90d_sent = 0 OR warranty_info.reminder_30d_sent = 0"
                         " OR warranty_info.reminder_0d_sent = 0)"
                         " ORDER BY warranty_info.warranty_end_date, warranty_info.id");
    // Both ends of the window are included. A warranty that ended before the look-back start is no
    // longer picked up, even if its flags are still open.
    q.bind(1, db::date_to_db(plus_days(today, -EXPIRED_LOOKBACK_DAYS)));
    q.bind(2, db::date_to_db(plus_days(today, FIRST_REMINDER_DAYS)));
    while (q.executeStep()) due.push_back(db::read_warranty_info(q));
  }

  int created = 0;
  for (auto& w : due) {
    // Kept for the comparison at the end of the loop body, which decides whether the row needs an
    // update.
    const db::WarrantyInfo before = w;
    const long left = days_between(today, w.warranty_end_date);
    bool notified = false;
    if (left < 0) {
      // Ended within the look-back window: one reminder, unless the warranty was recorded only after
      // it had ended.
      const db::Date recorded = w.created_at ? db::Date{w.created_at->date()} : plus_days(today, -EXPIRED_LOOKBACK_DAYS);
      // Without a creation time, the start of the window stands in for it, so the date test passes
      // for every row selected here. With one, an end on 10 March recorded on 12 March creates
      // nothing, while one recorded on 8 March does.
      if (!w.reminder_0d_sent && w.warranty_end_date >= recorded) {
        notifications::add_notification(s, db::NotificationType::WARRANTY_EXPIRED, expired_title(w.product_name),
                                        expired_message(w.product_name, w.warranty_end_date), w.document_id);
        notified = true;
      }
      // Set even if nothing was sent. With all three flags set, the query no longer selects the
      // row in later rounds.
      w.reminder_90d_sent = w.reminder_30d_sent = w.reminder_0d_sent = true;
    } else if (left <= SECOND_REMINDER_DAYS) {
      // Covers the last day too, where left is 0. The 0-day flag stays open here, so the row is
      // still selected after its end and can get the expired notice.
      if (!w.reminder_30d_sent) {
        notifications::add_notification(s, db::NotificationType::WARRANTY_EXPIRING,
                                        expiring_title(w.product_name, left),
                                        expiring_message(w.product_name, w.warranty_end_date), w.document_id);
        notified = true;
      }
      // Also the 90-day flag: a warranty recorded late gets one reminder, not two at once.
      w.reminder_30d_sent = w.reminder_90d_sent = true;
    } else if (!w.reminder_90d_sent) {
      // Reached only with more than SECOND_REMINDER_DAYS left; the query has already cut off
      // anything beyond FIRST_REMINDER_DAYS.
      notifications::add_notification(s, db::NotificationType::WARRANTY_EXPIRING, expiring_title(w.product_name, left),
                                      expiring_message(w.product_name, w.warranty_end_date), w.document_id);
      notified = true;
      w.reminder_90d_sent = true;
    }
    if (notified) {
      // Set only with a real notification, so it can stay false while the stage flags are set, as
      // for a warranty recorded after its end.
      w.reminder_sent = true;
      ++created;
    }
    // Rows between two stages come back in every round with nothing to change; this spares them a
    // write.
    if (w.reminder_sent != before.reminder_sent || w.reminder_90d_sent != before.reminder_90d_sent ||
        w.reminder_30d_sent != before.reminder_30d_sent || w.reminder_0d_sent != before.reminder_0d_sent) {
      auto u = s.statement(
          "UPDATE warranty_info SET reminder_sent = ?, reminder_90d_sent = ?, reminder_30d_sent = ?, "
          "reminder_0d_sent = ? WHERE id = ?");
      db::bind_bool(u, 1, w.reminder_sent);
      db::bind_bool(u, 2, w.reminder_90d_sent);
      db::bind_bool(u, 3, w.reminder_30d_sent);
      db::bind_bool(u, 4, w.reminder_0d_sent);
      u.bind(5, w.id);
      u.exec();
    }
  }
  // The only commit of the round, after the last row, so the flags of all rows are stored
  // together.
  s.commit();
  // Logged after the commit, and not at all for a round that created nothing, which keeps the
  // frequent checks out of the log.
  if (created > 0) logging::get("ordvena.warranty")->info("{} Garantie-Erinnerungen erstellt", created);
  return created;
}

}  // namespace ordvena::warranty
