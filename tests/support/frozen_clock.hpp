#pragma once
// A wall clock that stands still for the whole test. Loops that sleep on it wait on real timers
// (cancelled at shutdown), so they neither spin nor move "today" while a test runs.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"

namespace ordvena::test {

class FrozenClock final : public Clock {
public:
  explicit FrozenClock(WallTime now) : now_(now) {}
  [[nodiscard]] WallTime now() const override { return now_; }
  [[nodiscard]] MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(Duration d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

private:
  WallTime now_;
};

}  // namespace ordvena::test
