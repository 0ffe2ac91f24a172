/*
 * Starts coroutines on the io_context and keeps one handle per loop, whose done flag the
 * completion handler sets when the coroutine ends. Cancelling is a request through the handle's
 * signal followed by polling done, so a loop counts as ended only once its coroutine has finished.
 * No lock guards the handles: launching, cancelling and completion rely on running on the same
 * event loop.
 */
#include "core/loops.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace ordvena {

LoopSet::Handle& LoopSet::launch(std::string name, std::function<boost::asio::awaitable<void>()> body) {
  auto& handle = loops_.emplace_back();
  handle.name = std::move(name);
  if (suppressed.count(handle.name) > 0) {
    handle.done = true;
    return handle;
  }
  // The handler keeps a bare pointer to the handle, which stays valid as more loops are added
  // because std::list does not move its elements.
  auto* h = &handle;
  boost::asio::co_spawn(
      ioc_, std::move(body),
      boost::asio::bind_cancellation_slot(handle.signal.slot(), [h](std::exception_ptr e) {
        h->done = true;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          if (se.code() == boost::asio::error::operation_aborted) return;
          logging::get("ordvena")->error("Hintergrund-Schleife {} beendet mit Fehler: {}", h->name, se.what());
        } catch (const std::exception& ex) {
          logging::get("ordvena")->error("Hintergrund-Schleife {} beendet mit Fehler: {}", h->name, ex.what());
        }
      }));
  return handle;
}

boost::asio::awaitable<void> LoopSet::cancel(Handle& loop) {
  if (!loop.done) loop.signal.emit(boost::asio::cancellation_type::all);
  // The loop ends on this same event loop; look again after each short pause.
  boost::asio::steady_timer timer(ioc_);
  while (!loop.done) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> LoopSet::cancel_all() {
  // Signal every loop before waiting for the first, so that they wind down side by side instead of
  // one after another.
  for (auto& loop : loops_) {
    if (!loop.done) loop.signal.emit(boost::asio::cancellation_type::all);
  }
  for (auto& loop : loops_) co_await cancel(loop);
}

std::size_t LoopSet::running() const {
  std::size_t n = 0;
  for (const auto& loop : loops_) n += loop.done ? 0 : 1;
  return n;
}

}  // namespace ordvena
