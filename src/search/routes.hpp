#pragma once
#include "core/forward.hpp"

namespace ordvena::search {

// GET /api/search, GET /api/search/suggest, POST/GET /api/saved-searches,
// DELETE /api/saved-searches/{search_id}.
void register_search_routes(http::Router& router, const Runtime& rt);

}  // namespace ordvena::search
