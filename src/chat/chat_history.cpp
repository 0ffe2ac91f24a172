/*
 * Stores each chat exchange as two rows and reads them back in pages. Writing turns the answer's
 * sources into JSON text, and reading parses that text again, tolerating damaged values. Order
 * depends on the creation time alone, with the id as tie-breaker. All functions work in the
 * caller's database session and leave the commit to it.
 */
#include "chat/chat_history.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/models.hpp"
#include "db/rows.hpp"

namespace ordvena::chat {

namespace {

void insert_message(db::Session& s, db::MessageRole role, const std::string& content,
                    const std::optional<std::string>& sources_json, const std::optional<std::string>& scope,
                    std::chrono::system_clock::time_point at) {
  // The bind numbers below start at 1 and follow this column list, so a new column means changing
  // both.
  auto q = s.statement(
      "INSERT INTO chat_messages (id, role, content, sources_json, filing_scope_id, created_at) VALUES (?, ?, ?, ?, "
      "?, ?)");
  q.bind(1, db::new_uuid());
  q.bind(2, std::string(db::to_db(role)));
  q.bind(3, content);
  db::bind_opt(q, 4, sources_json);
  db::bind_opt(q, 5, scope);
  db::bind_time(q, 6, UtcTime::from(at));
  q.exec();
}

}  // namespace

void add_exchange(db::Session& s, const std::string& question, const ChatAnswer& answer,
                  const std::optional<std::string>& filing_scope_id, std::chrono::system_clock::time_point asked_at) {
  // An answer without sources stores no JSON at all; list_history turns that back into an empty
  // list.
  std::optional<std::string> sources;
  if (!answer.sources.empty()) {
    Json list = Json::array();
    for (const auto& src : answer.sources) list.push_back(src.to_json());
    sources = list.dump(-1, ' ', false);  // non-ASCII letters stay as they are
  }
  // Both rows get the same scope, but only the answer can carry sources.
  insert_message(s, db::MessageRole::USER, question, std::nullopt, filing_scope_id, asked_at);
  insert_message(s, db::MessageRole::ASSISTANT, answer.answer, sources, filing_scope_id,
                 asked_at + std::chrono::milliseconds(1));
}

Json list_history(db::Session& s, int limit, long long offset) {
  // Counted without the limit, so a client can tell how many pages there are.
  auto total_q = s.statement("SELECT COUNT(*) FROM chat_messages");
  total_q.executeStep();
  const auto total = total_q.getColumn(0).getInt64();
  // Sorting by id as well fixes the order of rows with equal times, so they do not move between
  // pages.
  auto q = s.statement(
      "SELECT id, role, content, sources_json, filing_scope_id, created_at FROM chat_messages "
      "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
  q.bind(1, limit);
  q.bind(2, static_cast<std::int64_t>(offset));
  std::vector<Json> page;
  while (q.executeStep()) {
    // Missing, unreadable or non-array sources all end as an empty list, so one bad row cannot
    // break the page.
    Json sources = Json::array();
    if (auto text = db::opt_string(q.getColumn(3))) {
      try {
        Json parsed = Json::parse(*text);
        if (parsed.is_array()) sources = std::move(parsed);
      } catch (const Json::exception&) {
        // unreadable stored sources: an empty list for this message
      }
    }
    auto role = db::opt_enum<db::MessageRole>(q.getColumn(1));
    auto created = db::opt_time(q.getColumn(5));
    // Any role other than the assistant's, including one that cannot be read, is shown as "user".
    page.push_back(Json{{"id", q.getColumn(0).getString()},
                        {"role", role == db::MessageRole::ASSISTANT ? "assistant" : "user"},
                        {"content", q.getColumn(2).getString()},
                        {"sources", sources},
                        {"filing_scope_id", q.getColumn(4).isNull() ? Json(nullptr) : Json(q.getColumn(4).getString())},
                        {"created_at", created ? Json(created->to_iso()) : Json(nullptr)}});
  }
  // With messages 1 to 5, limit 2 and offset 1, the query yields 4 and 3, and the reversal returns
  // 3 and 4.
  std::reverse(page.begin(), page.end());
  Json messages = Json::array();
  for (auto& m : page) messages.push_back(std::move(m));
  return Json{{"messages", messages}, {"total", total}};
}

// Deletes the messages of every scope, not just one.
void clear_history(db::Session& s) { s.exec("DELETE FROM chat_messages"); }

}  // namespace ordvena::chat
