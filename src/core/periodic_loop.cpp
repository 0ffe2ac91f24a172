/*
 * Drives one timer loop: an optional wait, a round, then a wait length taken from the round, the
 * period or the error wait. Cancellation is checked before each round and after failures, and it
 * takes precedence over an error seen at the same moment. An error of the wait itself ends the
 * loop; only a failed round can be reported and followed by another try.
 */
#include "core/periodic_loop.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/cancellation.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace ordvena {

namespace asio = boost::asio;

namespace {

// Rethrows the stored error to get at its type. Anything not derived from std::exception bypasses
// on_error and is logged by the loop's name alone.
void report(const PeriodicLoop& loop, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (loop.on_error) {
      loop.on_error(e);
    } else {
      logging::get("ordvena")->error("Fehler in {}: {}: {}", loop.name, exception_type_name(e), e.what());
    }
  } catch (...) {
    logging::get("ordvena")->error("Fehler in {}", loop.name);
  }
}

}  // namespace

asio::awaitable<void> run_periodic(Clock& clock, PeriodicLoop loop) {
  std::optional<Clock::Duration> next_wait;
  // Left unset, next_wait makes the first pass skip the wait.
  if (!loop.first_round_at_once) next_wait = loop.period;
  for (;;) {
    if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
    std::exception_ptr error;
    if (next_wait && *next_wait > Clock::Duration::zero()) {
      try {
        if (loop.wait) {
          co_await loop.wait(*next_wait);
        } else {
          co_await clock.sleep_for(*next_wait);
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        if (is_cancellation(error)) std::rethrow_exception(error);
        if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
        std::rethrow_exception(error);
      }
      if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
    }
    try {
      auto after = co_await loop.round();
      next_wait = after ? *after : loop.period;
      continue;
    } catch (...) {
      error = std::current_exception();
    }
    if (is_cancellation(error)) std::rethrow_exception(error);
    if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
    if (!loop.error_wait) std::rethrow_exception(error);
    report(loop, error);
    next_wait = *loop.error_wait;
  }
}

}  // namespace ordvena
