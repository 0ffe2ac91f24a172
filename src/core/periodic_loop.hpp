#pragma once
// The one shape of every timer-driven loop: run a round of work, wait, run the next round, until the
// loop is cancelled. Time passes only through the injected Clock, so a test drives a loop with a manual
// clock instead of sleeping.
//
//   // One round of work, as a named coroutine; it returns how long to wait after it.
//   boost::asio::awaitable<std::optional<Clock::Duration>> reminder_round(Services& services);
//
//   PeriodicLoop loop;
//   loop.name = "Garantie-Reminder";
//   loop.period = std::chrono::hours(1);
//   loop.error_wait = std::chrono::hours(1);
//   loop.round = [&services] { return reminder_round(services); };
//   co_await run_periodic(clock, std::move(loop));
//
// The round decides how long to wait after it: nullopt waits `period`, zero starts the next round at
// once, any other duration waits that long. A round that throws is logged (through `on_error`, else
// "Fehler in <name>: ...") and the loop waits `error_wait`; without an `error_wait` the failure ends the
// loop and reaches the caller. Cancelling the awaiting coroutine ends the loop with the cancellation error
// (operation_aborted), whether it arrived during a round or during a wait; a failure of a round that
// was cancelled is never reported as a failure.
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/clock.hpp"

namespace ordvena {

struct PeriodicLoop {
  std::string name;
  Clock::Duration period{};
  std::optional<Clock::Duration> error_wait;  // none: a failed round ends the loop with its error
  bool first_round_at_once = true;            // false: wait `period` before the first round
  std::function<boost::asio::awaitable<std::optional<Clock::Duration>>()> round;
  // How to wait between rounds; defaults to clock.sleep_for. The queue worker's wait also ends early
  // when a new job arrives.
  std::function<boost::asio::awaitable<void>(Clock::Duration)> wait;
  // Reports a failed round; defaults to an error line naming the loop.
  std::function<void(const std::exception&)> on_error;
};

boost::asio::awaitable<void> run_periodic(Clock& clock, PeriodicLoop loop);

}  // namespace ordvena
