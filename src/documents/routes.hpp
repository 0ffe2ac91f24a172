#pragma once

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::documents {

// GET /api/documents, GET/PATCH/DELETE /api/documents/{document_id}, .../file, .../thumbnail,
// .../tags, DELETE .../tags/{tag_id}, GET /api/tags, GET /api/stats.
void register_document_routes(http::Router& router, http::App& app);

}  // namespace ordvena::documents
