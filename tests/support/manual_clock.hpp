#pragma once
// A clock for tests that only moves when told to: sleep_for advances it at once and records the wait.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    advance(d);
    // Yield once so that a loop sleeping on a manual clock still lets other work run.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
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
};

}  // namespace ordvena
