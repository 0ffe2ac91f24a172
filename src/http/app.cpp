/*
 * Both lookups end in settings_for_app, where a null application pointer selects
 * config::get_settings().
 */
#include "http/app.hpp"

namespace ordvena::http {

const config::Settings& settings_for_app(const App* app) {
  if (app) return app->settings();
  return config::get_settings();
}

const config::Settings& settings_for_request(const Request& request) { return settings_for_app(request.app); }

}  // namespace ordvena::http
