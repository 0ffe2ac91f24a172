#include "intake/queue_control.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace ordvena::intake {

namespace asio = boost::asio;

struct QueueControl::Waiter {
  asio::steady_timer timer;
};

void QueueControl::pause_queue() {
  paused_ = true;
  logging::get("ordvena")->info("Queue-Worker pausiert");
}

void QueueControl::resume_queue() {
  paused_ = false;
  logging::get("ordvena")->info("Queue-Worker fortgesetzt");
  notify();
}

void QueueControl::notify() noexcept {
  wake_pending_ = true;
  if (waiter_ != nullptr) waiter_->timer.cancel();
}

asio::awaitable<void> QueueControl::wait_idle(std::chrono::steady_clock::duration interval) {
  if (wake_pending_) {
    wake_pending_ = false;
    co_return;
  }
  Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor)};
  waiter.timer.expires_after(interval);
  waiter_ = &waiter;
  boost::system::error_code ec;
  // A wake-up cancels the timer; the loop's own cancellation reaches the timer through the
  // coroutine's cancellation slot. Both end the wait with operation_aborted, so the cancellation
  // state tells them apart.
  co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiter_ = nullptr;
  wake_pending_ = false;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace ordvena::intake
