#include "mail/fetch.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "intake/upload.hpp"
#include "intake/validation.hpp"
#include "mail/imap_client.hpp"
#include "mail/mime.hpp"
#include "mail/passwords.hpp"
#include "mail/relevance.hpp"
#include "notifications/notifications.hpp"

namespace ordvena::mail {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.mail"); }

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == boost::asio::error::operation_aborted;
}

std::string folder_not_found(const std::string& folder) { return "Postfach-Ordner „" + folder + "“ nicht gefunden."; }

ImapEndpoint endpoint_of(const AccountSnapshot& a, const config::Settings& settings, const std::string& extra_ca) {
  return ImapEndpoint{a.imap_host, a.imap_port, a.use_ssl, settings.IMAP_TIMEOUT, extra_ca};
}

// Connects and logs in (the plain-text warning when TLS is off).
std::unique_ptr<ImapSession> open_session(const AccountSnapshot& a, const std::string& password,
                                          const config::Settings& settings, const std::string& extra_ca) {
  if (!a.use_ssl) {
    log()->warn("IMAP-Verbindung zu {}:{} ohne SSL — Login-Daten gehen im Klartext uebers Netzwerk. Bitte 993/IMAPS nutzen.",
                a.imap_host, a.imap_port);
  }
  auto session = std::make_unique<ImapSession>(endpoint_of(a, settings, extra_ca));
  session->login(a.username, password);
  return session;
}

std::string cut(const std::string& s, std::size_t chars) { return uni::substr(s, 0, chars); }

std::string subject_or_default(const std::string& s) { return s.empty() ? "(kein Betreff)" : s; }
std::string sender_or_default(const std::string& s) { return s.empty() ? "unbekannt" : s; }

bool record_exists(db::Session& s, std::int64_t account_id, const std::string& message_id) {
  auto q = s.statement("SELECT 1 FROM processed_emails WHERE email_account_id = ? AND message_id = ?");
  q.bind(1, static_cast<std::int64_t>(account_id));
  q.bind(2, message_id);
  return q.executeStep();
}

struct RecordData {
  std::string message_id;
  std::string subject;
  std::string sender;
  std::optional<std::chrono::system_clock::time_point> received_at;
  db::EmailStatus status = db::EmailStatus::FAILED;
  std::string reason;
  std::optional<std::string> job_id;
};

// INSERT OR IGNORE: a record that exists already is not an error. True when a row was added.
bool insert_record(db::Session& s, std::int64_t account_id, const RecordData& r, Clock::WallTime now) {
  auto q = s.statement(
      "INSERT OR IGNORE INTO processed_emails (email_account_id, message_id, subject, sender, received_at, status, "
      "relevance_reason, processing_job_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, static_cast<std::int64_t>(account_id));
  q.bind(2, cut(r.message_id, MAX_MESSAGE_ID_CHARS));
  q.bind(3, cut(r.subject, 1000));
  q.bind(4, cut(r.sender, 500));
  if (r.received_at) {
    q.bind(5, UtcTime::from(*r.received_at).to_db());
  } else {
    q.bind(5);
  }
  q.bind(6, std::string(db::to_db(r.status)));
  q.bind(7, cut(r.reason, MAX_REASON_CHARS));
  if (r.job_id) {
    q.bind(8, *r.job_id);
  } else {
    q.bind(8);
  }
  q.bind(9, UtcTime::from(now).to_db());
  return q.exec() > 0;
}

void remove_files(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

std::string size_reason(std::uint64_t size, std::uint64_t limit) {
  auto mb = static_cast<long long>(std::nearbyint(static_cast<double>(size) / 1048576.0));
  auto limit_mb = static_cast<long long>(limit / 1048576);
  return "E-Mail zu groß (" + std::to_string(mb) + " MB, Grenze " + std::to_string(limit_mb) +
         " MB) — nicht importiert. Anhänge bitte manuell hochladen.";
}

}  // namespace

Json EmailFetchResult::to_json() const {
  Json j = Json::object();
  j["total"] = total;
  j["relevant"] = relevant;
  j["irrelevant"] = irrelevant;
  j["skipped"] = skipped;
  j["failed"] = failed;
  j["remaining"] = remaining;
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

Json EmailTestResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["warning"] = warning ? Json(*warning) : Json(nullptr);
  return j;
}

MailContext MailContext::from(const Runtime& rt, ai::OllamaClient& ollama, std::string extra_ca_file) {
  return MailContext{rt.db(), rt.pool(), rt.clock(), rt.settings(), ollama, std::move(extra_ca_file)};
}

std::uint64_t max_message_bytes(const config::Settings& settings) {
  return static_cast<std::uint64_t>(settings.MAX_UPLOAD_SIZE_MB) * 1024 * 1024 * 2;
}

// ---- phase 1 ------------------------------------------------------------------------------------------

FetchPhaseResult run_fetch_phase(const AccountSnapshot& account, const std::string& password,
                                 const config::Settings& settings, const std::string& extra_ca_file) {
  auto session = open_session(account, password, settings, extra_ca_file);
  auto delimiter = session->hierarchy_delimiter();
  auto inbox = encode_mailbox_name(apply_hierarchy_delimiter(account.folder_inbox, delimiter));
  if (!session->examine(inbox)) throw MailFixedError(folder_not_found(account.folder_inbox));
  FetchPhaseResult out;
  if (auto v = session->uidvalidity()) out.uidvalidity = std::to_string(*v);
  auto unseen = session->search_unseen();
  if (!unseen) throw MailFixedError("Suche nach ungelesenen E-Mails fehlgeschlagen.");
  std::sort(unseen->begin(), unseen->end());
  auto per_run = static_cast<std::size_t>(std::max(0, settings.EMAIL_MAX_PER_RUN));
  std::vector<std::uint32_t> batch(unseen->begin(), unseen->begin() + static_cast<long>(std::min(per_run, unseen->size())));
  out.remaining = static_cast<int>(unseen->size() - batch.size());

  std::map<std::uint32_t, std::uint64_t> sizes;
  for (const auto& entry : session->fetch_sizes(batch)) {
    if (entry.size) sizes[entry.uid] = *entry.size;
  }
  const std::uint64_t max_bytes = max_message_bytes(settings);
  const std::uint64_t budget = 2 * max_bytes;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::uint32_t uid = batch[i];
    auto it = sizes.find(uid);
    std::optional<std::uint64_t> size = it == sizes.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    if (size && *size > max_bytes) {
      auto header = session->fetch_header(uid).value_or("");
      if (header.size() > OVERSIZED_HEADER_BYTES) header.resize(OVERSIZED_HEADER_BYTES);
      out.oversized.push_back({uid, *size, std::move(header)});
      continue;
    }
    if (!out.mails.empty() && size && used + *size > budget) {
      out.remaining += static_cast<int>(batch.size() - i);
      break;
    }
    auto data = session->fetch_message(uid);
    if (!data) {
      log()->warn("E-Mail UID {} lieferte keine Daten — wird uebersprungen", uid);
      continue;
    }
    if (data->size() > max_bytes) {
      out.oversized.push_back({uid, data->size(), header_part(*data, OVERSIZED_HEADER_BYTES)});
      continue;
    }
    used += std::max<std::uint64_t>(data->size(), size.value_or(0));
    out.mails.emplace_back(uid, std::move(*data));
  }
  session->logout();
  return out;
}

// ---- phase 3 ------------------------------------------------------------------------------------------

std::optional<std::string> run_filing_phase(const AccountSnapshot& account, const std::string& password,
                                            const std::vector<std::uint32_t>& uids,
                                            const std::optional<std::string>& uidvalidity,
                                            const config::Settings& settings, const std::string& extra_ca_file) {
  if (uids.empty()) return std::nullopt;
  auto session = open_session(account, password, settings, extra_ca_file);
  auto delimiter = session->hierarchy_delimiter();
  auto inbox = encode_mailbox_name(apply_hierarchy_delimiter(account.folder_inbox, delimiter));
  if (!session->select(inbox)) throw MailFixedError(folder_not_found(account.folder_inbox));
  std::optional<std::string> now_validity;
  if (auto v = session->uidvalidity()) now_validity = std::to_string(*v);
  if (uidvalidity && now_validity != uidvalidity) {
    log()->warn("UIDVALIDITY von {} hat sich geaendert ({} -> {}) — E-Mails werden nicht abgelegt", account.name,
                *uidvalidity, now_validity.value_or("keine"));
    return UIDVALIDITY_CHANGED_MESSAGE;
  }
  const std::string& folder = account.folder_processed;
  auto target = encode_mailbox_name(apply_hierarchy_delimiter(folder, delimiter));
  if (!session->folder_exists(target)) {
    bool created = session->create_folder(target);
    if (!created && !session->folder_exists(target)) {
      session->uid_store_flags(uids, false);
      return "Zielordner „" + folder + "“ konnte nicht angelegt werden — verarbeitete E-Mails wurden nur als gelesen markiert.";
    }
    if (created) session->subscribe(target);
  }
  session->capabilities();
  if (session->has_capability("MOVE")) {
    if (session->uid_move(uids, target)) return std::nullopt;
    log()->warn("UID MOVE nach {} fehlgeschlagen — versuche COPY", folder);
  }
  if (!session->uid_copy(uids, target)) {
    log()->warn("UID COPY nach {} fehlgeschlagen — E-Mails werden nur als gelesen markiert", folder);
    session->uid_store_flags(uids, false);
    return "E-Mails konnten nicht nach „" + folder + "“ verschoben werden — sie wurden nur als gelesen markiert.";
  }
  session->uid_store_flags(uids, true);
  // Only exactly these UIDs; without UIDPLUS the originals stay flagged (a plain EXPUNGE would also
  // remove mails the user marked as deleted).
  if (session->has_capability("UIDPLUS")) session->uid_expunge(uids);
  return std::nullopt;
}

// ---- jobs from a mail -----------------------------------------------------------------------------------

std::string body_document_name(const std::string& subject) {
  std::string s;
  for (char32_t cp : uni::decode(uni::substr(subject, 0, 50))) {
    bool bad = cp < 0x20 || cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' || cp == '\\' || cp == '|' ||
               cp == '?' || cp == '*';
    uni::append(s, bad ? U'_' : cp);
  }
  return "email_" + s + ".txt";
}

MailJobs create_jobs_from_mail(db::Session& s, const ParsedEmail& mail, std::int64_t account_id,
                               const config::Settings& settings, Clock& clock, std::vector<std::string>& written) {
  MailJobs out;
  fs::path upload_dir = settings.UPLOAD_DIR;
  fs::create_directories(upload_dir);
  for (const auto& a : mail.attachments) {
    try {
      intake::validate_file_metadata(a.filename, a.content.size(), settings);
    } catch (const intake::FileValidationError& e) {
      out.skip_reasons.push_back(a.filename + ": " + e.message());
      continue;
    }
    auto stored = intake::generate_stored_filename(a.filename);
    fs::path dest = upload_dir / stored;
    {
      std::ofstream f(dest, std::ios::binary);
      written.push_back(dest.string());
      f.write(a.content.data(), static_cast<std::streamsize>(a.content.size()));
      if (!f) throw std::runtime_error("Anhang konnte nicht geschrieben werden: " + dest.string());
    }
    try {
      intake::validate_file(dest, a.filename, a.content.size(), settings);
    } catch (const intake::FileValidationError& e) {
      std::error_code ec;
      fs::remove(dest, ec);
      out.skip_reasons.push_back(a.filename + ": " + e.message());
      continue;
    }
    auto job = intake::create_job(s, clock.now(), dest, stored, a.filename, a.content.size(), db::JobSource::EMAIL, account_id);
    out.job_ids.push_back(job.id);
  }
  if (out.job_ids.empty()) {
    std::string body = str::trim(mail.body);
    if (uni::length(body) > MIN_BODY_DOCUMENT_CHARS) {
      std::string name = body_document_name(mail.subject);
      auto stored = intake::generate_stored_filename(name);
      fs::path dest = upload_dir / stored;
      {
        std::ofstream f(dest, std::ios::binary);
        written.push_back(dest.string());
        f.write(body.data(), static_cast<std::streamsize>(body.size()));
        if (!f) throw std::runtime_error("Text konnte nicht geschrieben werden: " + dest.string());
      }
      auto job = intake::create_job(s, clock.now(), dest, stored, name, body.size(), db::JobSource::EMAIL, account_id);
      // The body is the text already: no OCR and no split check for it.
      auto q = s.statement("UPDATE processing_jobs SET file_type = 'txt', ocr_text = ?, ocr_confidence = 1.0, " +
                           std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      q.bind(1, body);
      q.bind(2, job.id);
      q.exec();
      out.job_ids.push_back(job.id);
    } else if (mail.attachments.empty()) {
      out.skip_reasons.push_back("kein Anhang und zu wenig Text für ein eigenes Dokument");
    }
  }
  if (mail.skipped_attachments > 0) {
    out.skip_reasons.push_back(std::to_string(mail.skipped_attachments) +
                               " weitere Anhänge ignoriert (höchstens 20 pro E-Mail)");
  }
  return out;
}

// ---- phase 2 ------------------------------------------------------------------------------------------

namespace {

enum class Outcome { Relevant, Irrelevant, Skipped, Failed };

boost::asio::awaitable<Outcome> process_one_mail(const AccountSnapshot& account, const std::string& raw,
                                                 MailContext& ctx) {
  std::optional<ParsedEmail> parsed;
  std::vector<std::string> written;
  bool committed = false;
  std::optional<RecordData> failed_record;
  try {
    parsed = co_await offload(ctx.pool, [&raw] { return parse_email_message(raw); });
    const ParsedEmail& mail = *parsed;
    bool exists = co_await ctx.db.session(ctx.pool, [&](db::Session& s) {
      return record_exists(s, account.id, mail.message_id);
    });
    if (exists) co_return Outcome::Skipped;

    std::vector<std::string> names;
    for (const auto& a : mail.attachments) names.push_back(a.filename);
    auto relevance = co_await check_email_relevance(ctx.ollama, ctx.settings, mail.sender, mail.subject, mail.body, names);
    relevance.reason = cut(relevance.reason, MAX_REASON_CHARS);

    auto now = ctx.clock.now();
    auto outcome = co_await ctx.db.session(ctx.pool, [&](db::Session& s) {
      RecordData r{mail.message_id, mail.subject, mail.sender, mail.date, db::EmailStatus::IRRELEVANT,
                   relevance.reason, std::nullopt};
      Outcome result = Outcome::Irrelevant;
      if (relevance.relevant) {
        auto jobs = create_jobs_from_mail(s, mail, account.id, ctx.settings, ctx.clock, written);
        if (!jobs.job_ids.empty()) {
          r.status = db::EmailStatus::RELEVANT;
          r.job_id = jobs.job_ids.front();
          result = Outcome::Relevant;
        } else {
          r.status = db::EmailStatus::FAILED;
          std::string reasons =
              jobs.skip_reasons.empty() ? std::string("keine verwertbaren Anhänge") : str::join(jobs.skip_reasons, "; ");
          r.reason = cut("Als relevant erkannt, aber kein verwertbares Dokument — " + reasons, MAX_REASON_CHARS);
          notifications::notify_system(s, "E-Mail ohne verwertbares Dokument",
                                       "„" + subject_or_default(mail.subject) + "“ von " +
                                           sender_or_default(mail.sender) + ": " + r.reason);
          result = Outcome::Failed;
        }
      }
      insert_record(s, account.id, r, now);
      s.commit();
      committed = true;
      return result;
    });
    co_return outcome;
  } catch (const std::exception& e) {
    if (!committed) remove_files(written);
    if (is_cancellation(e)) throw;
    std::string message_id = parsed ? parsed->message_id : substitute_message_id(raw);
    log()->error("Verarbeitung der E-Mail {} fehlgeschlagen: {}", message_id, e.what());
    RecordData r;
    r.message_id = message_id;
    if (parsed) {
      r.subject = parsed->subject;
      r.sender = parsed->sender;
      r.received_at = parsed->date;
    }
    r.status = db::EmailStatus::FAILED;
    r.reason = "Verarbeitung fehlgeschlagen (" + exception_type_name(e) + ") — Details im Server-Log.";
    failed_record = std::move(r);
  }
  // Recorded once, so that the mail is not sent to the model again on every run.
  try {
    auto now = ctx.clock.now();
    co_await ctx.db.session(ctx.pool, [&](db::Session& s) {
      insert_record(s, account.id, *failed_record, now);
      s.commit();
    });
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log()->error("FAILED-Eintrag fuer E-Mail {} nicht gespeichert: {}", failed_record->message_id, e.what());
  }
  co_return Outcome::Failed;
}

boost::asio::awaitable<void> record_oversized(const AccountSnapshot& account, const OversizedMail& m,
                                              MailContext& ctx) {
  std::string message_id;
  std::string subject;
  std::string sender;
  try {
    auto parsed = parse_email_message(m.header);
    message_id = parsed.message_id;
    subject = parsed.subject;
    sender = parsed.sender;
  } catch (const std::exception&) {
    message_id = substitute_message_id(m.header);
  }
  std::string reason = size_reason(m.size, max_message_bytes(ctx.settings));
  log()->warn("E-Mail UID {} von {} ist zu gross ({} Bytes) — nicht heruntergeladen", m.uid, account.name, m.size);
  auto now = ctx.clock.now();
  bool added = co_await ctx.db.session(ctx.pool, [&](db::Session& s) {
    if (record_exists(s, account.id, message_id)) return false;
    RecordData r{message_id, subject, sender, std::nullopt, db::EmailStatus::FAILED, reason, std::nullopt};
    bool inserted = insert_record(s, account.id, r, now);
    s.commit();
    return inserted;
  });
  if (!added) co_return;
  try {
    co_await ctx.db.session(ctx.pool, [&](db::Session& s) {
      notifications::notify_system(s, "E-Mail zu groß",
                                   "„" + subject_or_default(subject) + "“ von " + sender_or_default(sender) + ": " + reason);
      s.commit();
    });
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log()->warn("Benachrichtigung fuer zu grosse E-Mail nicht gespeichert: {}", e.what());
  }
}

boost::asio::awaitable<void> record_account_status(MailContext& ctx, std::int64_t account_id, const std::string& error) {
  auto now = ctx.clock.now();
  co_await ctx.db.session(ctx.pool, [&](db::Session& s) {
    auto q = s.statement("UPDATE email_accounts SET last_checked_at = ?, last_error = ?, " +
                         std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
    q.bind(1, UtcTime::from(now).to_db());
    q.bind(2, error);
    q.bind(3, static_cast<std::int64_t>(account_id));
    q.exec();
    s.commit();
  });
}

}  // namespace

std::optional<AccountSnapshot> load_account_snapshot(db::Session& s, std::int64_t account_id) {
  auto q = s.statement(
      "SELECT id, name, imap_host, imap_port, use_ssl, username, encrypted_password, folder_inbox, folder_processed "
      "FROM email_accounts WHERE id = ?");
  q.bind(1, static_cast<std::int64_t>(account_id));
  if (!q.executeStep()) return std::nullopt;
  AccountSnapshot a;
  a.id = q.getColumn(0).getInt64();
  a.name = q.getColumn(1).getString();
  a.imap_host = q.getColumn(2).getString();
  a.imap_port = q.getColumn(3).getInt();
  a.use_ssl = q.getColumn(4).getInt() != 0;
  a.username = q.getColumn(5).getString();
  a.encrypted_password = q.getColumn(6).getString();
  a.folder_inbox = q.getColumn(7).getString();
  a.folder_processed = q.getColumn(8).getString();
  return a;
}

boost::asio::awaitable<EmailFetchResult> fetch_emails_for_account(std::int64_t account_id, MailContext& ctx,
                                                                  const ProgressCallback* progress) {
  EmailFetchResult result;
  auto account = co_await ctx.db.session(ctx.pool, [&](db::Session& s) { return load_account_snapshot(s, account_id); });
  if (!account) {
    result.error = ACCOUNT_NOT_FOUND_MESSAGE;
    co_return result;
  }

  std::string password;
  FetchPhaseResult fetched;
  std::optional<std::string> phase1_error;
  try {
    password = decrypt_account_password(account->encrypted_password, ctx.settings, ctx.clock.now());
    if (progress != nullptr) co_await (*progress)(5, std::string("Verbinde mit dem Mailserver …"));
    const AccountSnapshot& snapshot = *account;
    fetched = co_await offload(ctx.pool, [&snapshot, &password, &ctx] {
      return run_fetch_phase(snapshot, password, ctx.settings, ctx.extra_ca_file);
    });
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log()->warn("Abruf fuer {} fehlgeschlagen: {}", account->name, e.what());
    phase1_error = classify_imap_error(e);
  }
  if (phase1_error) {
    result.error = phase1_error;
    co_await record_account_status(ctx, account->id, *phase1_error);
    co_return result;
  }

  result.total = static_cast<int>(fetched.mails.size() + fetched.oversized.size());
  result.remaining = fetched.remaining;
  if (result.total == 0) {
    co_await record_account_status(ctx, account->id, "");
    co_return result;
  }

  std::vector<std::uint32_t> to_file;
  for (const auto& m : fetched.oversized) {
    co_await record_oversized(*account, m, ctx);
    ++result.failed;
    to_file.push_back(m.uid);
  }
  const auto n = fetched.mails.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (progress != nullptr) {
      co_await (*progress)(10 + std::floor(80.0 * static_cast<double>(i) / static_cast<double>(n)),
                        "E-Mail " + std::to_string(i + 1) + " von " + std::to_string(n) + " wird geprüft …");
    }
    auto outcome = co_await process_one_mail(*account, fetched.mails[i].second, ctx);
    switch (outcome) {
      case Outcome::Relevant: ++result.relevant; break;
      case Outcome::Irrelevant: ++result.irrelevant; break;
      case Outcome::Skipped: ++result.skipped; break;
      case Outcome::Failed: ++result.failed; break;
    }
    to_file.push_back(fetched.mails[i].first);
    // The mail's bytes are not needed any more: keep the run's memory to what is still ahead.
    std::string().swap(fetched.mails[i].second);
  }

  if (progress != nullptr) co_await (*progress)(92, std::string("Verarbeitete E-Mails werden abgelegt …"));
  std::vector<std::string> problems;
  if (result.failed > 0) {
    problems.push_back(std::to_string(result.failed) + " von " + std::to_string(result.total) + " E-Mails fehlgeschlagen");
  }
  try {
    std::sort(to_file.begin(), to_file.end());
    const AccountSnapshot& snapshot = *account;
    auto warning = co_await offload(ctx.pool, [&snapshot, &password, &to_file, &fetched, &ctx] {
      return run_filing_phase(snapshot, password, to_file, fetched.uidvalidity, ctx.settings, ctx.extra_ca_file);
    });
    if (warning) problems.push_back(*warning);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log()->warn("Ablage der E-Mails von {} fehlgeschlagen: {}", account->name, e.what());
    problems.push_back("E-Mails konnten nicht abgelegt werden: " + classify_imap_error(e));
  }
  co_await record_account_status(ctx, account->id, str::join(problems, "; "));
  co_return result;
}

// ---- connection test ----------------------------------------------------------------------------------

boost::asio::awaitable<EmailTestResult> test_imap_connection(const AccountSnapshot& account, MailContext& ctx) {
  EmailTestResult out;
  try {
    std::string password = decrypt_account_password(account.encrypted_password, ctx.settings, ctx.clock.now());
    out.warning = co_await offload(ctx.pool, [&account, &password, &ctx]() -> std::optional<std::string> {
      auto session = open_session(account, password, ctx.settings, ctx.extra_ca_file);
      auto delimiter = session->hierarchy_delimiter();
      auto inbox = encode_mailbox_name(apply_hierarchy_delimiter(account.folder_inbox, delimiter));
      if (!session->examine(inbox)) throw MailFixedError(folder_not_found(account.folder_inbox));
      auto target = encode_mailbox_name(apply_hierarchy_delimiter(account.folder_processed, delimiter));
      std::optional<std::string> warning;
      if (!session->folder_exists(target)) {
        warning = "Zielordner „" + account.folder_processed + "“ existiert noch nicht — er wird beim ersten Abruf angelegt.";
      }
      session->logout();
      return warning;
    });
    out.success = true;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log()->warn("Verbindungstest zu {} fehlgeschlagen: {}", account.imap_host, e.what());
    out.success = false;
    out.warning.reset();
    std::string text = classify_imap_error(e);
    const auto* ie = dynamic_cast<const ImapError*>(&e);
    bool fixed = is_fixed_mail_error(e) || (ie != nullptr && ie->kind() == ImapErrorKind::Certificate);
    if (!fixed) text += " Host, Port, SSL und Zugangsdaten prüfen.";
    out.error = text;
  }
  co_return out;
}

// ---- locks --------------------------------------------------------------------------------------------

struct LoopMutex::Waiter {
  explicit Waiter(boost::asio::any_io_executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
};

bool LoopMutex::try_lock() noexcept {
  if (held_) return false;
  held_ = true;
  return true;
}

boost::asio::awaitable<void> LoopMutex::lock() {
  while (held_) {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiters_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::erase(waiters_, waiter);
    // Woken by unlock (the timer was cancelled) or cancelled from outside: check which.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  held_ = true;
}

void LoopMutex::unlock() {
  held_ = false;
  if (!waiters_.empty()) waiters_.front()->timer.cancel();
}

LoopMutex& AccountFetchLocks::account_fetch_lock(std::int64_t account_id) {
  auto& slot = locks_[account_id];
  if (!slot) slot = std::make_unique<LoopMutex>();
  return *slot;
}

}  // namespace ordvena::mail
