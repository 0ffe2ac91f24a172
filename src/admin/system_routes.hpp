#pragma once
// The system router's health, maintenance, split-check and update-check routes under /api/system
// (the backup and folder-settings routes of the same router are registered by their own areas).
#include "core/forward.hpp"

namespace ordvena::admin {

class SystemService;

void register_system_routes(http::Router& router, const Runtime& rt, SystemService& service);

}  // namespace ordvena::admin
