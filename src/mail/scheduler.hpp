#pragma once
// Automatic fetching: the due check per account and one scheduler round over all active accounts,
// with the in-memory backlog of accounts whose last run left unread mails behind.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "mail/fetch.hpp"
#include "mail/schedule.hpp"

namespace ordvena::mail {

inline constexpr std::chrono::seconds SCHEDULER_INTERVAL{60};
inline constexpr std::chrono::seconds SCHEDULER_ERROR_WAIT{30};
inline constexpr const char* CRON_INVALID_STORED_MESSAGE = "Ungültiger CRON-Ausdruck — bitte im Konto korrigieren.";
inline constexpr const char* WAITING_FOR_SCHEDULED_FETCH = "Warte auf laufenden automatischen Abruf …";

class MailScheduler {
public:
  MailScheduler(MailContext& ctx, AccountFetchLocks& locks) : ctx_(ctx), locks_(locks) {}

  // One pass over all active accounts (each isolated from the others; cancellation passes on).
  boost::asio::awaitable<void> run_scheduler_tick(std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

  [[nodiscard]] const std::set<std::int64_t>& backlog() const noexcept { return backlog_; }
  [[nodiscard]] MailContext& context() noexcept { return ctx_; }

private:
  MailContext& ctx_;
  AccountFetchLocks& locks_;
  std::set<std::int64_t> backlog_;
};

// The scheduler loop, launched at application start: logs its start, then waits 60 seconds and runs a
// tick, again and again, on the injected clock. A failed tick is logged and followed by an extra wait
// of 30 seconds; cancellation logs the end and ends the loop.
boost::asio::awaitable<void> run_email_scheduler(MailScheduler& scheduler);

// The manual fetch's work: waits for a running scheduled fetch of the account (reporting it), then
// runs the fetch with the given progress reporting (may be null; must outlive the run).
boost::asio::awaitable<EmailFetchResult> run_manual_fetch(std::int64_t account_id, MailContext& ctx,
                                                          AccountFetchLocks& locks, const ProgressCallback* progress);

}  // namespace ordvena::mail
