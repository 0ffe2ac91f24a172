#pragma once
// The mail import's long-lived parts, built once by the composition root: the run context, the
// per-account fetch locks (shared by the scheduler and the manual fetch) and the scheduler with its
// backlog.
#include <string>

#include "core/forward.hpp"
#include "mail/fetch.hpp"
#include "mail/scheduler.hpp"

namespace ordvena::mail {

class MailService {
public:
  MailService(const Runtime& rt, ai::OllamaClient& ollama, std::string extra_ca_file = "")
      : ctx_(MailContext::from(rt, ollama, std::move(extra_ca_file))), scheduler_(ctx_, locks_) {}
  MailService(const MailService&) = delete;
  MailService& operator=(const MailService&) = delete;

  [[nodiscard]] MailContext& context() noexcept { return ctx_; }
  [[nodiscard]] AccountFetchLocks& locks() noexcept { return locks_; }
  [[nodiscard]] MailScheduler& scheduler() noexcept { return scheduler_; }

private:
  MailContext ctx_;
  AccountFetchLocks locks_;
  MailScheduler scheduler_;
};

}  // namespace ordvena::mail
