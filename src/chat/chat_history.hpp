#pragma once
// The chat history (table chat_messages): a question and its answer are stored together, the answer
// one millisecond after the question so that it always sorts after it.
#include <chrono>
#include <optional>
#include <string>

#include "chat/rag_service.hpp"
#include "core/json.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::chat {

// Adds the user's question and the assistant's answer (not committed).
void add_exchange(db::Session& s, const std::string& question, const ChatAnswer& answer,
                  const std::optional<std::string>& filing_scope_id, std::chrono::system_clock::time_point asked_at);

// {"messages": the page (newest first skipping `offset`, taking `limit`) in chronological order,
//  "total": all stored messages}.
[[nodiscard]] Json list_history(db::Session& s, int limit, long long offset);

// Removes every message (not committed).
void clear_history(db::Session& s);

}  // namespace ordvena::chat
