#pragma once
// Runs one coroutine to its end on the test thread's event loop (the stores and the index are
// coroutines). One loop serves every call, so pooled HTTP connections never outlive their executor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <utility>

namespace ordvena::test {

inline boost::asio::io_context& test_loop() {
  static boost::asio::io_context io;
  return io;
}

template <class T>
T run_coro(boost::asio::awaitable<T> aw) {
  auto& io = test_loop();
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace ordvena::test
