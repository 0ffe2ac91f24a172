/*
 * Connects the folder settings service to HTTP: reading, saving and testing a folder. Save and
 * test check the body against a rule table, copy it into a request struct, await the service and
 * return its result as JSON. Both can be stopped by the same rate guard, but at different points:
 * test asks it first, save only once the parsed request shows that the network is needed.
 */
#include "netshare/routes.hpp"

#include "auth/guards.hpp"
#include "db/database.hpp"
#include "core/runtime.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "netshare/folder_settings.hpp"

namespace ordvena::netshare {

namespace asio = boost::asio;

namespace {

using http::FieldRule;

// Built once on the first call and then shared. handle_save reads its keys without testing for
// their presence, so a field that may be left out needs a default here.
const std::vector<FieldRule>& settings_rules() {
  static const std::vector<FieldRule> rules{
      FieldRule::string("watch_dir"),
      FieldRule::string("export_dir"),
      FieldRule::string("watch_dir_host").optional(""),
      FieldRule::string("export_dir_host").optional(""),
      FieldRule::boolean("restart_required").optional(false),
      FieldRule::string("watch_dir_net_user").optional("").length(std::nullopt, 256),
      FieldRule::string("export_dir_net_user").optional("").length(std::nullopt, 256),
      FieldRule::string("watch_dir_net_password").optional(nullptr).allow_null(),
      FieldRule::string("export_dir_net_password").optional(nullptr).allow_null(),
      FieldRule::integer("watch_poll_interval").optional(nullptr).allow_null().range_ge(10).range_le(600),
  };
  return rules;
}

// Unlike the save rules, these limit the length of the path, to 1024, and accept just two words as
// target.
const std::vector<FieldRule>& test_rules() {
  static const std::vector<FieldRule> rules{
      FieldRule::string("target").one_of({"watch", "export"}),
      FieldRule::string("path").length(std::nullopt, 1024),
      FieldRule::string("net_user").optional("").length(std::nullopt, 256),
      FieldRule::string("net_password").optional(nullptr).allow_null(),
  };
  return rules;
}

// Keeps null and "" apart: null gives no value, while "" gives a present but empty text. Any other
// JSON type would make get throw, so the rule table must have checked the field first.
std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

asio::awaitable<http::Response> handle_read(const Runtime& app, FolderSettingsService& service, http::Request&) {
  FolderSettingsService* svc = &service;
  Json body = co_await app.db().session(app.pool(), [svc](db::Session& s) { return svc->read(s); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> handle_save(const Runtime& app, FolderSettingsService& service, WatchControl& watch,
                                            auth::GuardState& guards, http::Request& req) {
  const Json body = http::validate_json_body(req, settings_rules());
  FolderSettingsRequest r;
  r.watch_dir = body["watch_dir"].get<std::string>();
  r.export_dir = body["export_dir"].get<std::string>();
  r.watch_dir_host = body["watch_dir_host"].get<std::string>();
  r.export_dir_host = body["export_dir_host"].get<std::string>();
  r.watch_dir_net_user = body["watch_dir_net_user"].get<std::string>();
  r.export_dir_net_user = body["export_dir_net_user"].get<std::string>();
  r.watch_dir_net_password = optional_text(body["watch_dir_net_password"]);
  r.export_dir_net_password = optional_text(body["export_dir_net_password"]);
  // A missing field gets null as its default, so leaving the interval out and sending null both
  // leave it unset.
  if (!body["watch_poll_interval"].is_null()) r.watch_poll_interval = body["watch_poll_interval"].get<int>();
  // The decision depends on the folders and users sent, so it has to follow the parsing. When the
  // guard returns a response, that response is the answer and nothing is saved.
  if (service.save_needs_network_rate(r)) {
    if (auto limited = auth::check_network_folder_rate(req, guards)) co_return std::move(*limited);
  }
  Json answer = co_await service.save(r, app.db(), app.pool(), watch);
  co_return http::Response::json(answer);
}

asio::awaitable<http::Response> handle_test(const Runtime& app, FolderSettingsService& service, auth::GuardState& guards,
                                            http::Request& req) {
  // Asked before the body is validated, so malformed test requests go through the guard too.
  if (auto limited = auth::check_network_folder_rate(req, guards)) co_return std::move(*limited);
  const Json body = http::validate_json_body(req, test_rules());
  TestFolderRequest r;
  r.target = body["target"].get<std::string>();
  r.path = body["path"].get<std::string>();
  r.net_user = body["net_user"].get<std::string>();
  r.net_password = optional_text(body["net_password"]);
  TestFolderResult result = co_await service.test(r, app.db(), app.pool());
  co_return http::Response::json(result.to_json());
}

}  // namespace

void register_folder_settings_routes(http::Router& router, const Runtime& app, FolderSettingsService& service,
                                     WatchControl& watch, auth::GuardState& guards) {
  // The handlers outlive this function and hold references, so app must live as long as the router
  // too, just like the objects named in the header.
  router.get("/api/system/settings", [&app, &service](http::Request& r) { return handle_read(app, service, r); });
  router.put("/api/system/settings",
             [&app, &service, &watch, &guards](http::Request& r) { return handle_save(app, service, watch, guards, r); });
  router.post("/api/system/settings/test-folder",
              [&app, &service, &guards](http::Request& r) { return handle_test(app, service, guards, r); });
}

}  // namespace ordvena::netshare
