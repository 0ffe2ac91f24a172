/*
 * Connects the /api/email URLs with the account functions, the connection test and the manual
 * fetch. A handler checks path, query or body first, does its database work in a session on the
 * application's thread pool and answers with JSON. Changes are committed inside that session,
 * before the answer is built. The fetch is the exception: it answers 202 with a task, and the work
 * runs on in run_fetch_task(), which uses the context and locks of the shared MailService.
 */
#include "mail/routes.hpp"

#include "core/errors.hpp"
#include "db/database.hpp"
#include "http/app.hpp"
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

// One rule set for two modes. On creation a field is required or has a default; on a change every
// field may be missing or null, so that a request can name just what it wants to alter.
std::vector<FieldRule> account_rules(bool creating) {
  // The default counts only on creation. Without one the field stays required there: "name" must
  // be sent, while a missing "folder_inbox" becomes "INBOX".
  auto text = [creating](const char* name, std::size_t max, Json def = nullptr) {
    auto r = FieldRule::string(name).length(1, max);
    if (!creating) {
      r.optional().allow_null();
    } else if (!def.is_null()) {
      r.optional(def);
    }
    return r;
  };
  // These rules look at one field at a time. That the CRON schedule needs an expression concerns
  // two fields and cannot be expressed here, so cron_expression is optional in both modes.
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
  // These three are completed according to the mode before they are added below; the vector takes
  // copies, so a later change to the locals would have no effect.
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
    // Accepted only on a change; a newly created account is active without being asked.
    rules.push_back(FieldRule::boolean("is_active").optional().allow_null());
  }
  rules.push_back(port);
  rules.push_back(ssl);
  rules.push_back(schedule);
  return rules;
}

const std::vector<FieldRule>& history_rules() {
  // Built on the first call and shared afterwards. A missing limit becomes 50 and a missing offset
  // 0.
  static const std::vector<FieldRule> rules{
      FieldRule::integer("limit").optional(50).range_ge(1).range_le(200),
      FieldRule::integer("offset").optional(0).range_ge(0),
  };
  return rules;
}

// The manual fetch as a background task: waits for a scheduled fetch of the account, reports the
// run's progress, fails with the run's error text.
boost::asio::awaitable<std::optional<Json>> run_fetch_task(tasks::TaskContext& ctx, MailService* svc, std::int64_t id) {
  // The progress callback holds a plain pointer to the context, so the context has to live until
  // the awaited fetch has ended.
  auto* task_ctx = &ctx;
  auto result = co_await run_manual_fetch(id, svc->context(), svc->locks(),
                                          [task_ctx](std::optional<double> pct, std::optional<std::string> text) {
                                            return task_ctx->report_progress(pct, std::move(text));
                                          });
  // Only an error of the whole run fails the task. Mails that failed one by one are part of the
  // result and leave the task successful.
  if (result.error) throw tasks::TaskError(*result.error);
  co_return result.to_json();
}

}  // namespace

// The handlers keep references to app and service, so both must outlive the router's use of them.
void register_email_routes(http::Router& router, http::App& app, MailService& service) {
  using http::Request;
  using http::Response;
  using Result = boost::asio::awaitable<Response>;

  router.get("/api/email/settings", [&app](Request&) -> Result {
    co_return Response::json(email_settings_info(app.settings()));
  }).doc = {"Abrufregeln für E-Mails", "email", nullptr, {}};

  router.get("/api/email/accounts", [&app](Request&) -> Result {
    auto list = co_await app.db().session(app.pool(), [](db::Session& s) { return list_accounts(s); });
    co_return Response::json(list);
  }).doc = {"E-Mail-Konten auflisten", "email", nullptr, {}};

  router.post("/api/email/accounts", [&app](Request& req) -> Result {
    auto fields = http::validate_json_body(req, account_rules(true));
    auto now = app.clock().now();
    // Capturing locals by reference works because the handler stays suspended, with its frame
    // alive, until the session call has finished.
    auto created = co_await app.db().session(app.pool(), [&](db::Session& s) {
      auto account = create_account(s, fields, app.settings(), now);
      // Reached only if create_account() returned; an exception from it skips the commit.
      s.commit();
      return account;
    });
    co_return Response::json(created, 201);
  }).doc = {"E-Mail-Konto anlegen", "email", nullptr, {}};

  router.put("/api/email/accounts/{account_id}", [&app](Request& req) -> Result {
    auto id = http::path_int(req, "account_id");
    Json raw = req.json();
    auto checked = http::validate_body(raw, account_rules(false));
    // Only the fields of the request count, null included.
    Json present = Json::object();
    if (raw.is_object()) {
      // Walks the checked fields, not the raw ones, so the values passed on are the validated
      // ones. For {"name": null} the result is exactly that one entry, and the update can tell
      // "set to null" from "not sent".
      for (auto it = checked.begin(); it != checked.end(); ++it) {
        if (raw.contains(it.key())) present[it.key()] = it.value();
      }
    }
    auto now = app.clock().now();
    auto updated = co_await app.db().session(app.pool(), [&](db::Session& s) {
      auto account = update_account(s, id, present, app.settings(), now);
      s.commit();
      return account;
    });
    co_return Response::json(updated);
  }).doc = {"E-Mail-Konto ändern", "email", nullptr, {}};

  router.del("/api/email/accounts/{account_id}", [&app](Request& req) -> Result {
    auto id = http::path_int(req, "account_id");
    bool deleted = co_await app.db().session(app.pool(), [&](db::Session& s) {
      // The result is carried out of the session and turned into a 404 afterwards, so the lambda
      // has a single path through the commit.
      bool found = delete_account(s, id);
      s.commit();
      return found;
    });
    if (!deleted) throw ordvena::not_found(ACCOUNT_NOT_FOUND_DETAIL);
    co_return Response::no_content();
  }).doc = {"E-Mail-Konto löschen", "email", nullptr, {}};

  router.post("/api/email/accounts/{account_id}/test", [&app, &service](Request& req) -> Result {
    auto id = http::path_int(req, "account_id");
    // The account data is copied out first, so the session is over before the slow IMAP connection
    // begins.
    auto account = co_await app.db().session(app.pool(), [&](db::Session& s) { return load_account_snapshot(s, id); });
    if (!account) throw ordvena::not_found(ACCOUNT_NOT_FOUND_DETAIL);
    auto result = co_await test_imap_connection(*account, service.context());
    // The outcome of the test is a field of the body and does not influence the status chosen
    // here.
    co_return Response::json(result.to_json());
  }).doc = {"Verbindung eines E-Mail-Kontos testen", "email", nullptr, {}};

  router.post("/api/email/accounts/{account_id}/fetch", [&app, &service](Request& req) -> Result {
    auto id = http::path_int(req, "account_id");
    bool exists = co_await app.db().session(app.pool(), [&](db::Session& s) { return account_exists(s, id); });
    if (!exists) throw ordvena::not_found(ACCOUNT_NOT_FOUND_DETAIL);
    // Checked before the task starts, so a missing key is answered to this request directly and
    // does not surface later as a failed task. An unknown account has already been answered with
    // 404.
    require_encryption_key(app.settings());
    MailService* svc = &service;
    // The task outlives this handler, so the work owns copies of the id and the service pointer
    // and must not refer to locals or the request.
    tasks::TaskWork work = [svc, id](tasks::TaskContext& ctx) { return run_fetch_task(ctx, svc, id); };
    // The account id is the task key: a second fetch of the same account conflicts with the
    // running one, while other accounts can be fetched at the same time.
    auto task = co_await tasks::start_task(app, tasks::kinds::EMAIL_FETCH, std::move(work),
                                           tasks::TaskOptions::keyed(std::to_string(id), tasks::kinds::EMAIL_FETCH_CONFLICT));
    co_return Response::json(tasks::task_response(task), 202);
  }).doc = {"E-Mails eines Kontos jetzt abrufen", "email", nullptr, {}};

  router.get("/api/email/accounts/{account_id}/history", [&app](Request& req) -> Result {
    auto id = http::path_int(req, "account_id");
    auto q = http::validate_query(req, history_rules());
    // The rules cap limit at 200, so int is enough; offset has no upper bound and is read as a
    // wider type.
    int limit = q["limit"].get<int>();
    long long offset = q["offset"].get<long long>();
    auto list = co_await app.db().session(app.pool(), [&](db::Session& s) { return account_history(s, id, limit, offset); });
    co_return Response::json(list);
  }).doc = {"Verlauf der abgerufenen E-Mails", "email", nullptr, {"limit", "offset"}};

  router.get("/api/email/stats", [&app](Request&) -> Result {
    auto list = co_await app.db().session(app.pool(), [](db::Session& s) { return email_stats(s); });
    co_return Response::json(list);
  }).doc = {"Statistik der E-Mail-Konten", "email", nullptr, {}};
}

}  // namespace ordvena::mail
