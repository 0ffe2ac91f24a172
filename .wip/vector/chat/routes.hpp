#pragma once
#include <memory>

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::chat {

class RagService;

// POST /api/chat, GET /api/chat/history, DELETE /api/chat/history.
void register_chat_routes(http::Router& router, http::App& app, std::shared_ptr<RagService> rag);

}  // namespace ordvena::chat
