// The /api/email routes through the real application: accounts with encrypted passwords, the change
// rules, the notification on changed credentials, history, statistics, the connection test and the
// manual fetch task against Dovecot.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/llm_service.hpp"
#include "db/database.hpp"
#include "mail/accounts.hpp"
#include "mail/fetch.hpp"
#include "mail/mail_fixture.hpp"
#include "mail/passwords.hpp"
#include "mail/service.hpp"
#include "queue/worker.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/text_pdf.hpp"
#include "tasks/task_runner.hpp"

namespace ordvena::mail {
namespace {

using ordvena::test::dovecot;
using ordvena::test::TestServer;

// Starts the whole application for a test, sends HTTP requests to it and checks the answers
// against its database and the Dovecot mailbox. start() must come first, because it creates the
// server that the other helpers use, and the key with which tests decrypt stored passwords. The
// larger tests build on their own earlier steps: an account is created by request, then changed,
// fetched or deleted under the id from the answer. The last one follows mails from the mailbox
// through the fetch task and the job queue to stored documents.
class EmailApiTest : public ::testing::Test {
protected:
  void start(bool with_key = true) {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    // Set before the server is built, because the settings callback reads it. With with_key false
    // the application gets an empty key although one was generated.
    key = generate_encryption_key();
    server = std::make_unique<TestServer>([this, with_key](config::Settings& s) {
      s.EMAIL_ENCRYPTION_KEY = with_key ? key : "";
      s.TIMEZONE = "Europe/Berlin";
      // No model server runs here: fail each call at once instead of waiting out the retry back-off.
      s.OLLAMA_MAX_RETRIES = 0;
    });
  }
  // Holds only what a login needs. Folders and schedule are left out, so the server's defaults
  // apply. Tests that never log in may pass a name without a mailbox, such as "x".
  Json account_body(const std::string& user) {
    return Json{{"name", "Privat"},
                {"imap_host", "127.0.0.1"},
                {"imap_port", dovecot().imap_port()},
                {"use_ssl", false},
                {"username", user},
                {"password", ordvena::test::DovecotServer::password_for(user)}};
  }
  ordvena::test::TestResponse put(const std::string& target, const Json& body) {
    return server->request("PUT", target, body.dump(), {{"content-type", "application/json"}});
  }
  // Reads the first column of the first row as text, so counts are compared as strings such as
  // "2". No row and NULL both give an empty string.
  std::string scalar(const std::string& sql) {
    return server->app().db().run([&](db::Session& s) {
      auto q = s.statement(sql);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string();
      return q.getColumn(0).getString();
    });
  }

  std::string key;
  std::unique_ptr<TestServer> server;
};

TEST_F(EmailApiTest, CreateStoresTheEncryptedPasswordAndNeverAnswersIt) {
  start();
  auto user = dovecot().add_user();
  auto r = server->post_json("/api/email/accounts", account_body(user));
  ASSERT_EQ(r.status, 201) << r.body;
  auto a = r.json();
  // The request named neither folders nor a schedule, so these are the defaults.
  EXPECT_EQ(a["folder_inbox"], "INBOX");
  EXPECT_EQ(a["folder_processed"], "Ordvena/Verarbeitet");
  EXPECT_EQ(a["schedule_type"], "MANUAL");
  EXPECT_EQ(a["is_active"], true);
  EXPECT_FALSE(a.contains("password"));
  EXPECT_FALSE(a.contains("encrypted_password"));
  // Searching the raw answer also finds a password returned under some other field name.
  EXPECT_EQ(r.body.find(ordvena::test::DovecotServer::password_for(user)), std::string::npos);
  auto token = scalar("SELECT encrypted_password FROM email_accounts");
  EXPECT_EQ(token.find(ordvena::test::DovecotServer::password_for(user)), std::string::npos);
  // The stored value differs from the password but yields it again under the configured key, so it
  // is encrypted and not hashed.
  EXPECT_EQ(decrypt_password(token, key, server->app().clock().now()), ordvena::test::DovecotServer::password_for(user));

  auto list = server->get("/api/email/accounts").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], a["id"]);
}

TEST_F(EmailApiTest, CreateValidation) {
  start();
  // The patch is laid over a valid body, so each case differs from an accepted request only in the
  // fields it names. The text is searched in the raw body because the cases check different parts
  // of an answer, a field value in one and an error text in another.
  struct Case {
    const char* what;
    Json patch;
    int status;
    std::string text;  // found in the body
  };
  const Case cases[] = {
      {"cron normalised", {{"schedule_type", "CRON"}, {"cron_expression", "0  8 * *  *"}}, 201, "\"0 8 * * *\""},
      {"cron with four fields", {{"schedule_type", "CRON"}, {"cron_expression", "0 8 * *"}}, 422,
       "Ungültiger CRON-Ausdruck — erwartet werden 5 Felder (Minute Stunde Tag Monat Wochentag), z.B. „0 8 * * *“."},
      {"cron without expression", {{"schedule_type", "CRON"}}, 422, CRON_REQUIRED_MESSAGE},
      {"unknown filing scope", {{"filing_scope_id", "00000000-0000-0000-0000-000000000000"}}, 422,
       SCOPE_NOT_FOUND_DETAIL},
      {"port out of range", {{"imap_port", 70000}}, 422, "imap_port"},
      {"empty password", {{"password", ""}}, 422, "password"},
  };
  for (const auto& c : cases) {
    // Built anew for each case; otherwise one case's patch would leak into the next.
    auto body = account_body("x");
    body.update(c.patch);
    auto r = server->post_json("/api/email/accounts", body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
  }
}

TEST_F(EmailApiTest, MissingKeyIsAnsweredWith503) {
  // With no key the password cannot be encrypted, so the account is refused before anything is
  // stored under it.
  start(false);
  auto r = server->post_json("/api/email/accounts", account_body("x"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["detail"], ENCRYPTION_KEY_MISSING_MESSAGE);
}

TEST_F(EmailApiTest, ChangesFollowTheCredentialRule) {
  start();
  auto user = dovecot().add_user();
  auto id = server->post_json("/api/email/accounts", account_body(user)).json()["id"].get<long long>();
  const std::string path = "/api/email/accounts/" + std::to_string(id);

  // A new host without a password is refused: the stored password would otherwise go to a server
  // it was not entered for.
  auto host_only = put(path, {{"imap_host", "imap.example.org"}});
  EXPECT_EQ(host_only.status, 422);
  EXPECT_EQ(host_only.json()["detail"], PASSWORD_REQUIRED_MESSAGE);

  // The port is sent but equals the stored one. Values are compared, not the mere presence of a
  // field, so no password is asked for and no notification arises.
  auto same_port = put(path, {{"imap_port", dovecot().imap_port()}, {"name", "Umbenannt"}});
  EXPECT_EQ(same_port.status, 200) << same_port.body;
  EXPECT_EQ(same_port.json()["name"], "Umbenannt");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications"), "0");

  // An explicit null is an error, unlike a missing field, which leaves the stored value as it is.
  auto null_name = put(path, Json{{"name", nullptr}});
  EXPECT_EQ(null_name.status, 422);
  EXPECT_NE(null_name.body.find("Feld „name“ darf nicht leer sein."), std::string::npos);

  // The rule looks at the account as it would be after the change: CRON is requested, but neither
  // the request nor the account has an expression.
  auto cron_missing = put(path, {{"schedule_type", "CRON"}});
  EXPECT_EQ(cron_missing.status, 422);
  EXPECT_EQ(cron_missing.json()["detail"], CRON_REQUIRED_MESSAGE);

  // The same host change passes once a password comes with it.
  auto with_password = put(path, {{"imap_host", "imap.example.org"}, {"password", "neu"}});
  ASSERT_EQ(with_password.status, 200) << with_password.body;
  EXPECT_EQ(with_password.json()["imap_host"], "imap.example.org");
  EXPECT_EQ(scalar("SELECT title FROM notifications"), "E-Mail-Konto geändert");
  const std::string port = std::to_string(dovecot().imap_port());
  // The text names the access before and after the change. It carries the name "Umbenannt" from
  // the earlier request, so the order of these steps matters. User and port appear on both sides
  // because only the host changed.
  EXPECT_EQ(scalar("SELECT message FROM notifications"),
            "Konto „Umbenannt“: Server/Zugang geändert von " + user + "@127.0.0.1:" + port + " auf " + user +
                "@imap.example.org:" + port + ". Falls Sie das nicht waren, bitte das Mail-Passwort beim Anbieter ändern.");
  // The token was replaced too: it now decrypts to the new password.
  EXPECT_EQ(decrypt_password(scalar("SELECT encrypted_password FROM email_accounts"), key,
                             server->app().clock().now()),
            "neu");

  EXPECT_EQ(put("/api/email/accounts/9999", {{"name", "x"}}).status, 404);
  EXPECT_EQ(server->request("DELETE", path).status, 204);
  // The first delete removed the account, so repeating it finds nothing.
  EXPECT_EQ(server->request("DELETE", path).status, 404);
}

TEST_F(EmailApiTest, SettingsHistoryAndStatistics) {
  start();
  auto settings = server->get("/api/email/settings").json();
  // Only the time zone is set by start(); the other values are the application's own defaults.
  EXPECT_EQ(settings, (Json{{"timezone", "Europe/Berlin"}, {"unseen_only", true}, {"max_per_run", 25},
                            {"idle_interval_minutes", 5}}));
  auto a = server->post_json("/api/email/accounts", account_body("a")).json()["id"].get<long long>();
  auto body_b = account_body("b");
  body_b["name"] = "Arbeit";
  auto b = server->post_json("/api/email/accounts", body_b).json()["id"].get<long long>();
  // The rows are written directly, which gives known states and times without a mailbox. The index
  // sets both the id and the day: <m0> is from 10 December, <m3> from 13 December.
  server->app().db().run([&](db::Session& s) {
    const char* statuses[] = {"RELEVANT", "IRRELEVANT", "FAILED", "RELEVANT"};
    for (int i = 0; i < 4; ++i) {
      auto q = s.statement("INSERT INTO processed_emails (email_account_id, message_id, status, created_at) "
                           "VALUES (?, ?, ?, ?)");
      q.bind(1, static_cast<std::int64_t>(a));
      q.bind(2, "<m" + std::to_string(i) + ">");
      q.bind(3, statuses[i]);
      q.bind(4, "2026-12-1" + std::to_string(i) + " 10:00:00.000000");
      q.exec();
    }
    s.commit();
  });
  // The newest come first: m3, m2, m1, m0. Offset 1 passes over m3 and limit 2 takes m2 and m1.
  auto history = server->get("/api/email/accounts/" + std::to_string(a) + "/history?limit=2&offset=1").json();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["message_id"], "<m2>");
  EXPECT_EQ(history[1]["message_id"], "<m1>");
  EXPECT_EQ(server->get("/api/email/accounts/9999/history").status, 404);
  // A limit that is too large is refused, not lowered to the maximum.
  EXPECT_EQ(server->get("/api/email/accounts/" + std::to_string(a) + "/history?limit=500").status, 422);

  auto stats = server->get("/api/email/stats").json();
  ASSERT_EQ(stats.size(), 2u);
  // The order is by name, not by creation, since this account was created second. It has no mails
  // and is still listed, with zeros.
  EXPECT_EQ(stats[0]["account_id"], b);  // "Arbeit" before "Privat"
  EXPECT_EQ(stats[0]["total_processed"], 0);
  // The four rows split into 2 relevant, 1 irrelevant and 1 failed.
  EXPECT_EQ(stats[1]["total_processed"], 4);
  EXPECT_EQ(stats[1]["relevant"], 2);
  EXPECT_EQ(stats[1]["irrelevant"], 1);
  EXPECT_EQ(stats[1]["failed"], 1);
}

TEST_F(EmailApiTest, ManualFetchImportsMailsThatTheQueueThenArchives) {
  start();
  auto user = dovecot().add_user();
  // The three mails cover the three outcomes: an attachment becomes a document, a long text
  // becomes one itself, and a short text gives none.
  const std::string pdf = ordvena::test::text_pdf({{"Rechnung 4711"}});
  dovecot().add_mail(user, ordvena::test::mail_with_attachment("pdf@x", "Rechnung Dezember", "rechnung.pdf",
                                                               "application/pdf", pdf));
  dovecot().add_mail(user, ordvena::test::text_mail("lang@x", "Kündigungsbestätigung",
                                                    "Sehr geehrte Kundin, hiermit bestätigen wir die Kündigung Ihres "
                                                    "Stromvertrags zum 31.12.2026. Ihre Schlussrechnung folgt."));
  dovecot().add_mail(user, ordvena::test::text_mail("kurz@x", "Kurz", "zu kurz"));
  auto id = server->post_json("/api/email/accounts", account_body(user)).json()["id"].get<long long>();
  const std::string path = "/api/email/accounts/" + std::to_string(id);

  auto test = server->post_json(path + "/test", Json::object());
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.json()["success"], true);
  EXPECT_EQ(server->post_json("/api/email/accounts/9999/test", Json::object()).status, 404);
  EXPECT_EQ(server->post_json("/api/email/accounts/9999/fetch", Json::object()).status, 404);

  // A scheduled fetch of the account holds its lock: the manual fetch waits, a second one is refused.
  auto& lock = server->app().mail().locks().account_fetch_lock(id);
  // Taken and released on the server's loop, where the fetch coroutines use the same lock, and not
  // on the test's thread.
  server->on_loop([&lock] { EXPECT_TRUE(lock.try_lock()); });
  auto started = server->post_json(path + "/fetch", Json::object());
  ASSERT_EQ(started.status, 202) << started.body;
  auto task_id = started.json()["id"].get<std::string>();
  // The waiting task already counts as a running fetch. The refusal carries that task, so a client
  // can follow it in place of a new one.
  auto second = server->post_json(path + "/fetch", Json::object());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["detail"], "Für dieses Konto läuft bereits ein Abruf.");
  EXPECT_EQ(second.json()["task"]["id"], task_id);
  server->on_loop([&lock] { lock.unlock(); });
  // get() blocks the test's thread until the task is finished, while the application's loop runs
  // on. It must come after the unlock, or the task would wait for the lock and the test for the
  // task.
  boost::asio::co_spawn(server->app().ioc(), tasks::wait_task_done(server->app().tasks(), task_id),
                        boost::asio::use_future)
      .get();

  auto task = server->get("/api/tasks/" + task_id).json();
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump();
  // The model server is not there: every mail counts as relevant; the short one has no document.
  EXPECT_EQ(task["result"], (Json{{"total", 3}, {"relevant", 2}, {"irrelevant", 0}, {"skipped", 0}, {"failed", 1},
                                  {"remaining", 0}, {"error", nullptr}}));
  EXPECT_EQ(scalar("SELECT relevance_reason FROM processed_emails WHERE message_id = '<kurz@x>'"),
            "Als relevant erkannt, aber kein verwertbares Dokument — kein Anhang und zu wenig Text für ein eigenes "
            "Dokument");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE title = 'E-Mail ohne verwertbares Dokument'"), "1");
  // The mail that gave no document is moved as well, so the folder holds all three.
  EXPECT_EQ(dovecot().mails(user, "Ordvena.Verarbeitet").size(), 3u);

  auto history = server->get(path + "/history").json();
  ASSERT_EQ(history.size(), 3u);
  // The mails' date of 10:00 +0100 is stored and returned as 09:00 UTC.
  for (const auto& h : history) EXPECT_EQ(h["received_at"], "2026-12-14T09:00:00+00:00") << h.dump();

  // The queue takes both jobs through to archived documents (for review, as the model is away).
  auto& app = server->app();
  // One call handles one job, and two of the three mails led to a job.
  for (int i = 0; i < 2; ++i) {
    auto done = boost::asio::co_spawn(app.ioc(), queue::process_next_job(app.worker()), boost::asio::use_future).get();
    ASSERT_TRUE(done.has_value());
  }
  // Each job must point both to its document and to the account it came from.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM processing_jobs WHERE source = 'EMAIL' AND document_id IS NOT NULL AND "
                   "email_account_id = " + std::to_string(id)),
            "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM documents"), "2");
  // The text mail's file name is made from its subject, umlauts included.
  EXPECT_EQ(scalar("SELECT file_type FROM processing_jobs WHERE original_filename = 'email_Kündigungsbestätigung.txt'"),
            "txt");

  auto stats = server->get("/api/email/stats").json();
  ASSERT_EQ(stats.size(), 1u);
  // The counts agree with the task's result, 2 relevant and 1 failed, and the fetch has set the
  // time of the last check.
  EXPECT_EQ(stats[0]["total_processed"], 3);
  EXPECT_EQ(stats[0]["relevant"], 2);
  EXPECT_EQ(stats[0]["failed"], 1);
  EXPECT_FALSE(stats[0]["last_checked_at"].is_null());
}

}  // namespace
}  // namespace ordvena::mail
