#pragma once

namespace ordvena::http {
class App;
class Router;
}  // namespace ordvena::http

namespace ordvena::review {

// GET /api/review/pending, GET /api/review/documents/{document_id},
// POST /api/review/questions/{question_id}/answer, POST /api/review/documents/{document_id}/approve,
// .../accept, .../reanalyze, GET /api/review/stats.
void register_review_routes(http::Router& router, http::App& app);

}  // namespace ordvena::review
