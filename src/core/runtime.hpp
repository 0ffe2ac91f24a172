#pragma once
// What the services of every area share: the event loop, the worker pool for blocking steps, the
// database, the clock and the settings. The composition root (src/startup/application.*) builds one
// and hands it to each service by reference; no service looks anything up at run time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/forward.hpp"

namespace ordvena {

class Runtime {
public:
  Runtime(boost::asio::io_context& ioc, boost::asio::thread_pool& pool, db::Database& db, Clock& clock,
          const config::Settings& settings) noexcept
      : ioc_(&ioc), pool_(&pool), db_(&db), clock_(&clock), settings_(&settings) {}

  [[nodiscard]] boost::asio::io_context& ioc() const noexcept { return *ioc_; }
  [[nodiscard]] boost::asio::thread_pool& pool() const noexcept { return *pool_; }
  [[nodiscard]] db::Database& db() const noexcept { return *db_; }
  [[nodiscard]] Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] const config::Settings& settings() const noexcept { return *settings_; }

private:
  boost::asio::io_context* ioc_;
  boost::asio::thread_pool* pool_;
  db::Database* db_;
  Clock* clock_;
  const config::Settings* settings_;
};

}  // namespace ordvena
