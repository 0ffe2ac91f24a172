#pragma once
// The one source of time. The application owns a SystemClock; tests inject a ManualClock so that
// back-offs, lockouts, reminders and schedules are tested without sleeping.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <vector>

namespace ordvena {

class Clock {
public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  [[nodiscard]] virtual WallTime now() const = 0;          // wall clock, UTC
  [[nodiscard]] virtual MonoTime monotonic() const = 0;    // for time-outs and windows
  // Waits on the calling coroutine's executor; cancellable like any Asio timer wait.
  virtual boost::asio::awaitable<void> sleep_for(Duration d) = 0;
};

class SystemClock final : public Clock {
public:
  [[nodiscard]] WallTime now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_for(Duration d) override;
};

// A clock that only moves when told to. sleep_for advances it at once and records the wait.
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
  boost::asio::awaitable<void> sleep_for(Duration d) override;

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
