#pragma once
// Hand blocking work to the worker pool and await it from a coroutine on the event loop:
//   auto rows = co_await offload(pool, [&] { return load_rows(); });
// The coroutine resumes on its own executor (the loop); exceptions thrown by the work propagate.
// The work runs as a plain function on the pool (no coroutine frame holds the callable), which keeps
// clear of GCC 12's trouble with captured values in coroutine lambdas.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ordvena {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto home = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        [&pool, home](auto handler, F fn) {
          boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn), home]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(home, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        boost::asio::use_awaitable, std::move(f));
  } else {
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<R>)>(
        [&pool, home](auto handler, F fn) {
          boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn), home]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        boost::asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

}  // namespace ordvena
