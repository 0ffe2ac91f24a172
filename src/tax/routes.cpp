/*
 * Answers the tax endpoints: the list of years, the summary, the check before an export, and the
 * export itself. register_tax_routes binds a handler to each path. The handlers that take a year
 * check it first, then database work runs in a session on the worker pool, and the result goes out
 * as JSON or as a ZIP file. An export clears out old ZIPs, loads the documents, builds the archive
 * off the event loop and notes its path before sending it. The list behind sent_files() is shared
 * by the export requests and by remove_sent_export_files, so it carries its own mutex.
 */
#include "tax/routes.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "tax/export.hpp"
#include "tax/year.hpp"

namespace ordvena::tax {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::FieldRule;

// ZIP files handed to the server for sending. The response carries only the path, so the file is
// removed once the server reports that it was sent (when it offers that) and otherwise by the next
// export once it is an hour old.
class SentFiles {
public:
  void add(fs::path p, Clock::MonoTime now) {
    std::lock_guard lock(mutex_);
    files_.emplace_back(std::move(p), now);
  }
  // Removes the files at least `min_age` old at `now`; without a time, all of them.
  void sweep(Clock::Duration min_age, std::optional<Clock::MonoTime> at = std::nullopt) {
    // The due paths are collected under the lock and deleted after it is released, so slow disk
    // work does not hold up an export that wants to add its file.
    std::vector<fs::path> due;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(files_, [&](const auto& f) {
        // With `min_age` at 3600 s and `at` at 4000 s, a file added at 300 s (age 3700) goes and
        // one added at 500 s (age 3500) stays. Without `at` the age is not looked at.
        if (at && *at - f.second < min_age) return false;
        due.push_back(f.first);
        return true;
      });
    }
    for (const auto& p : due) {
      // The error_code overload does not throw, and a file the server has already removed after
      // sending does not count as an error.
      std::error_code ec;
      fs::remove(p, ec);
    }
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<fs::path, Clock::MonoTime>> files_;
};

// A function-local static is created on first use, and the language makes that first use
// thread-safe.
SentFiles& sent_files() {
  static SentFiles files;
  return files;
}

// Sets the flag when the response body type has one and compiles to nothing otherwise. It has to
// be a template: the `requires` test turns into false instead of a compile error only for a
// dependent type.
template <class Body>
void remove_after_sending(Body& body) {
  if constexpr (requires { body.remove_after_send = true; }) body.remove_after_send = true;
}

int current_year(const Runtime& rt) {
  return static_cast<int>(db::local_today(rt.settings().local_tz(), rt.clock().now()).year());
}

// The range is checked on the long long, before the cast, so a huge number cannot wrap into a
// plausible year. With 2025 as the current year, 2000 to 2026 pass.
int checked_year(const Runtime& rt, long long year) {
  if (!is_valid_tax_year(year, current_year(rt))) throw bad_request(INVALID_YEAR_DETAIL);
  return static_cast<int>(year);
}

std::optional<std::string> scope_param(const http::Request& req) {
  return http::empty_to_none(req.query("filing_scope_id"));
}

asio::awaitable<http::Response> years_route(const Runtime& rt, http::Request&) {
  auto years = co_await rt.db().session(rt.pool(), [](db::Session& s) { return tax_years(s); });
  Json body = Json::object();
  body["years"] = years;
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> summary_route(const Runtime& rt, http::Request& req) {
  const int year = checked_year(rt, http::path_int(req, "year"));
  const auto scope = scope_param(req);
  // Capturing by reference works because year and scope live in the coroutine frame, which stays
  // alive while the session is awaited.
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return get_tax_summary(s, year, scope); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> validate_route(const Runtime& rt, http::Request& req) {
  const int year = checked_year(rt, http::path_int(req, "year"));
  const auto scope = scope_param(req);
  auto body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return validate_export(s, year, scope); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> export_route(const Runtime& rt, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::integer("year"),
      FieldRule::boolean("include_overview_pdf").optional(true),
      FieldRule::boolean("include_csv").optional(true),
      FieldRule::string("filing_scope_id").optional().allow_null(),
  };
  const Json body = http::validate_json_body(req, rules);
  const int year = checked_year(rt, body["year"].get<long long>());
  // A value that is not a boolean counts as true, in line with the defaults in the rules above.
  const bool include_pdf = body["include_overview_pdf"].is_boolean() ? body["include_overview_pdf"].get<bool>() : true;
  const bool include_csv = body["include_csv"].is_boolean() ? body["include_csv"].get<bool>() : true;
  std::optional<std::string> scope;
  if (body["filing_scope_id"].is_string()) scope = body["filing_scope_id"].get<std::string>();
  const db::Date today = db::local_today(rt.settings().local_tz(), rt.clock().now());

  // Ages are measured on the monotonic clock, so a change of the system time neither deletes files
  // early nor keeps them longer.
  sent_files().sweep(std::chrono::hours(1), rt.clock().monotonic());

  std::vector<TaxDocument> docs;
  fs::path zip_path;
  // The exception is only stored here and handled after the try block. The check for an empty
  // result also stays outside, because inside it its bad_request would be caught and turned into
  // the 500 answer.
  std::exception_ptr failure;
  try {
    docs = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return load_tax_documents(s, year, scope); });
    if (!docs.empty()) {
      // The records are plain values now; the worker thread never sees a database object.
      auto build = [&] { return build_tax_export_zip(docs, year, include_pdf, include_csv, today); };
      zip_path = co_await offload(rt.pool(), build);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto log = logging::get("ordvena.tax");
    try {
      // Rethrowing is the way to get at the type and message of a stored exception. They go to the
      // log, while the client gets the fixed EXPORT_FAILED_DETAIL.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log->error("Fehler beim Erstellen des Steuerpakets: {}: {}", exception_type_name(e), e.what());
    } catch (...) {
      log->error("Fehler beim Erstellen des Steuerpakets");
    }
    throw ApiError(500, EXPORT_FAILED_DETAIL);
  }
  if (docs.empty()) throw bad_request(EMPTY_EXPORT_DETAIL);

  // Noted before the response is built: if a later step throws, the file is still on the list and
  // a later sweep removes it.
  sent_files().add(zip_path, rt.clock().monotonic());
  auto res = http::Response::send_file(zip_path.string(), "application/zip",
                                       "Steuerpaket_" + std::to_string(year) + ".zip");
  remove_after_sending(*res.file);
  co_return res;
}

}  // namespace

void remove_sent_export_files() { sent_files().sweep(Clock::Duration::zero()); }

void register_tax_routes(http::Router& router, const Runtime& rt) {
  // The handlers keep this pointer, so the Runtime must outlive the router's use of them.
  const Runtime* a = &rt;
  const std::string tag = "tax";
  auto doc = [&](http::Route& r, std::string summary, std::vector<std::string> query = {}) {
    r.doc = http::RouteDoc{std::move(summary), tag, nullptr, std::move(query)};
  };
  doc(router.get("/api/tax/summary/{year}", [a](http::Request& r) { return summary_route(*a, r); }),
      "Steuerübersicht eines Jahres", {"filing_scope_id"});
  doc(router.get("/api/tax/validate/{year}", [a](http::Request& r) { return validate_route(*a, r); }),
      "Steuerpaket prüfen", {"filing_scope_id"});
  auto& exp = router.post("/api/tax/export", [a](http::Request& r) { return export_route(*a, r); });
  // Set directly rather than through `doc`, which leaves the body schema null; this route has one.
  // The defaults and the nullable scope must match the rules in export_route.
  exp.doc = http::RouteDoc{"Steuerpaket als ZIP exportieren", tag,
                           Json{{"type", "object"},
                                {"properties",
                                 {{"year", {{"type", "integer"}}},
                                  {"include_overview_pdf", {{"type", "boolean"}, {"default", true}}},
                                  {"include_csv", {{"type", "boolean"}, {"default", true}}},
                                  {"filing_scope_id", {{"type", {"string", "null"}}}}}},
                                {"required", Json::array({"year"})}},
                           {}};
  doc(router.get("/api/tax/years", [a](http::Request& r) { return years_route(*a, r); }), "Jahre mit Steuerbelegen");
}

}  // namespace ordvena::tax
