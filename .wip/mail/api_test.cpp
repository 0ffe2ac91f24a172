// The /api/email routes through the real application: accounts with encrypted passwords, the change
// rules, the notification on changed credentials, history, statistics, the connection test and the
// manual fetch task against Dovecot.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <thread>

#include "db/database.hpp"
#include "http/app.hpp"
#include "mail/mail_fixture.hpp"
#include "mail/passwords.hpp"
#include "support/app/test_server.hpp"

namespace ordvena::mail {
namespace {

using ordvena::test::dovecot;
using ordvena::test::TestServer;

// Each test calls start() itself, so it can choose whether the application gets an encryption key.
// Until then server is null, and the helpers that use it must not be called.
class EmailApiTest : public ::testing::Test {
protected:
  // A new key is generated on every call and kept in the fixture, so a test can decrypt what the
  // application stored. With with_key false the fixture still has a key, but the application's
  // setting stays empty.
  void start(bool with_key = true) {
    key = generate_encryption_key();
    server = std::make_unique<TestServer>([this, with_key](config::Settings& s) {
      s.EMAIL_ENCRYPTION_KEY = with_key ? key : "";
      s.TIMEZONE = "Europe/Berlin";
    });
  }
  // Points at the Dovecot instance on loopback, without TLS. The password is derived from the user
  // name, so tests that only store an account can pass a name such as "x" without add_user();
  // tests that log in need a user that exists.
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
  // Reads the first column of the first row as text. No row and NULL both give an empty string,
  // and numbers arrive as text, which is why a count is compared with "0".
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

// Looks for the password in both places it could show up, the answer and the database column, then
// decrypts the stored token with the fixture's key to prove that it holds exactly this password.
TEST_F(EmailApiTest, CreateStoresTheEncryptedPasswordAndNeverAnswersIt) {
  start();
  auto user = dovecot().add_user();
  auto r = server->post_json("/api/email/accounts", account_body(user));
  ASSERT_EQ(r.status, 201) << r.body;
  auto a = r.json();
  EXPECT_EQ(a["folder_inbox"], "INBOX");
  EXPECT_EQ(a["folder_processed"], "Ordvena/Verarbeitet");
  EXPECT_EQ(a["schedule_type"], "MANUAL");
  EXPECT_EQ(a["is_active"], true);
  EXPECT_FALSE(a.contains("password"));
  EXPECT_FALSE(a.contains("encrypted_password"));
  // Searching the raw body also catches a password that is answered under another field name,
  // which the two contains() checks would miss.
  EXPECT_EQ(r.body.find(ordvena::test::DovecotServer::password_for(user)), std::string::npos);
  auto token = scalar("SELECT encrypted_password FROM email_accounts");
  EXPECT_EQ(token.find(ordvena::test::DovecotServer::password_for(user)), std::string::npos);
  EXPECT_EQ(decrypt_password(token, key, server->app().clock().now()), ordvena::test::DovecotServer::password_for(user));

  auto list = server->get("/api/email/accounts").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], a["id"]);
}

// Table of patches on an otherwise valid body, so a rejected case can only be caused by its patch.
// The expected text is searched in the raw body, which lets one check cover a stored value, an
// error message and the name of the offending field.
TEST_F(EmailApiTest, CreateValidation) {
  start();
  struct Case {
    const char* what;
    Json patch;
    int status;
    std::string text;  // found in the body
  };
  // In the first case the doubled blanks of "0  8 * *  *" have to collapse to "0 8 * * *". The
  // quotes in the expected text pin the whole JSON value, so leftover blanks at either end would
  // fail too.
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
    auto body = account_body("x");
    // Replaces keys the body already has, such as imap_port and password, and adds the others,
    // such as schedule_type.
    body.update(c.patch);
    auto r = server->post_json("/api/email/accounts", body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.what << ": " << r.body;
  }
}

// An empty key setting must stop the creation with a server-side status and the fixed message,
// although the request body itself is valid.
TEST_F(EmailApiTest, MissingKeyIsAnsweredWith503) {
  start(false);
  auto r = server->post_json("/api/email/accounts", account_body("x"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["detail"], ENCRYPTION_KEY_MISSING_MESSAGE);
}

// The steps build on each other on one account: rejected changes must leave it untouched, and the
// rename in the second request shows up in the notification text checked later. Reordering them
// changes the expected strings.
TEST_F(EmailApiTest, ChangesFollowTheCredentialRule) {
  start();
  auto user = dovecot().add_user();
  auto id = server->post_json("/api/email/accounts", account_body(user)).json()["id"].get<long long>();
  const std::string path = "/api/email/accounts/" + std::to_string(id);

  auto host_only = put(path, {{"imap_host", "imap.example.org"}});
  EXPECT_EQ(host_only.status, 422);
  EXPECT_EQ(host_only.json()["detail"], PASSWORD_REQUIRED_MESSAGE);

  // Sending the port with its current value is not a change of the access data, so no password is
  // asked for and no notification is written. The rename in the same request still takes effect.
  auto same_port = put(path, {{"imap_port", dovecot().imap_port()}, {"name", "Umbenannt"}});
  EXPECT_EQ(same_port.status, 200) << same_port.body;
  EXPECT_EQ(same_port.json()["name"], "Umbenannt");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications"), "0");

  // The field rules for a change let null pass, so this refusal comes from the update behind them.
  auto null_name = put(path, Json{{"name", nullptr}});
  EXPECT_EQ(null_name.status, 422);
  EXPECT_NE(null_name.body.find("Feld „name“ darf nicht leer sein."), std::string::npos);

  auto cron_missing = put(path, {{"schedule_type", "CRON"}});
  EXPECT_EQ(cron_missing.status, 422);
  EXPECT_EQ(cron_missing.json()["detail"], CRON_REQUIRED_MESSAGE);

  auto with_password = put(path, {{"imap_host", "imap.example.org"}, {"password", "neu"}});
  ASSERT_EQ(with_password.status, 200) << with_password.body;
  EXPECT_EQ(with_password.json()["imap_host"], "imap.example.org");
  // scalar() reads just one row; that is enough here because the count above was still 0.
  EXPECT_EQ(scalar("SELECT title FROM notifications"), "E-Mail-Konto geändert");
  const std::string port = std::to_string(dovecot().imap_port());
  EXPECT_EQ(scalar("SELECT message FROM notifications"),
            "Konto „Umbenannt“: Server/Zugang geändert von " + user + "@127.0.0.1:" + port + " auf " + user +
                "@imap.example.org:" + port + ". Falls Sie das nicht waren, bitte das Mail-Passwort beim Anbieter ändern.");
  EXPECT_EQ(decrypt_password(scalar("SELECT encrypted_password FROM email_accounts"), key,
                             server->app().clock().now()),
            "neu");

  EXPECT_EQ(put("/api/email/accounts/9999", {{"name", "x"}}).status, 404);
  // The first delete removes the account, so repeating it has to answer 404 like an unknown id.
  EXPECT_EQ(server->request("DELETE", path).status, 204);
  EXPECT_EQ(server->request("DELETE", path).status, 404);
}

// Needs no mail server login: the accounts are only stored, and the processed mails are written
// straight into the table.
TEST_F(EmailApiTest, SettingsHistoryAndStatistics) {
  start();
  auto settings = server->get("/api/email/settings").json();
  EXPECT_EQ(settings, (Json{{"timezone", "Europe/Berlin"}, {"unseen_only", true}, {"max_per_run", 25},
                            {"idle_interval_minutes", 5}}));
  auto a = server->post_json("/api/email/accounts", account_body("a")).json()["id"].get<long long>();
  auto body_b = account_body("b");
  body_b["name"] = "Arbeit";
  auto b = server->post_json("/api/email/accounts", body_b).json()["id"].get<long long>();
  // Rows <m0> to <m3> get the days 10 to 13 of the month, so their order by time is fixed and does
  // not depend on when the test runs.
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
  // Newest first the rows are m3, m2, m1, m0. Offset 1 skips m3 and limit 2 then yields m2 and m1.
  auto history = server->get("/api/email/accounts/" + std::to_string(a) + "/history?limit=2&offset=1").json();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["message_id"], "<m2>");
  EXPECT_EQ(history[1]["message_id"], "<m1>");
  EXPECT_EQ(server->get("/api/email/accounts/9999/history").status, 404);
  // The history accepts a limit of up to 200; a larger one is rejected, not cut down.
  EXPECT_EQ(server->get("/api/email/accounts/" + std::to_string(a) + "/history?limit=500").status, 422);

  auto stats = server->get("/api/email/stats").json();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["account_id"], b);  // "Arbeit" before "Privat"
  // An account without any processed mail still gets its entry, with zero counts.
  EXPECT_EQ(stats[0]["total_processed"], 0);
  EXPECT_EQ(stats[1]["total_processed"], 4);
  EXPECT_EQ(stats[1]["relevant"], 2);
  EXPECT_EQ(stats[1]["irrelevant"], 1);
  EXPECT_EQ(stats[1]["failed"], 1);
}

// Goes through a real login and a real fetch, so the user and the mail have to exist in Dovecot
// before the account is used.
TEST_F(EmailApiTest, ConnectionTestAndManualFetch) {
  start();
  auto user = dovecot().add_user();
  dovecot().add_mail(user, ordvena::test::text_mail("api@x", "Kurz", "zu kurz"));
  auto id = server->post_json("/api/email/accounts", account_body(user)).json()["id"].get<long long>();
  const std::string path = "/api/email/accounts/" + std::to_string(id);

  auto test = server->post_json(path + "/test", Json::object());
  ASSERT_EQ(test.status, 200);
  EXPECT_EQ(test.json()["success"], true);
  EXPECT_EQ(server->post_json("/api/email/accounts/9999/test", Json::object()).status, 404);
  EXPECT_EQ(server->post_json("/api/email/accounts/9999/fetch", Json::object()).status, 404);

  auto started = server->post_json(path + "/fetch", Json::object());
  ASSERT_EQ(started.status, 202) << started.body;
  auto task_id = started.json()["id"].get<std::string>();
  Json task;
  // At most 600 rounds with a pause of 50 ms each, so a stuck task ends the wait after roughly 30
  // seconds plus request time. The assertion below then prints the last state seen.
  for (int i = 0; i < 600; ++i) {  // polling like the browser; the run ends on its own
    task = server->get("/api/tasks/" + task_id).json();
    if (task["status"] == "SUCCEEDED" || task["status"] == "FAILED") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump();
  // The model server is not there: the mail counts as relevant and fails for lack of a document.
  EXPECT_EQ(task["result"]["total"], 1);
  // A mail that fails is counted in the result, while the task itself still succeeds; it fails
  // only when the run as a whole reports an error.
  EXPECT_EQ(task["result"]["failed"], 1);
  // rfind with position 0 is a prefix test: it gives 0 only if the reason begins with this text,
  // so whatever follows is left open.
  EXPECT_EQ(scalar("SELECT relevance_reason FROM processed_emails").rfind("Als relevant erkannt", 0), 0u);
}

}  // namespace
}  // namespace ordvena::mail
