#pragma once
#include "core/forward.hpp"

namespace ordvena::documents {

// GET /api/documents, GET/PATCH/DELETE /api/documents/{document_id}, .../file, .../thumbnail,
// .../tags, DELETE .../tags/{tag_id}, GET /api/tags, GET /api/stats.
// Committed changes are passed on to the vector index (edits and tags re-vectorise, a scope move
// updates the scope, a deletion removes the vectors). Detail answers tell whether a re-analysis
// proposal is visible for the document.
void register_document_routes(http::Router& router, const Runtime& rt, vector::DocumentVectors& vectors,
                              reanalysis::Proposals& proposals);

}  // namespace ordvena::documents
