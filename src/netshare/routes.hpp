#pragma once
// GET/PUT /api/system/settings and POST /api/system/settings/test-folder.
#include <memory>

namespace ordvena {
class Runtime;
}
namespace ordvena::auth {
struct GuardState;
}
namespace ordvena::http {
class Router;
}  // namespace ordvena::http

namespace ordvena::netshare {

class FolderSettingsService;
class WatchControl;

// The service, the watch control and the guard state must live as long as the router.
void register_folder_settings_routes(http::Router& router, const Runtime& app, FolderSettingsService& service,
                                     WatchControl& watch, auth::GuardState& guards);

}  // namespace ordvena::netshare
