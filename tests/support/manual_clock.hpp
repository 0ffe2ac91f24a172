#pragma once
// A clock for tests that only moves when told to: sleep_for advances it at once and records the wait.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace ordvena {

class ManualClock final : public Clock {
public:
  explicit ManualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}}) : wall_(start) {}

  [[nodiscard]] WallTime now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  [[nodiscard]] MonoTime monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  boost::asio::awaitable<void> sleep_for(Duration d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    advance(d);
    if (hook) hook();
    // Yield once so that a loop sleeping on a manual clock still lets other work run.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  // Runs `hook` at every sleep once the clock has moved on: inside the sleeping coroutine, on its
  // executor. An empty function removes it.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  void set_now(WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  [[nodiscard]] std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_{};
  std::vector<Duration> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace ordvena
