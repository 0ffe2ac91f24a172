/*
 * Binds the /api/system paths to their handlers. The two split-settings handlers work on the
 * database themselves, through a session run with the worker pool, while the others hand over to
 * SystemService and turn its result into JSON. Request input is validated first, so a rejected
 * body or query never reaches the database or the service. Failures leave the handlers as
 * exceptions; nothing is caught here. The handlers hold references to the runtime and the service,
 * so both must outlive the router.
 */
#include "admin/system_routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "admin/system_health.hpp"
#include "admin/vector_maintenance.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "split/batches.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::admin {

namespace asio = boost::asio;

namespace {

// max_pages is taken from the configuration, not from the stored values, so a client learns the
// upper bound that put_split_settings enforces for min_pages.
Json split_settings_json(const split::SplitSettings& value, const config::Settings& settings) {
  Json j = Json::object();
  j["auto_enabled"] = value.auto_enabled;
  j["min_pages"] = value.min_pages;
  j["use_llm"] = value.use_llm;
  j["max_pages"] = settings.SPLIT_MAX_PAGES;
  return j;
}

// The bounds 2 to 1000 are fixed because the list is built once and knows no settings; the
// configured maximum is checked in put_split_settings. The null default lets an absent use_llm
// look the same as an explicit null.
const std::vector<http::FieldRule>& split_rules() {
  static const std::vector<http::FieldRule> rules{
      http::FieldRule::boolean("auto_enabled"),
      http::FieldRule::integer("min_pages").range_ge(2).range_le(1000),
      http::FieldRule::boolean("use_llm").optional(nullptr).allow_null(),
  };
  return rules;
}

// Without the parameter, force is false, so a plain GET may be answered from the cached result.
const std::vector<http::FieldRule>& force_rules() {
  static const std::vector<http::FieldRule> rules{http::FieldRule::boolean("force").optional(false)};
  return rules;
}

const std::vector<http::FieldRule>& switch_rules() {
  static const std::vector<http::FieldRule> rules{http::FieldRule::boolean("enabled")};
  return rules;
}

// The lambda borrows settings from the runtime; this coroutine stays suspended until the session
// has ended, so the reference holds meanwhile.
asio::awaitable<http::Response> get_split_settings(const Runtime& rt) {
  const config::Settings& settings = rt.settings();
  split::SplitSettings value = co_await rt.db().session(
      rt.pool(), [&settings](db::Session& s) { return split::load_split_settings(s, settings); });
  co_return http::Response::json(split_settings_json(value, settings));
}

asio::awaitable<http::Response> put_split_settings(const Runtime& rt, http::Request& req) {
  const Json body = http::validate_json_body(req, split_rules());
  const config::Settings& settings = rt.settings();
  const int min_pages = body["min_pages"].get<int>();
  // Second bound after the fixed rule: with SPLIT_MAX_PAGES at 200, a min_pages of 500 passes the
  // rule's limit of 1000 but ends here with 422, before a session is opened.
  if (min_pages > settings.SPLIT_MAX_PAGES) {
    throw ApiError(422, "Die Mindestseitenzahl darf höchstens " + std::to_string(settings.SPLIT_MAX_PAGES) + " sein.");
  }
  const bool auto_enabled = body["auto_enabled"].get<bool>();
  // Three states are needed: true, false and "not given". Reading a null with get<bool>() would
  // throw, hence the type test first.
  const std::optional<bool> use_llm =
      body["use_llm"].is_boolean() ? std::optional<bool>(body["use_llm"].get<bool>()) : std::nullopt;
  // Loading the old use_llm and saving the new values share one session. The commit comes before
  // the return, so the answer below shows values that are already committed. Capturing by
  // reference works because the locals live in this coroutine's frame, which waits for the
  // session.
  split::SplitSettings saved = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    // The true is only a placeholder; the next assignment always replaces it.
    split::SplitSettings value{auto_enabled, min_pages, true};
    // Absent or null keeps what is in effect now.
    value.use_llm = use_llm ? *use_llm : split::load_split_settings(s, settings).use_llm;
    split::save_split_settings(s, value);
    s.commit();
    return value;
  });
  co_return http::Response::json(split_settings_json(saved, settings));
}

}  // namespace

// Each route's doc is filled in before the next route is added, so no returned reference is used
// after a later registration. Keep that order when adding routes.
void register_system_routes(http::Router& router, const Runtime& rt, SystemService& service) {
  // This lambda is itself a coroutine: its capture lives in the closure object, not in the
  // coroutine frame, so the closure must exist until the request is finished. The split-settings
  // lambdas merely pass rt on to a named coroutine.
  auto& health = router.get("/api/system/health", [&service](http::Request&) -> asio::awaitable<http::Response> {
    Json report = co_await service.health_report();
    co_return http::Response::json(report);
  });
  health.doc = {"Systemzustand im Detail", "system", nullptr, {}};

  auto& split_get = router.get("/api/system/split-settings",
                               [&rt](http::Request&) { return get_split_settings(rt); });
  split_get.doc = {"Einstellungen der Stapel-Trennung", "system", nullptr, {}};
  auto& split_put = router.put("/api/system/split-settings",
                               [&rt](http::Request& req) { return put_split_settings(rt, req); });
  split_put.doc = {"Einstellungen der Stapel-Trennung speichern", "system", nullptr, {}};

  auto& update_get = router.get("/api/system/update-check",
                                [&service](http::Request& req) -> asio::awaitable<http::Response> {
                                  // The validated query is a temporary, so the flag is copied out
                                  // before the first suspension.
                                  const bool force = http::validate_query(req, force_rules())["force"].get<bool>();
                                  UpdateCheckResponse r = co_await service.get_update_check(force);
                                  co_return http::Response::json(r.to_json());
                                });
  update_get.doc = {"Nach Updates suchen", "system", nullptr, {"force"}};
  auto& update_put = router.put("/api/system/update-check",
                                [&service](http::Request& req) -> asio::awaitable<http::Response> {
                                  const bool on = http::validate_json_body(req, switch_rules())["enabled"].get<bool>();
                                  UpdateCheckResponse r = co_await service.set_update_check(on);
                                  co_return http::Response::json(r.to_json());
                                });
  update_put.doc = {"Update-Prüfung ein- oder ausschalten", "system", nullptr, {}};

  // The request stays open until the compaction has ended. It shares one running flag with
  // rebuild-index, so a call to either during the other ends in the service's 409.
  auto& optimize = router.post("/api/system/maintenance/optimize-db",
                               [&service](http::Request&) -> asio::awaitable<http::Response> {
                                 Json out = co_await service.optimize_database();
                                 co_return http::Response::json(out);
                               });
  optimize.doc = {"Datenbank optimieren", "system", nullptr, {}};
  auto& rebuild = router.post("/api/system/maintenance/rebuild-index",
                              [&service](http::Request&) -> asio::awaitable<http::Response> {
                                Json out = co_await service.rebuild_fulltext_index();
                                co_return http::Response::json(out);
                              });
  rebuild.doc = {"Volltextindex neu aufbauen", "system", nullptr, {}};
  auto& vectors = router.post("/api/system/maintenance/rebuild-vectors",
                              [&service](http::Request&) -> asio::awaitable<http::Response> {
                                // Unlike the two maintenance routes above, this one answers 202
                                // with the task's record rather than a finished result.
                                db::BackgroundTask task = co_await service.vectors().start_rebuild();
                                co_return http::Response::json(tasks::task_response(task), 202);
                              });
  vectors.doc = {"Vektor-Index neu aufbauen", "system", nullptr, {}};
}

}  // namespace ordvena::admin
