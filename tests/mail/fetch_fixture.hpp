/*
 * Sets up a freshly created database in a temporary directory, a scripted model server and a new
 * mail user, and bundles them into the context a fetch runs with. A test puts mails into that
 * user's mailbox, inserts an account row, drives the fetch to its end on its own thread and then
 * checks the outcome with plain SQL. Settings may be changed between construction and the fetch,
 * and tests rely on the run seeing the change.
 */
#pragma once
// A fetch run against the suite's Dovecot: a fresh database, the scripted model, a mail user and one
// account pointing at it.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>

#include "ai/llm_service.hpp"
#include "ai/ollama_client.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "mail/fetch.hpp"
#include "mail/mail_fixture.hpp"
#include "mail/passwords.hpp"
#include "support/fake_ollama.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::mail::test {

using ordvena::test::dovecot;

inline std::string relevance_answer(bool relevant, const std::string& reason = "Beleg") {
  return Json{{"relevant", relevant}, {"reason", reason}}.dump();
}

struct AccountOptions {
  std::string host = "127.0.0.1";
  bool use_ssl = false;
  std::string folder_inbox = "INBOX";
  std::string folder_processed = "Ordvena/Verarbeitet";
  std::string schedule_type = "MANUAL";
  std::optional<std::string> cron;
  std::optional<std::string> password;  // default: the user's
};

class FetchTest : public ::testing::Test {
public:
  FetchTest() {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    db::create_fresh_schema(db_path());
    database = std::make_unique<db::Database>(db_path());
    settings.UPLOAD_DIR = (dir / "uploads").string();
    settings.OLLAMA_BASE_URL = fake.base_url();
    settings.OLLAMA_MODEL = "fake-model";
    settings.OLLAMA_MAX_RETRIES = 1;
    // add_account encrypts with this same setting, so a stored password stays readable until a
    // test swaps the key.
    settings.EMAIL_ENCRYPTION_KEY = generate_encryption_key();
    settings.TIMEZONE = "Europe/Berlin";
    fake.set_models({"fake-model"});
    // The default verdict is "relevant"; a test that needs mixed verdicts installs its own
    // handler.
    fake.set_chat_content(relevance_answer(true));
    user = dovecot().add_user();
    ctx = std::make_unique<MailContext>(MailContext{*database, pool, clock, settings, client, ""});
  }
  // The pool is declared before the client, settings and database and so is destroyed after them;
  // joining here lets running work finish while they still exist.
  ~FetchTest() override { pool.join(); }

  [[nodiscard]] std::string db_path() const { return (dir / "ordvena.db").string(); }

  std::int64_t add_account(const AccountOptions& o = {}) {
    auto token = encrypt_password(o.password.value_or(ordvena::test::DovecotServer::password_for(user)),
                                  settings.EMAIL_ENCRYPTION_KEY, clock.now());
    return database->run([&](db::Session& s) {
      auto q = s.statement(
          "INSERT INTO email_accounts (name, imap_host, imap_port, use_ssl, username, encrypted_password, "
          "folder_inbox, folder_processed, schedule_type, cron_expression, is_active) VALUES (?,?,?,?,?,?,?,?,?,?,1)");
      q.bind(1, "Konto " + user);
      q.bind(2, o.host);
      q.bind(3, static_cast<int>(o.use_ssl ? dovecot().imaps_port() : dovecot().imap_port()));
      q.bind(4, o.use_ssl ? 1 : 0);
      q.bind(5, user);
      q.bind(6, token);
      q.bind(7, o.folder_inbox);
      q.bind(8, o.folder_processed);
      q.bind(9, o.schedule_type);
      if (o.cron) {
        q.bind(10, *o.cron);
      } else {
        // Binding an index without a value stores NULL.
        q.bind(10);
      }
      q.exec();
      auto id = s.db().getLastInsertRowid();
      s.commit();
      return id;
    });
  }

  // co_spawn only queues the operation; ioc.run() executes it on the calling thread. After running
  // out of work the context is stopped, so without restart() a second call would return at once
  // and fut.get() would block. An exception from the operation is rethrown by get().
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto fut = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    return fut.get();
  }

  EmailFetchResult fetch(std::int64_t account_id) { return run(fetch_emails_for_account(account_id, *ctx)); }

  // One value of a query (text), or "" for none / NULL.
  std::string scalar(const std::string& sql) {
    return database->run([&](db::Session& s) {
      auto q = s.statement(sql);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string();
      return q.getColumn(0).getString();
    });
  }
  long long count(const std::string& sql) {
    auto v = scalar(sql);
    return v.empty() ? 0 : std::stoll(v);
  }

  // Declared first and so destroyed last, after the database whose file lies inside it.
  ordvena::test::TempDir dir;
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool{2};
  ordvena::test::FakeOllama fake;
  ManualClock clock{Clock::WallTime{std::chrono::seconds{1'796'000'000}}};
  ai::OllamaClient client{clock};
  config::Settings settings;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<MailContext> ctx;
  std::string user;
};

}  // namespace ordvena::mail::test
