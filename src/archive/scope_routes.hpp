#pragma once
// The /api/filing-scopes routes: list, create, update, delete (with the move of the scope's files
// to the default scope).
#include "core/forward.hpp"

namespace ordvena::archive {

// A deleted scope's documents move to the default scope; the vector index is told of each.
void register_filing_scope_routes(http::Router& router, const Runtime& rt, vector::DocumentVectors& vectors);

}  // namespace ordvena::archive
