/*
 * Decides once per tick which active mail accounts to fetch, fetches them one after another and
 * remembers those that still have mail waiting. run_email_scheduler drives run_scheduler_tick
 * through a periodic loop; the tick loads the accounts and asks should_fetch_now about those
 * without a backlog. run_manual_fetch reaches the same fetch from outside the loop. Both take the
 * account's lock first: the tick skips a busy account, the manual fetch waits for it.
 */
#include "mail/scheduler.hpp"

#include <SQLiteCpp/Statement.h>

#include <boost/asio/error.hpp>

#include <vector>

#include "config/settings.hpp"
#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/periodic_loop.hpp"
#include "core/log.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "mail/accounts.hpp"
#include "mail/cron.hpp"

namespace ordvena::mail {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.mail"); }

std::vector<AccountSchedule> load_active_accounts(db::Session& s) {
  auto q = s.statement(
      "SELECT id, name, schedule_type, cron_expression, last_checked_at, last_error FROM email_accounts "
      "WHERE is_active = 1 ORDER BY id");
  std::vector<AccountSchedule> out;
  while (q.executeStep()) {
    AccountSchedule a;
    a.id = q.getColumn(0).getInt64();
    a.name = q.getColumn(1).getString();
    // An unknown type falls back to MANUAL, so such an account is not fetched on a schedule.
    a.schedule_type = db::enum_from_db<db::ScheduleType>(q.getColumn(2).getString()).value_or(db::ScheduleType::MANUAL);
    if (!q.getColumn(3).isNull()) a.cron_expression = q.getColumn(3).getString();
    if (!q.getColumn(4).isNull()) {
      // A time that cannot be parsed leaves last_checked_at empty, and should_fetch_now then
      // treats the account as never checked.
      if (auto t = UtcTime::parse(q.getColumn(4).getString())) a.last_checked_at = t->to_system();
    }
    if (!q.getColumn(5).isNull()) a.last_error = q.getColumn(5).getString();
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> MailScheduler::run_scheduler_tick(std::optional<std::chrono::system_clock::time_point> now) {
  // One time serves the whole pass, so a slow fetch does not shift the due check of later
  // accounts.
  auto t = now.value_or(ctx_.clock.now());
  const date::time_zone* tz = ctx_.settings.local_tz();
  auto accounts = co_await ctx_.db.session(ctx_.pool, [](db::Session& s) { return load_active_accounts(s); });
  for (const auto& account : accounts) {
    try {
      // A backlog overrides the schedule: an IDLE account with 40 mails remaining is due again at
      // the next tick, not only after 300 s.
      bool due = backlog_.count(account.id) > 0;
      bool invalid_cron = false;
      if (!due) {
        try {
          due = should_fetch_now(account, t, tz);
        } catch (const CronError& e) {
          log()->warn("Ungueltiger CRON-Ausdruck bei Konto {}: {}", account.name, e.what());
          invalid_cron = true;
        }
      }
      // C++ forbids co_await inside a catch handler, so the handler above only sets a flag and the
      // write happens here.
      if (invalid_cron) {
        // Without this comparison the row would be rewritten at each tick while the expression
        // stays invalid.
        if (account.last_error != std::optional<std::string>(CRON_INVALID_STORED_MESSAGE)) {
          co_await ctx_.db.session(ctx_.pool, [&](db::Session& s) {
            auto q = s.statement("UPDATE email_accounts SET last_error = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                                 " WHERE id = ?");
            q.bind(1, std::string(CRON_INVALID_STORED_MESSAGE));
            q.bind(2, static_cast<std::int64_t>(account.id));
            q.exec();
            s.commit();
          });
        }
        continue;
      }
      if (!due) continue;
      auto& lock = locks_.account_fetch_lock(account.id);
      // Does not wait, so one busy account cannot hold up the rest; a skipped account keeps its
      // backlog entry.
      if (!lock.try_lock()) {
        log()->info("Abruf fuer {} laeuft bereits — Scheduler ueberspringt", account.name);
        continue;
      }
      EmailFetchResult r;
      {
        LoopLockGuard guard(lock);
        r = co_await fetch_emails_for_account(account.id, ctx_);
      }
      log()->info("E-Mail-Abruf {}: {} gesamt, {} relevant, {} irrelevant, {} uebersprungen, {} fehlgeschlagen, {} offen{}",
                  account.name, r.total, r.relevant, r.irrelevant, r.skipped, r.failed, r.remaining,
                  r.error ? " — Fehler: " + *r.error : std::string());
      // MANUAL accounts stay out, otherwise leftover mail would make them fetch automatically. A
      // fetch that throws skips this step and leaves the backlog as it was.
      if (r.remaining > 0 && account.schedule_type != db::ScheduleType::MANUAL) {
        backlog_.insert(account.id);
      } else {
        backlog_.erase(account.id);
      }
    } catch (const boost::system::system_error& e) {
      // Must stand before the std::exception handler, which would otherwise swallow the
      // cancellation and keep the loop running.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      log()->error("E-Mail-Scheduler: Fehler bei Konto {}: {}", account.name, e.what());
    } catch (const std::exception& e) {
      log()->error("E-Mail-Scheduler: Fehler bei Konto {}: {}", account.name, e.what());
    }
  }
}

boost::asio::awaitable<EmailFetchResult> run_manual_fetch(std::int64_t account_id, MailContext& ctx,
                                                          AccountFetchLocks& locks, const ProgressCallback* progress) {
  auto& lock = locks.account_fetch_lock(account_id);
  // Only decides whether to report the wait; the lock call below is what keeps the fetches apart.
  if (lock.locked() && progress != nullptr) co_await (*progress)(0, std::string(WAITING_FOR_SCHEDULED_FETCH));
  co_await lock.lock();
  LoopLockGuard guard(lock);
  co_return co_await fetch_emails_for_account(account_id, ctx, progress);
}

namespace {

boost::asio::awaitable<std::optional<Clock::Duration>> scheduler_round(MailScheduler& scheduler) {
  co_await scheduler.run_scheduler_tick();
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_email_scheduler(MailScheduler& scheduler) {
  auto& ctx = scheduler.context();
  log()->info("E-Mail-Scheduler gestartet (Intervall: {}s, Zeitzone: {})", SCHEDULER_INTERVAL.count(),
              local_zone_name(ctx.settings));
  PeriodicLoop loop;
  loop.name = "E-Mail-Scheduler";
  loop.period = SCHEDULER_INTERVAL;
  // After a failed tick: the extra wait, then the usual interval before the next tick.
  loop.error_wait = SCHEDULER_ERROR_WAIT + SCHEDULER_INTERVAL;
  loop.first_round_at_once = false;
  loop.round = [&scheduler] { return scheduler_round(scheduler); };
  loop.on_error = [](const std::exception& e) {
    log()->error("Unerwarteter Fehler im E-Mail-Scheduler: {}: {}", exception_type_name(e), e.what());
  };
  // Holds whatever ended the loop, so that a cancellation can be logged before the exception goes
  // on to the caller.
  std::exception_ptr ended;
  try {
    co_await run_periodic(ctx.clock, std::move(loop));
  } catch (...) {
    ended = std::current_exception();
  }
  if (is_cancellation(ended)) log()->info("E-Mail-Scheduler beendet");
  if (ended) std::rethrow_exception(ended);
}

}  // namespace ordvena::mail
