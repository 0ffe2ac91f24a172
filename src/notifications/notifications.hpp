#pragma once
// User notifications (the bell): the creation helpers with their fixed German texts, the JSON shape
// and the blocking queries behind the /api/notifications routes.
//
// The helpers add one row to the caller's session and return it; none commits. The caller commits in
// the same transaction as the state change the notification reports. All functions here are
// blocking and run where the session lives (a worker thread).
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/models.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::notifications {

inline constexpr const char* NOTIFICATION_NOT_FOUND_DETAIL = "Benachrichtigung nicht gefunden";
inline constexpr std::size_t MAX_TITLE_CHARS = 500;
inline constexpr std::size_t MAX_REASON_CHARS = 500;

// REVIEW_NEEDED "Bitte prüfen: <title>" for the document.
db::Notification notify_review_needed(db::Session& s, const std::string& document_id,
                                      const std::string& document_title, int open_questions = 0);
// SYSTEM "Verarbeitung fehlgeschlagen: <file>"; reason from error_text (see processing_failed_reason).
db::Notification notify_processing_failed(db::Session& s, const std::string& filename,
                                          const std::optional<std::string>& error_text,
                                          const std::optional<std::string>& document_id = std::nullopt);
// SYSTEM with the given title and message.
db::Notification notify_system(db::Session& s, const std::string& title, const std::string& message,
                               const std::optional<std::string>& document_id = std::nullopt);
// SPLIT_NEEDED "Stapel aufteilen", without document.
db::Notification notify_split_needed(db::Session& s, const std::string& filename, int proposed_parts,
                                     bool uncertain);
// REANALYSIS_DONE "Neu-Analyse fertig", without document.
db::Notification notify_reanalysis_done(db::Session& s, int proposed, int unchanged, int failed);

// Any notification (used by the helpers and by creators with their own types, e.g. warranty
// reminders). The title is cut to MAX_TITLE_CHARS; created_at is the database's current time.
db::Notification add_notification(db::Session& s, db::NotificationType type, const std::string& title,
                                  const std::string& message, const std::optional<std::string>& document_id);

// The message texts, for callers and tests.
[[nodiscard]] std::string review_needed_message(int open_questions);
// The error text trimmed, "Unbekannter Fehler" when there is none, longer than 500 characters cut to
// 499 plus "…".
[[nodiscard]] std::string processing_failed_reason(const std::optional<std::string>& error_text);
[[nodiscard]] std::string split_needed_message(const std::string& filename, int proposed_parts, bool uncertain);

// {"id", "type", "title", "message", "document_id", "is_read", "created_at"}
[[nodiscard]] Json notification_response(const db::Notification& n);

// Newest created_at first.
[[nodiscard]] std::vector<db::Notification> list_notifications(db::Session& s, bool unread_only, int limit,
                                                               long long offset);
[[nodiscard]] long long count_unread(db::Session& s);
// Marks one notification read (idempotent); false when it does not exist. Does not commit.
bool mark_read(db::Session& s, const std::string& id);
// Marks every unread notification read; returns the number changed. Does not commit.
int mark_all_read(db::Session& s);

}  // namespace ordvena::notifications
