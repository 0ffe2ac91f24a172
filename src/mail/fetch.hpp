#pragma once
// One fetch run of one mail account, in three phases:
//   1. fetch (worker thread, own IMAP connection, EXAMINE): unread UIDs, sizes, BODY.PEEK[] of the
//      oldest EMAIL_MAX_PER_RUN mails within the byte budget; no flag changes;
//   2. processing (no IMAP connection): per mail short sessions for the duplicate check, the model's
//      relevance check (outside any transaction), the jobs and the processed-mail record;
//   3. filing (worker thread, new connection, SELECT): the handled UIDs moved into the processed
//      folder after a UIDVALIDITY check, never a general EXPUNGE or CLOSE.
// Also the connection test of the accounts API and the per-account fetch lock.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

#include "core/forward.hpp"

namespace ordvena::mail {

struct ParsedEmail;

inline constexpr std::size_t OVERSIZED_HEADER_BYTES = 65536;
inline constexpr std::size_t MAX_REASON_CHARS = 500;
inline constexpr std::size_t MIN_BODY_DOCUMENT_CHARS = 100;
inline constexpr const char* ACCOUNT_NOT_FOUND_MESSAGE = "E-Mail-Konto nicht gefunden.";
inline constexpr const char* UIDVALIDITY_CHANGED_MESSAGE =
    "Postfach wurde zwischenzeitlich verändert — E-Mails werden beim nächsten Abruf abgelegt.";

// Everything a run needs, passed in by the composition root (tests build their own).
struct MailContext {
  db::Database& db;
  boost::asio::thread_pool& pool;
  Clock& clock;
  const config::Settings& settings;
  ai::OllamaClient& ollama;
  // Extra trust anchors for the TLS check (PEM file); empty in production.
  std::string extra_ca_file;

  [[nodiscard]] static MailContext from(const Runtime& rt, ai::OllamaClient& ollama, std::string extra_ca_file = "");
};

// A plain copy of an account row; database records never reach worker threads.
struct AccountSnapshot {
  std::int64_t id = 0;
  std::string name;
  std::string imap_host;
  int imap_port = 993;
  bool use_ssl = true;
  std::string username;
  std::string encrypted_password;
  std::string folder_inbox = "INBOX";
  std::string folder_processed = "Ordvena/Verarbeitet";
};

struct OversizedMail {
  std::uint32_t uid = 0;
  std::uint64_t size = 0;
  std::string header;
};

struct FetchPhaseResult {
  std::optional<std::string> uidvalidity;
  std::vector<std::pair<std::uint32_t, std::string>> mails;  // ascending UID
  int remaining = 0;
  std::vector<OversizedMail> oversized;
};

// Run statistics; also the result of the manual fetch task.
struct EmailFetchResult {
  int total = 0;
  int relevant = 0;
  int irrelevant = 0;
  int skipped = 0;
  int failed = 0;
  int remaining = 0;
  std::optional<std::string> error;

  [[nodiscard]] Json to_json() const;
};

using ProgressCallback =
    std::function<boost::asio::awaitable<void>(std::optional<double> percent, std::optional<std::string> text)>;

[[nodiscard]] std::uint64_t max_message_bytes(const config::Settings& settings);

// Blocking phases (worker threads). Phase 3 returns its warning, or none when all went well.
[[nodiscard]] FetchPhaseResult run_fetch_phase(const AccountSnapshot& account, const std::string& password,
                                               const config::Settings& settings, const std::string& extra_ca_file);
[[nodiscard]] std::optional<std::string> run_filing_phase(const AccountSnapshot& account, const std::string& password,
                                                          const std::vector<std::uint32_t>& uids,
                                                          const std::optional<std::string>& uidvalidity,
                                                          const config::Settings& settings,
                                                          const std::string& extra_ca_file);

// Loads the account in a short session (none when missing).
[[nodiscard]] std::optional<AccountSnapshot> load_account_snapshot(db::Session& s, std::int64_t account_id);

// One whole run. Never raises for expected failures (`error` is set instead); the caller holds the
// account's fetch lock. `progress` (may be null) must outlive the run.
boost::asio::awaitable<EmailFetchResult> fetch_emails_for_account(std::int64_t account_id, MailContext& ctx,
                                                                  const ProgressCallback* progress = nullptr);

// {success, error, warning} of the connection test.
struct EmailTestResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  [[nodiscard]] Json to_json() const;
};
boost::asio::awaitable<EmailTestResult> test_imap_connection(const AccountSnapshot& account, MailContext& ctx);

// A lock that lives on the event loop: try_lock for the scheduler (skips), lock for the manual fetch
// (waits). Only ever touched from the loop, so it needs no atomics.
class LoopMutex {
public:
  [[nodiscard]] bool locked() const noexcept { return held_; }
  bool try_lock() noexcept;
  boost::asio::awaitable<void> lock();
  void unlock();

private:
  struct Waiter;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Unlocks at scope end.
class LoopLockGuard {
public:
  explicit LoopLockGuard(LoopMutex& m) : m_(&m) {}
  ~LoopLockGuard() { m_->unlock(); }
  LoopLockGuard(const LoopLockGuard&) = delete;
  LoopLockGuard& operator=(const LoopLockGuard&) = delete;

private:
  LoopMutex* m_;
};

// The fetch lock of every account, created on first use; shared by the scheduler and the manual fetch.
class AccountFetchLocks {
public:
  LoopMutex& account_fetch_lock(std::int64_t account_id);

private:
  std::map<std::int64_t, std::unique_ptr<LoopMutex>> locks_;
};

// Jobs from one mail (blocking, in the caller's session, not committed): the created job ids and the
// skip reasons. Every written file is appended to `written` so that the caller can delete it when
// the transaction fails.
struct MailJobs {
  std::vector<std::string> job_ids;
  std::vector<std::string> skip_reasons;
};
MailJobs create_jobs_from_mail(db::Session& s, const ParsedEmail& mail, std::int64_t account_id,
                               const config::Settings& settings, Clock& clock, std::vector<std::string>& written);

// "email_{subject}.txt" with the characters Windows forbids replaced.
[[nodiscard]] std::string body_document_name(const std::string& subject);

}  // namespace ordvena::mail
