#pragma once
// The mail import's long-lived parts, built once by the composition root: the run context, the
// per-account fetch locks (shared by the scheduler and the manual fetch) and the scheduler with its
// backlog.
#include <string>

#include "mail/fetch.hpp"
#include "mail/scheduler.hpp"

namespace ordvena::mail {

class MailService {
public:
  MailService(db::Database& db, boost::asio::thread_pool& pool, Clock& clock, const config::Settings& settings,
              ai::OllamaClient& ollama, std::string extra_ca_file = "")
      : ctx_{db, pool, clock, settings, ollama, std::move(extra_ca_file)}, scheduler_(ctx_, locks_) {}
  MailService(const MailService&) = delete;
  MailService& operator=(const MailService&) = delete;

  [[nodiscard]] MailContext& context() noexcept { return ctx_; }
  [[nodiscard]] AccountFetchLocks& locks() noexcept { return locks_; }
  [[nodiscard]] MailScheduler& scheduler() noexcept { return scheduler_; }

  // One scheduler round (the body of the every-60-seconds loop).
  boost::asio::awaitable<void> run_scheduler_tick() { return scheduler_.run_scheduler_tick(); }

private:
  MailContext ctx_;
  AccountFetchLocks locks_;
  MailScheduler scheduler_;
};

}  // namespace ordvena::mail
