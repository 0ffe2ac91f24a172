#include "analysis/slot.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace ordvena::analysis {

// A queued coroutine: it sleeps on a timer that never expires by itself; the releasing holder hands
// the slot over by setting `granted` and cancelling the timer.
struct AnalysisSlot::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool granted = false;
};


AnalysisSlot::AnalysisSlot() = default;
AnalysisSlot::~AnalysisSlot() = default;

AnalysisSlot::Lease& AnalysisSlot::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

void AnalysisSlot::Lease::release() noexcept {
  if (slot_ == nullptr) return;
  AnalysisSlot* s = slot_;
  slot_ = nullptr;
  s->release();
}

void AnalysisSlot::release() noexcept {
  if (queue_.empty()) {
    taken_ = false;
    return;
  }
  // The slot passes straight to the longest waiter; it never looks free in between, so a newcomer
  // cannot overtake the queue.
  auto next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

boost::asio::awaitable<AnalysisSlot::Lease> AnalysisSlot::acquire() {
  if (!taken_ && queue_.empty()) {
    taken_ = true;
    co_return Lease(this);
  }
  const auto ex = co_await boost::asio::this_coro::executor;
  // Keeps the queue consistent when the waiting coroutine ends in any way other than taking the slot:
  // cancelled, or its frame destroyed while suspended (a slot granted to a frame that is gone is
  // passed on at once).
  struct Guard {
    AnalysisSlot* slot;
    std::shared_ptr<Waiter> waiter;
    bool claimed = false;
    ~Guard() {
      auto& q = slot->queue_;
      auto it = std::find(q.begin(), q.end(), waiter);
      if (it != q.end()) q.erase(it);
      if (waiter->granted && !claimed) slot->release();
    }
  };
  Guard guard{this, std::make_shared<Waiter>(ex)};
  queue_.push_back(guard.waiter);
  boost::system::error_code ec;
  co_await guard.waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (guard.waiter->granted) {
    guard.claimed = true;
    co_return Lease(this);
  }
  throw boost::system::system_error(ec ? ec : make_error_code(boost::asio::error::operation_aborted));
}

}  // namespace ordvena::analysis
