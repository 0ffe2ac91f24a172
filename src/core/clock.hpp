#pragma once
// The one source of time. The application owns a SystemClock; tests inject clocks of their own
// (tests/support) so that back-offs, lockouts, reminders and schedules are tested without sleeping.
#include <boost/asio/awaitable.hpp>

#include <chrono>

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

}  // namespace ordvena
