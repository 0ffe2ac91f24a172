/*
 * Builds user notifications and stores them in the notifications table, then lists, counts and
 * marks them for callers. The notify_ helpers choose a type, compose the German title and message
 * and hand both to add_notification, which does the insert. Reads go through
 * db::read_notification, and notification_response turns the resulting struct into JSON. The
 * functions keep no state of their own: everything lives in the session passed in, so a later
 * query in that session sees rows that are not committed yet.
 */
#include "notifications/notifications.hpp"

#include <SQLiteCpp/Statement.h>

#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"

namespace ordvena::notifications {

namespace {

std::string cut(const std::string& text, std::size_t max_chars) {
  // A UTF-8 text never has more characters than bytes, so a text of at most max_chars bytes fits
  // without being counted. Only longer ones, such as 300 umlauts in 600 bytes, need the character
  // count.
  if (text.size() <= max_chars || uni::length(text) <= max_chars) return text;
  return uni::substr(text, 0, max_chars);
}

}  // namespace

// Zero and negative counts share the last wording, which blames an uncertain analysis instead of
// naming questions; 1 gets the singular and 3 gives "3 Rückfragen".
std::string review_needed_message(int open_questions) {
  std::string detail;
  if (open_questions == 1) {
    detail = "Die KI hat eine Rückfrage.";
  } else if (open_questions > 1) {
    detail = "Die KI hat " + std::to_string(open_questions) + " Rückfragen.";
  } else {
    detail = "Die KI war sich bei der Analyse unsicher.";
  }
  return detail + " Bitte prüfen Sie das Dokument unter „Zu prüfen“.";
}

std::string processing_failed_reason(const std::optional<std::string>& error_text) {
  // A missing text and one of nothing but whitespace both end up empty here and so share the
  // fallback below.
  std::string reason = error_text ? str::trim(*error_text) : std::string();
  if (reason.empty()) return "Unbekannter Fehler";
  // The ellipsis takes the place of the last allowed character, so a shortened reason is exactly
  // as long as the limit. A reason of exactly 500 characters stays whole.
  if (uni::length(reason) > MAX_REASON_CHARS) reason = uni::substr(reason, 0, MAX_REASON_CHARS - 1) + "…";
  return reason;
}

// A proposed count of 2 or more wins over the uncertain flag. With 0 or 1 parts the flag decides
// between "möglicherweise mehrere" and the neutral request to split.
std::string split_needed_message(const std::string& filename, int proposed_parts, bool uncertain) {
  if (proposed_parts >= 2)
    return "„" + filename + "“ enthält vermutlich " + std::to_string(proposed_parts) + " Dokumente – bitte prüfen.";
  if (uncertain) return "„" + filename + "“ enthält möglicherweise mehrere Dokumente – bitte prüfen.";
  return "Die Seiten von „" + filename + "“ sind erkannt – bitte aufteilen.";
}

// The new row is read back after the insert because created_at is filled in by the column default
// and is known only to the database until then.
db::Notification add_notification(db::Session& s, db::NotificationType type, const std::string& title,
                                  const std::string& message, const std::optional<std::string>& document_id) {
  const std::string id = db::new_uuid();
  {
    // The inner block ends the insert statement before the select is prepared. New rows start
    // unread through the literal 0.
    auto q = s.statement(
        "INSERT INTO notifications (id, type, title, message, document_id, is_read) VALUES (?, ?, ?, ?, ?, 0)");
    q.bind(1, id);
    q.bind(2, std::string(db::to_db(type)));
    // Only the title is shortened; the message is stored at full length.
    q.bind(3, cut(title, MAX_TITLE_CHARS));
    q.bind(4, message);
    db::bind_opt(q, 5, document_id);
    q.exec();
  }
  auto q = s.statement("SELECT * FROM notifications WHERE id = ?");
  q.bind(1, id);
  q.executeStep();
  return db::read_notification(q);
}

db::Notification notify_review_needed(db::Session& s, const std::string& document_id,
                                      const std::string& document_title, int open_questions) {
  return add_notification(s, db::NotificationType::REVIEW_NEEDED, "Bitte prüfen: " + document_title,
                          review_needed_message(open_questions), document_id);
}

// The length limit covers the reason alone, so the message can exceed it by the file name and the
// fixed words around it.
db::Notification notify_processing_failed(db::Session& s, const std::string& filename,
                                          const std::optional<std::string>& error_text,
                                          const std::optional<std::string>& document_id) {
  return add_notification(s, db::NotificationType::SYSTEM, "Verarbeitung fehlgeschlagen: " + filename,
                          "Die Datei „" + filename + "“ konnte nicht verarbeitet werden: " +
                              processing_failed_reason(error_text),
                          document_id);
}

db::Notification notify_system(db::Session& s, const std::string& title, const std::string& message,
                               const std::optional<std::string>& document_id) {
  return add_notification(s, db::NotificationType::SYSTEM, title, message, document_id);
}

db::Notification notify_split_needed(db::Session& s, const std::string& filename, int proposed_parts,
                                     bool uncertain) {
  return add_notification(s, db::NotificationType::SPLIT_NEEDED, "Stapel aufteilen",
                          split_needed_message(filename, proposed_parts, uncertain), std::nullopt);
}

// Zero counts are written out as well: 3, 10 and 0 give "3 Vorschläge, 10 unverändert, 0 Fehler".
db::Notification notify_reanalysis_done(db::Session& s, int proposed, int unchanged, int failed) {
  return add_notification(s, db::NotificationType::REANALYSIS_DONE, "Neu-Analyse fertig",
                          std::to_string(proposed) + " Vorschläge, " + std::to_string(unchanged) + " unverändert, " +
                              std::to_string(failed) + " Fehler",
                          std::nullopt);
}

Json notification_response(const db::Notification& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["type"] = std::string(db::to_db(n.type));
  j["title"] = n.title;
  j["message"] = n.message;
  // The key is present even without a document, with null as its value; created_at below follows
  // the same rule.
  j["document_id"] = n.document_id ? Json(*n.document_id) : Json(nullptr);
  j["is_read"] = n.is_read;
  j["created_at"] = n.created_at ? Json(n.created_at->to_iso()) : Json(nullptr);
  return j;
}

// SQLite takes a negative LIMIT as no limit at all, so callers must check the range beforehand.
std::vector<db::Notification> list_notifications(db::Session& s, bool unread_only, int limit, long long offset) {
  std::string sql = "SELECT * FROM notifications";
  if (unread_only) sql += " WHERE is_read = 0";
  // Same-second rows (the column's default has whole seconds) keep their insertion order, newest first.
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?";
  // The optional WHERE holds no placeholder, so limit and offset stay parameters 1 and 2 in both
  // forms of the query.
  auto q = s.statement(sql);
  q.bind(1, limit);
  q.bind(2, static_cast<std::int64_t>(offset));
  std::vector<db::Notification> out;
  while (q.executeStep()) out.push_back(db::read_notification(q));
  return out;
}

// COUNT(*) yields one row even for an empty table, so column 0 can be read after a single step.
long long count_unread(db::Session& s) {
  auto q = s.statement("SELECT COUNT(*) FROM notifications WHERE is_read = 0");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

bool mark_read(db::Session& s, const std::string& id) {
  auto q = s.statement("UPDATE notifications SET is_read = 1 WHERE id = ?");
  q.bind(1, id);
  return q.exec() > 0;  // an already read row counts as changed too
}

// The filter keeps rows that are already read out of the count, so a second call straight
// afterwards returns 0.
int mark_all_read(db::Session& s) { return s.exec("UPDATE notifications SET is_read = 1 WHERE is_read = 0"); }

}  // namespace ordvena::notifications
