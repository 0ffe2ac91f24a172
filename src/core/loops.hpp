#pragma once
// The long-running loops of the process (queue worker, watch folder, reminders, daily backup ...).
// Each is started on the event loop with a cancellation slot of its own; shutdown cancels them all and
// waits until each has ended. A loop that ends by cancellation ends quietly; any other failure that
// escapes a loop is logged with its name.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <set>
#include <string>

namespace ordvena {

class LoopSet {
public:
  struct Handle {
    std::string name;
    boost::asio::cancellation_signal signal;
    bool done = false;
  };

  explicit LoopSet(boost::asio::io_context& ioc) : ioc_(ioc) {}
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;

  // Starts `body` on the event loop. Call on the event loop (or before it runs).
  Handle& launch(std::string name, std::function<boost::asio::awaitable<void>()> body);
  // Loops that launch() does not start (their handle is returned as already done). Used by the
  // in-process test server to run the application without its timer-driven loops, whose suites
  // start them under their own clocks.
  std::set<std::string> suppressed;

  boost::asio::awaitable<void> cancel(Handle& loop);
  boost::asio::awaitable<void> cancel_all();
  [[nodiscard]] std::size_t running() const;

private:
  boost::asio::io_context& ioc_;
  std::list<Handle> loops_;
};

}  // namespace ordvena
