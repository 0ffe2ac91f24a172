#pragma once
// The chat routes: POST /api/chat, GET /api/chat/history, DELETE /api/chat/history.
#include "core/forward.hpp"

namespace ordvena::chat {

class RagService;

void register_chat_routes(http::Router& router, const Runtime& rt, RagService& rag);

}  // namespace ordvena::chat
