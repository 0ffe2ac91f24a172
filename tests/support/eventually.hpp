#pragma once
// Waiting for an outcome that another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace ordvena::test {

// Polls `done` every `poll` until it holds; false when it still does not after `limit`. The limit is
// a safety net against a hang, not a speed requirement.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace ordvena::test
