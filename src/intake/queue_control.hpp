#pragma once
// The queue's in-memory controls: the pause switch and the wake-up of an idle worker.
//
// The application owns one QueueControl. The pause switch is a plain flag (not persisted: after a
// restart the queue always runs); it may be read from any thread (the split stage reads it on a worker
// thread). notify() and wait_idle() are used on the event loop only: whoever commits a new job
// calls notify() so that a worker idling between polls looks again at once instead of after the poll
// interval.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>

namespace boost::asio {
class io_context;
}

namespace ordvena::intake {

class QueueControl {
 public:
  QueueControl() = default;
  QueueControl(const QueueControl&) = delete;
  QueueControl& operator=(const QueueControl&) = delete;

  // Log "Queue-Worker pausiert" / "Queue-Worker fortgesetzt". Resuming wakes an idle worker.
  void pause_queue();
  void resume_queue();
  [[nodiscard]] bool is_queue_paused() const noexcept { return paused_.load(); }

  // A job became ready (or the switch was flipped): an idle worker looks again at once.
  void notify() noexcept;
  // Forgets earlier wake-ups; the worker calls this right before it looks for a job, so a wake-up
  // that the look will see anyway does not cut the next idle wait short.
  void consume_wakeups() noexcept { wake_pending_ = false; }

  // Waits up to `interval` on the caller's executor, or until notify(). Throws the cancellation
  // error when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> wait_idle(std::chrono::steady_clock::duration interval);

 private:
  std::atomic<bool> paused_{false};
  bool wake_pending_ = false;
  struct Waiter;
  Waiter* waiter_ = nullptr;
};

}  // namespace ordvena::intake
