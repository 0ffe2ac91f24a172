#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

namespace ordvena {

boost::asio::awaitable<void> SystemClock::sleep_for(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> ManualClock::sleep_for(Duration d) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  advance(d);
  // Yield once so that a loop sleeping on a manual clock still lets other work run.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace ordvena
