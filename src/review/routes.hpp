#pragma once
// The review desk's routes.
#include <memory>

#include "core/forward.hpp"

namespace ordvena::review {

// What the review desk works with.
struct ReviewServices {
  const Runtime& rt;
  tasks::TaskRunner& tasks;
  vector::DocumentVectors& vectors;      // told after every committed answer that changes the document
  reanalysis::Proposals& proposals;      // shown proposals and the work of the "reanalyze" task
};

// GET /api/review/pending, GET /api/review/documents/{document_id},
// POST /api/review/questions/{question_id}/answer, POST /api/review/documents/{document_id}/approve,
// .../accept, .../reanalyze, GET /api/review/stats.
void register_review_routes(http::Router& router, const ReviewServices& services);

}  // namespace ordvena::review
