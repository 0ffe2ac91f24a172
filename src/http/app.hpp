#pragma once
// The application object: owns everything with process lifetime (settings, loop, worker pool,
// clock, router, database, background loops) and hands it to the areas explicitly.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "http/router.hpp"

namespace ordvena::db {
class Database;
}

namespace ordvena::http {

class App {
public:
  App(boost::asio::io_context& ioc, std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
      std::size_t worker_threads = 4);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The settings as handlers and middleware see them: the registered override if any, otherwise
  // the process-wide settings.
  [[nodiscard]] const config::Settings& settings() const;
  // Tests register their own settings here.
  std::function<const config::Settings&()> settings_override;

  [[nodiscard]] boost::asio::io_context& ioc() noexcept { return ioc_; }
  [[nodiscard]] boost::asio::thread_pool& pool() noexcept { return pool_; }
  [[nodiscard]] Clock& clock() noexcept { return *clock_; }
  [[nodiscard]] Router& router() noexcept { return router_; }
  [[nodiscard]] const Router& router() const noexcept { return router_; }

  [[nodiscard]] db::Database& db();
  [[nodiscard]] bool has_db() const noexcept { return static_cast<bool>(db_); }
  void set_db(std::shared_ptr<db::Database> database) { db_ = std::move(database); }

  // Process-wide services of the areas (the model-server client, registries ...), one per type.
  template <class T>
  void provide(std::shared_ptr<T> service) {
    services_[std::type_index(typeid(T))] = std::move(service);
  }
  template <class T>
  [[nodiscard]] T& service() const {
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) throw std::logic_error(std::string("service not provided: ") + typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  [[nodiscard]] bool has_service() const {
    return services_.count(std::type_index(typeid(T))) > 0;
  }

  // Long-running loops: started on the event loop with a cancellation slot of their own; shutdown
  // cancels them all and waits until each has ended.
  struct LoopHandle {
    std::string name;
    boost::asio::cancellation_signal signal;
    bool done = false;
  };
  LoopHandle& launch_loop(std::string name, std::function<boost::asio::awaitable<void>()> body);
  // Loops that launch_loop does not start (their handle is returned as already done). Used by the
  // in-process test server to run the application without its timer-driven loops, whose suites
  // start them under their own clocks.
  std::set<std::string> suppressed_loops;
  boost::asio::awaitable<void> cancel_loop(LoopHandle& loop);
  boost::asio::awaitable<void> cancel_all_loops();
  [[nodiscard]] std::size_t running_loops() const;

  // State named by the lifespan.
  bool shutting_down = false;
  LoopHandle* watch_task = nullptr;

private:
  boost::asio::io_context& ioc_;
  std::shared_ptr<Clock> clock_;
  boost::asio::thread_pool pool_;
  Router router_;
  std::shared_ptr<db::Database> db_;
  std::list<LoopHandle> loops_;
  std::map<std::type_index, std::shared_ptr<void>> services_;
};

// settings_for_app / settings_for_request: one override reaches handlers and middleware alike.
[[nodiscard]] const config::Settings& settings_for_app(const App* app);
[[nodiscard]] const config::Settings& settings_for_request(const Request& request);

}  // namespace ordvena::http
