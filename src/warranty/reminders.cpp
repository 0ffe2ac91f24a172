/*
 * Runs the warranty check on the worker pool, with the day taken from the clock in the configured
 * time zone. The endless loop calls the same single round that can also be awaited on its own.
 */
#include "warranty/reminders.hpp"

#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/periodic_loop.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "warranty/warranty_service.hpp"

namespace ordvena::warranty {

boost::asio::awaitable<void> run_reminder_round(const Runtime& rt) {
  const db::Date today = db::local_today(rt.settings().local_tz(), rt.clock().now());
  co_await rt.db().session(rt.pool(), [&](db::Session& s) { return check_warranty_reminders(s, today); });
}

namespace {

boost::asio::awaitable<std::optional<Clock::Duration>> round_then_period(const Runtime& rt) {
  co_await run_reminder_round(rt);
  // An empty result names no wait of its own, so the period set below applies.
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_warranty_reminders(const Runtime& rt) {
  auto log = logging::get("ordvena.warranty");
  log->info("Garantie-Reminder-Service gestartet");
  PeriodicLoop loop;
  loop.name = "Garantie-Reminder-Service";
  loop.period = CHECK_INTERVAL;
  loop.error_wait = CHECK_INTERVAL;
  // Captured by reference, so rt has to outlive the loop, which ends only by cancellation.
  loop.round = [&rt] { return round_then_period(rt); };
  loop.on_error = [log](const std::exception& e) {
    log->error("Fehler im Garantie-Reminder-Service: {}: {}", exception_type_name(e), e.what());
  };
  co_await run_periodic(rt.clock(), std::move(loop));
}

}  // namespace ordvena::warranty
