#pragma once
// The routes of change proposals and bulk re-analysis runs.
#include "core/forward.hpp"

namespace ordvena::reanalysis {

class ReanalysisService;
class RunRunner;

// GET /api/reanalysis/proposals, GET .../proposals/{document_id}, POST .../{document_id}/apply,
// POST .../{document_id}/discard, POST .../proposals/apply-all, POST .../proposals/discard-all,
// POST /api/reanalysis/runs/preview, POST /api/reanalysis/runs, GET /api/reanalysis/runs/current,
// POST /api/reanalysis/runs/{run_id}/{action}.
void register_reanalysis_routes(http::Router& router, ReanalysisService& service, RunRunner& runner,
                                tasks::TaskRunner& tasks);

}  // namespace ordvena::reanalysis
