// Works off a mailbox of 2,000 mails (500 unread, 100 of them with a PDF attachment) the way the
// scheduler does: one run after the other until nothing is left. Prints the time per run and per
// mail, the peak memory of one run, and checks that no mail was fetched twice.
//
//   build/release/bench/mail/mail_bench
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ai/llm_service.hpp"
#include "ai/ollama_client.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "mail/fetch.hpp"
#include "mail/passwords.hpp"
#include "support/dovecot_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/temp_dir.hpp"

using namespace ordvena;

namespace {

long read_status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets the peak RSS (VmHWM) so that the next reading covers one run only.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A valid one-page PDF of about 60 KB (the padding is a comment inside the page's content stream).
std::string pdf_bytes(int n) {
  std::string stream = "BT /F1 12 Tf 72 720 Td (Rechnung " + std::to_string(n) + ") Tj ET\n% " + std::string(60000, 'x');
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return pdf;
}

std::string base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int line = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
    if (++line == 19) {
      out += "\r\n";
      line = 0;
    }
  }
  return out;
}

std::string make_mail(int n, bool with_pdf) {
  std::string m = "From: Absender " + std::to_string(n) + " <a" + std::to_string(n) +
                  "@example.org>\r\nTo: ich@example.org\r\nMessage-ID: <bench-" + std::to_string(n) +
                  "@example.org>\r\nSubject: Mail " + std::to_string(n) +
                  "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n";
  std::string body;
  for (int i = 0; i < 20; ++i) body += "Sehr geehrte Damen und Herren, dies ist Zeile " + std::to_string(i) + ".\r\n";
  if (!with_pdf) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  return m + "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n--g\r\nContent-Type: application/pdf; name=\"rechnung.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"rechnung" + std::to_string(n) + ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64(pdf_bytes(n)) + "\r\n--g--\r\n";
}

}  // namespace

int main() {
  test::DovecotServer dovecot;
  test::FakeOllama fake;
  fake.set_models({"fake-model"});
  fake.set_chat_content(R"({"relevant": true, "reason": "Beleg"})");
  test::TempDir dir;
  ai::set_prompts_dir(test::source_dir() / "prompts");

  auto user = dovecot.add_user();
  // 2,000 mails: every fourth unread, every fifth unread one with a PDF.
  int unread = 0;
  for (int n = 0; n < 2000; ++n) {
    bool is_unread = n % 4 == 0;
    bool pdf = is_unread && (unread % 5 == 0);
    if (is_unread) ++unread;
    dovecot.add_mail(user, make_mail(n, pdf), "", !is_unread);
  }

  std::string db_path = (dir / "ordvena.db").string();
  db::create_fresh_schema(db_path);
  db::Database database(db_path);
  config::Settings settings;
  settings.UPLOAD_DIR = (dir / "uploads").string();
  settings.OLLAMA_BASE_URL = fake.base_url();
  settings.OLLAMA_MODEL = "fake-model";
  settings.EMAIL_ENCRYPTION_KEY = mail::generate_encryption_key();
  ManualClock clock;
  ai::OllamaClient client(clock);
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(2);
  mail::MailContext ctx{database, pool, clock, settings, client, ""};

  auto token = mail::encrypt_password(test::DovecotServer::password_for(user), settings.EMAIL_ENCRYPTION_KEY, clock.now());
  std::int64_t id = database.run([&](db::Session& s) {
    auto q = s.statement("INSERT INTO email_accounts (name, imap_host, imap_port, use_ssl, username, encrypted_password) "
                         "VALUES ('Bench', '127.0.0.1', ?, 0, ?, ?)");
    q.bind(1, static_cast<int>(dovecot.imap_port()));
    q.bind(2, user);
    q.bind(3, token);
    q.exec();
    auto rowid = s.db().getLastInsertRowid();
    s.commit();
    return rowid;
  });

  std::printf("run  mails  relevant  failed  remaining  ms/run  ms/mail  peak RSS of the run (MiB)\n");
  int runs = 0;
  int mails = 0;
  long worst_peak_kb = 0;
  double total_ms = 0;
  for (;;) {
    reset_peak();
    auto start = std::chrono::steady_clock::now();
    auto fut = boost::asio::co_spawn(ioc, mail::fetch_emails_for_account(id, ctx), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    auto r = fut.get();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    long peak = read_status_kb("VmHWM:");
    worst_peak_kb = std::max(worst_peak_kb, peak);
    if (r.error) {
      std::printf("Fehler: %s\n", r.error->c_str());
      return 1;
    }
    if (r.total == 0) break;
    ++runs;
    mails += r.total;
    total_ms += ms;
    std::printf("%3d  %5d  %8d  %6d  %9d  %6.0f  %7.1f  %.1f\n", runs, r.total, r.relevant, r.failed, r.remaining, ms,
                ms / r.total, peak / 1024.0);
  }
  long long processed = database.run([](db::Session& s) {
    auto q = s.statement("SELECT COUNT(*), COUNT(DISTINCT message_id) FROM processed_emails");
    q.executeStep();
    if (q.getColumn(0).getInt64() != q.getColumn(1).getInt64()) return -1LL;
    return q.getColumn(0).getInt64();
  });
  std::printf("\n%d runs, %d mails, %.1f ms per mail on average, highest peak RSS of a run %.1f MiB\n", runs, mails,
              total_ms / std::max(mails, 1), worst_peak_kb / 1024.0);
  auto inbox = dovecot.mails(user);
  auto left_unread = std::count_if(inbox.begin(), inbox.end(), [](const test::StoredMail& m) { return !m.seen; });
  std::printf("processed records: %lld (500 expected, each mail once), model calls: %zu, left unread in the inbox: %ld\n",
              processed, fake.requests("/api/chat").size(), static_cast<long>(left_unread));
  return processed == 500 ? 0 : 1;
}
