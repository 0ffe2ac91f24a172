#pragma once
// GET /api/notifications, GET /api/notifications/count, POST /api/notifications/{id}/read,
// POST /api/notifications/read-all.
#include "core/forward.hpp"

namespace ordvena::notifications {

void register_notification_routes(http::Router& router, const Runtime& rt);

}  // namespace ordvena::notifications
