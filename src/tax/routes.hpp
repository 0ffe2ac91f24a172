#pragma once
#include "core/forward.hpp"

namespace ordvena::tax {

// GET /api/tax/years, GET /api/tax/summary/{year}, GET /api/tax/validate/{year}, POST /api/tax/export.
void register_tax_routes(http::Router& router, const Runtime& rt);

// Deletes the export ZIP files handed to clients that are still on disk (at shutdown). Each export
// also removes those older than an hour.
void remove_sent_export_files();

}  // namespace ordvena::tax
