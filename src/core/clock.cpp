#include "core/clock.hpp"

#include "core/utc_time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ordvena {

// Kept here with the one source of time: the tests read the wall clock through it.
UtcTime UtcTime::now() { return from(std::chrono::system_clock::now()); }

boost::asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace ordvena
