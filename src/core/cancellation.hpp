#pragma once
// Cancellation of coroutines on the event loop: the one test whether the calling coroutine has been
// cancelled, and the error that ends it.
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

// Whether the calling coroutine has been cancelled (its cancellation slot fired). A macro, not a
// coroutine: once cancelled, every awaited coroutine or operation throws at once, and only the
// this_coro queries still answer. Use inside coroutines of the event loop:
//   if (ORDVENA_COROUTINE_CANCELLED()) throw_cancelled();
#define ORDVENA_COROUTINE_CANCELLED()                                     \
  ((co_await ::boost::asio::this_coro::cancellation_state).cancelled() != \
   ::boost::asio::cancellation_type::none)

namespace ordvena {

// Ends the calling coroutine the way Asio ends a cancelled operation.
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// True when the exception is the cancellation of an Asio operation (operation_aborted).
[[nodiscard]] inline bool is_cancellation(std::exception_ptr error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace ordvena
