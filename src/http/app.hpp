#pragma once
// What HTTP needs of the application: the event loop the server runs on, the router and the settings
// as handlers and middleware see them. The services of the areas are built and owned by the
// composition root (src/startup/application.*), which hands each route what it needs.
#include <boost/asio/io_context.hpp>

#include "config/settings.hpp"
#include "http/router.hpp"

namespace ordvena::http {

class App {
public:
  App(boost::asio::io_context& ioc, const config::Settings& settings) : ioc_(ioc), settings_(settings) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const config::Settings& settings() const noexcept { return settings_; }
  [[nodiscard]] boost::asio::io_context& ioc() noexcept { return ioc_; }
  [[nodiscard]] Router& router() noexcept { return router_; }
  [[nodiscard]] const Router& router() const noexcept { return router_; }

private:
  boost::asio::io_context& ioc_;
  const config::Settings& settings_;
  Router router_;
};

// settings_for_app / settings_for_request: the application's settings reach handlers and middleware
// alike; without an application (unit tests of single handlers), the process-wide settings.
[[nodiscard]] const config::Settings& settings_for_app(const App* app);
[[nodiscard]] const config::Settings& settings_for_request(const Request& request);

}  // namespace ordvena::http
