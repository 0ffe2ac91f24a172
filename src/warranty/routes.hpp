#pragma once
#include "core/forward.hpp"

namespace ordvena::warranty {

// GET /api/warranties, GET /api/warranties/stats, PATCH /api/warranties/{warranty_id}.
void register_warranty_routes(http::Router& router, const Runtime& rt);

}  // namespace ordvena::warranty
