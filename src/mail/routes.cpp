/*
 * Serves the HTTP endpoints under /api/email. Each handler is a coroutine that reads the path id
 * and validates input first, then runs its database work inside a session callback and answers
 * with JSON. Writing callbacks commit before they return. Slow IMAP work stays out of the
 * sessions: the connection test works on a loaded snapshot, and the manual fetch becomes a
 * background task answered with 202. register_email_routes ties the handlers to their paths.
 */
#include "mail/routes.hpp"

#include "config/settings.hpp"
#include "core/errors.hpp"
#include "db/database.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "mail/accounts.hpp"
#include "mail/passwords.hpp"
#include "mail/service.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::mail {

namespace {

using http::FieldRule;

// One rule set for two requests. When creating, name, host, user and password have no default,
// while folders, port, SSL and schedule do. When updating, every field may be missing or null, so
// no default can overwrite a stored value.
std::vector<FieldRule> account_rules(bool creating) {
  auto text = [creating](const char* name, std::size_t max, Json def = nullptr) {
    auto r = FieldRule::string(name).length(1, max);
    if (!creating) {
      r.optional().allow_null();
    } else if (!def.is_null()) {
      // Reached only when creating and only for fields with a default, such as "INBOX".
      r.optional(def);
    }
    return r;
  };
  std::vector<FieldRule> rules{
      text("name", 200),
      text("imap_host", 500),
      text("username", 500),
      creating ? FieldRule::string("password").length(1, std::nullopt)
               : FieldRule::string("password").length(1, std::nullopt).optional().allow_null(),
      text("folder_inbox", 500, "INBOX"),
      text("folder_processed", 500, "Ordvena/Verarbeitet"),
      FieldRule::string("cron_expression").length(std::nullopt, 100).optional().allow_null(),
      FieldRule::string("filing_scope_id").optional().allow_null(),
  };
  auto port = FieldRule::integer("imap_port").range_ge(1).range_le(65535);
  auto ssl = FieldRule::boolean("use_ssl");
  auto schedule = FieldRule::string("schedule_type").one_of({"CRON", "MANUAL", "IDLE"});
  if (creating) {
    port.optional(993);
    ssl.optional(true);
    schedule.optional("MANUAL");
  } else {
    port.optional().allow_null();
    ssl.optional().allow_null();
    schedule.optional().allow_null();
    // is_active is accepted only in updates; the rules for creating do not know the field.
    rules.push_back(FieldRule::boolean("is_active").optional().allow_null());
  }
  rules.push_back(port);
  rules.push_back(ssl);
  rules.push_back(schedule);
  return rules;
}

const std::vector<FieldRule>& history_rules() {
  static const std::vector<FieldRule> rules{
      FieldRule::integer("limit").optional(50).range_ge(1).range_le(200),
      FieldRule::integer("offset").optional(0).range_ge(0),
  };
  return rules;
}

// The manual fetch as a background task: waits for a scheduled fetch of the account, reports the
// run's progress, fails with the run's error text.
boost::asio::awaitable<std::optional<Json>> run_fetch_task(tasks::TaskContext& ctx, MailService& svc, std::int64_t id) {
  // The callback holds a pointer to ctx, and run_manual_fetch gets a pointer to the callback. Both
  // stay valid because this coroutine's frame lives on until the awaited fetch has finished.
  tasks::TaskContext* task_ctx = &ctx;
  const ProgressCallback progress = [task_ctx](std::optional<double> pct, std::optional<std::string> text) {
    return task_ctx->report_progress(pct, std::move(text));
  };
  EmailFetchResult result = co_await run_manual_fetch(id, svc.context(), svc.locks(), &progress);
  // A fetch reports its failure in the result, not by throwing, so it is turned into a TaskError
  // here to make the task fail.
  if (result.error) throw tasks::TaskError(*result.error);
  co_return result.to_json();
}

using Result = boost::asio::awaitable<http::Response>;

Result handle_settings(const Runtime& rt) { co_return http::Response::json(email_settings_info(rt.settings())); }

Result handle_list(const Runtime& rt) {
  Json list = co_await rt.db().session(rt.pool(), [](db::Session& s) { return list_accounts(s); });
  co_return http::Response::json(list);
}

Result handle_create(const Runtime& rt, http::Request& req) {
  const Json fields = http::validate_json_body(req, account_rules(true));
  const auto now = rt.clock().now();
  // Capturing by reference works because the handler's frame stays suspended, with its locals
  // intact, until the session is done.
  Json created = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Json account = create_account(s, fields, rt.settings(), now);
    s.commit();
    return account;
  });
  co_return http::Response::json(created, 201);
}

Result handle_update(const Runtime& rt, http::Request& req) {
  const auto id = http::path_int(req, "account_id");
  const Json raw = req.json();
  const Json checked = http::validate_body(raw, account_rules(false));
  // Only the fields of the request count, null included.
  Json present = Json::object();
  // checked may hold entries for fields the client never sent, so raw decides what is kept.
  // {"name": "A", "cron_expression": null} passes on exactly these two: the null is a value to
  // store, while a missing imap_port does not appear in present.
  if (raw.is_object()) {
    for (auto it = checked.begin(); it != checked.end(); ++it) {
      if (raw.contains(it.key())) present[it.key()] = it.value();
    }
  }
  const auto now = rt.clock().now();
  Json updated = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Json account = update_account(s, id, present, rt.settings(), now);
    s.commit();
    return account;
  });
  co_return http::Response::json(updated);
}

Result handle_delete(const Runtime& rt, http::Request& req) {
  const auto id = http::path_int(req, "account_id");
  bool deleted = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    bool found = delete_account(s, id);
    s.commit();
    return found;
  });
  // The missing account is reported after the session has ended, so the callback only has to
  // return whether something was found.
  if (!deleted) throw ordvena::not_found(ACCOUNT_NOT_FOUND_DETAIL);
  co_return http::Response::no_content();
}

Result handle_test(const Runtime& rt, MailService& service, http::Request& req) {
  const auto id = http::path_int(req, "account_id");
  // The snapshot is copied out first, so no database session is held open while the mail server is
  // slow to answer.
  auto account = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return load_account_snapshot(s, id); });
  if (!account) throw ordvena::not_found(ACCOUNT_NOT_FOUND_DETAIL);
  EmailTestResult result = co_await test_imap_connection(*account, service.context());
  co_return http::Response::json(result.to_json());
}

Result handle_fetch(const Runtime& rt, tasks::TaskRunner& runner, MailService& service, http::Request& req) {
  const auto id = http::path_int(req, "account_id");
  bool exists = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return account_exists(s, id); });
  if (!exists) throw ordvena::not_found(ACCOUNT_NOT_FOUND_DETAIL);
  // Checked before the task starts, so a missing key fails this request directly instead of
  // surfacing later in the task.
  require_encryption_key(rt.settings());
  MailService* svc = &service;
  const std::int64_t account_id = id;
  // The task can outlive this request, so the lambda copies the service pointer and the id and
  // touches neither req nor the handler's locals. The service itself must live until the task
  // ends.
  tasks::TaskWork work = [svc, account_id](tasks::TaskContext& ctx) { return run_fetch_task(ctx, *svc, account_id); };
  // The task is keyed by account, so account 7 uses the key "7" and fetches of different accounts
  // do not share one.
  tasks::TaskOptions options = tasks::TaskOptions::keyed(std::to_string(id), tasks::kinds::EMAIL_FETCH_CONFLICT);
  auto task = co_await tasks::start_task(runner, tasks::kinds::EMAIL_FETCH, work, options);
  // 202 because the fetch has only been started; the body describes the task, not its result.
  co_return http::Response::json(tasks::task_response(task), 202);
}

Result handle_history(const Runtime& rt, http::Request& req) {
  const auto id = http::path_int(req, "account_id");
  // The rules supply 50 and 0 for missing parameters, so both values can be read below without a
  // check.
  const Json q = http::validate_query(req, history_rules());
  const int limit = q["limit"].get<int>();
  const long long offset = q["offset"].get<long long>();
  Json list =
      co_await rt.db().session(rt.pool(), [&](db::Session& s) { return account_history(s, id, limit, offset); });
  co_return http::Response::json(list);
}

Result handle_stats(const Runtime& rt) {
  Json list = co_await rt.db().session(rt.pool(), [](db::Session& s) { return email_stats(s); });
  co_return http::Response::json(list);
}

}  // namespace

// The route lambdas keep references to rt, runner and service, so all three must outlive the
// router. The handlers also hold req by reference across their suspensions, so the request has to
// stay alive until the response is ready.
void register_email_routes(http::Router& router, const Runtime& rt, tasks::TaskRunner& runner, MailService& service) {
  using http::Request;
  router.get("/api/email/settings", [&rt](Request&) { return handle_settings(rt); }).doc = {
      "Abrufregeln für E-Mails", "email", nullptr, {}};
  router.get("/api/email/accounts", [&rt](Request&) { return handle_list(rt); }).doc = {
      "E-Mail-Konten auflisten", "email", nullptr, {}};
  router.post("/api/email/accounts", [&rt](Request& req) { return handle_create(rt, req); }).doc = {
      "E-Mail-Konto anlegen", "email", nullptr, {}};
  router.put("/api/email/accounts/{account_id}", [&rt](Request& req) { return handle_update(rt, req); }).doc = {
      "E-Mail-Konto ändern", "email", nullptr, {}};
  router.del("/api/email/accounts/{account_id}", [&rt](Request& req) { return handle_delete(rt, req); }).doc = {
      "E-Mail-Konto löschen", "email", nullptr, {}};
  router.post("/api/email/accounts/{account_id}/test", [&rt, &service](Request& req) {
    return handle_test(rt, service, req);
  }).doc = {"Verbindung eines E-Mail-Kontos testen", "email", nullptr, {}};
  router.post("/api/email/accounts/{account_id}/fetch", [&rt, &runner, &service](Request& req) {
    return handle_fetch(rt, runner, service, req);
  }).doc = {"E-Mails eines Kontos jetzt abrufen", "email", nullptr, {}};
  router.get("/api/email/accounts/{account_id}/history", [&rt](Request& req) { return handle_history(rt, req); }).doc = {
      "Verlauf der abgerufenen E-Mails", "email", nullptr, {"limit", "offset"}};
  router.get("/api/email/stats", [&rt](Request&) { return handle_stats(rt); }).doc = {
      "Statistik der E-Mail-Konten", "email", nullptr, {}};
}

}  // namespace ordvena::mail
