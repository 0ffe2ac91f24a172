// Mail import benchmark. A Dovecot mailbox (started on loopback like in the tests) holds `mails`
// mails, of which `unread` are unread and `with_pdf` of those carry a PDF attachment; the rest of
// the unread ones are text mails (half with a body long enough for a text document). An IDLE
// account is worked off by scheduler ticks: the first tick finds it due, the backlog keeps it due
// until nothing is left, EMAIL_MAX_PER_RUN mails per run. The scripted model answers at once
// (relevant for the mails with attachment or long body).
//
// Printed per run: mails handled, wall time, peak resident memory of the run (VmHWM after the peak
// was reset through /proc/self/clear_refs). At the end: time per mail, and the checks that no mail
// was imported twice (records = model calls = unread mails, nothing skipped, inbox without unread
// mails, every handled mail in the processed folder).
//
// Usage: mail_bench [mails=2000] [unread=500] [with_pdf=100]
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ai/llm_service.hpp"
#include "ai/ollama_client.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "mail/fetch.hpp"
#include "mail/mail_fixture.hpp"
#include "mail/passwords.hpp"
#include "mail/scheduler.hpp"
#include "support/fake_ollama.hpp"
#include "support/temp_dir.hpp"

using namespace ordvena;

namespace {

void reset_peak_memory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

long peak_memory_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long long count(db::Database& database, const std::string& sql) {
  return database.run([&](db::Session& s) {
    auto q = s.statement(sql);
    q.executeStep();
    return static_cast<long long>(q.getColumn(0).getInt64());
  });
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int unread = argc > 2 ? std::atoi(argv[2]) : 500;
  const int with_pdf = argc > 3 ? std::atoi(argv[3]) : 100;
  logging::configure("WARNING");

  test::DovecotServer dovecot;
  test::FakeOllama fake;
  fake.set_models({"fake-model"});
  fake.set_handler("/api/chat", [](const test::FakeRequest& req) {
    bool relevant = req.body.find(".pdf") != std::string::npos || req.body.find("Vertragstext") != std::string::npos;
    return test::FakeReply::chat(Json{{"relevant", relevant}, {"reason", relevant ? "Beleg" : "Werbung"}}.dump());
  });
  test::TempDir dir;
  ai::set_prompts_dir(test::source_dir() / "prompts");

  const std::string user = dovecot.add_user();
  const std::string pdf = test::tiny_pdf("Rechnung 4711 mit etwas Text");
  const std::string filler(40 * 1024, 'f');  // a PDF of about 40 KiB
  const std::string big_pdf = pdf.substr(0, pdf.rfind("%%EOF")) + "%" + filler + "\n%%EOF\n";
  auto t_fill = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    const bool is_unread = i >= total - unread;
    const int k = i - (total - unread);
    const std::string id = "m" + std::to_string(i) + "@bench";
    std::string raw;
    if (is_unread && k < with_pdf) {
      raw = test::mail_with_attachment(id, "Rechnung " + std::to_string(i), "rechnung" + std::to_string(i) + ".pdf",
                                       "application/pdf", big_pdf);
    } else if (is_unread && k % 2 == 0) {
      raw = test::text_mail(id, "Vertrag " + std::to_string(i),
                            "Vertragstext " + std::string(400, 'v') + " Nummer " + std::to_string(i));
    } else {
      raw = test::text_mail(id, "Newsletter " + std::to_string(i), "Angebote der Woche " + std::to_string(i));
    }
    dovecot.add_mail(user, raw, "", !is_unread);
  }
  std::printf("mailbox: %d mails (%d unread, %d with PDF) written in %.1f s\n", total, unread, with_pdf,
              seconds_since(t_fill));

  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(2);
  SystemClock clock;
  config::Settings settings;
  settings.UPLOAD_DIR = (dir.path() / "uploads").string();
  settings.OLLAMA_BASE_URL = fake.base_url();
  settings.OLLAMA_MODEL = "fake-model";
  settings.EMAIL_ENCRYPTION_KEY = mail::generate_encryption_key();
  const auto db_path = (dir.path() / "ordvena.db").string();
  db::create_fresh_schema(db_path);
  db::Database database(db_path);
  Runtime rt(ioc, pool, database, clock, settings);
  ai::OllamaClient client(clock);
  auto ctx = mail::MailContext::from(rt, client);
  mail::AccountFetchLocks locks;
  mail::MailScheduler scheduler(ctx, locks);

  const auto token =
      mail::encrypt_password(test::DovecotServer::password_for(user), settings.EMAIL_ENCRYPTION_KEY, clock.now());
  database.run([&](db::Session& s) {
    auto q = s.statement(
        "INSERT INTO email_accounts (name, imap_host, imap_port, use_ssl, username, encrypted_password, schedule_type) "
        "VALUES ('Bench', '127.0.0.1', ?, 0, ?, ?, 'IDLE')");
    q.bind(1, static_cast<int>(dovecot.imap_port()));
    q.bind(2, user);
    q.bind(3, token);
    q.exec();
    s.commit();
  });

  auto t_all = std::chrono::steady_clock::now();
  long worst_peak = 0;
  int runs = 0;
  long long before = 0;
  do {
    reset_peak_memory();
    auto t_run = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(ioc, scheduler.run_scheduler_tick(), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    done.get();
    const double secs = seconds_since(t_run);
    const long peak = peak_memory_kb();
    worst_peak = std::max(worst_peak, peak);
    const long long now_done = count(database, "SELECT COUNT(*) FROM processed_emails");
    ++runs;
    std::printf("run %2d: %3lld mails in %.2f s, peak RSS %.1f MiB\n", runs, now_done - before, secs, peak / 1024.0);
    before = now_done;
  } while (!scheduler.backlog().empty() && runs < 1000);
  const double all = seconds_since(t_all);

  const long long records = count(database, "SELECT COUNT(*) FROM processed_emails");
  const long long distinct = count(database, "SELECT COUNT(DISTINCT message_id) FROM processed_emails");
  const long long jobs = count(database, "SELECT COUNT(*) FROM processing_jobs");
  const auto chats = fake.count("/api/chat");
  std::size_t unread_left = 0;
  for (const auto& m : dovecot.mails(user)) unread_left += m.seen ? 0 : 1;
  const auto filed = dovecot.mails(user, "Ordvena.Verarbeitet").size();
  std::printf("total: %d runs, %lld mails in %.1f s, %.1f ms per mail, worst peak RSS of a run %.1f MiB\n", runs,
              records, all, 1000.0 * all / static_cast<double>(std::max<long long>(records, 1)), worst_peak / 1024.0);
  std::printf("checks: records %lld, distinct ids %lld, model calls %zu, jobs %lld, unread left %zu, filed %zu\n",
              records, distinct, chats, jobs, unread_left, filed);
  const bool ok = records == unread && distinct == unread && chats == static_cast<std::size_t>(unread) &&
                  unread_left == 0 && filed == static_cast<std::size_t>(unread);
  std::printf("%s\n", ok ? "ok: every unread mail imported exactly once" : "FEHLER: Abweichung");
  pool.join();
  return ok ? 0 : 1;
}
