#include "http/app.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/log.hpp"

namespace ordvena::http {

App::App(boost::asio::io_context& ioc, std::shared_ptr<Clock> clock, std::size_t worker_threads)
    : ioc_(ioc), clock_(std::move(clock)), pool_(worker_threads) {}

App::~App() {
  pool_.join();
}

const config::Settings& App::settings() const {
  if (settings_override) return settings_override();
  return config::get_settings();
}

db::Database& App::db() {
  if (!db_) throw std::logic_error("database not opened");
  return *db_;
}

App::LoopHandle& App::launch_loop(std::string name, std::function<boost::asio::awaitable<void>()> body) {
  auto& handle = loops_.emplace_back();
  handle.name = std::move(name);
  if (suppressed_loops.count(handle.name) > 0) {
    handle.done = true;
    return handle;
  }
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

boost::asio::awaitable<void> App::cancel_loop(LoopHandle& loop) {
  if (!loop.done) loop.signal.emit(boost::asio::cancellation_type::all);
  boost::asio::steady_timer timer(ioc_);
  while (!loop.done) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> App::cancel_all_loops() {
  for (auto& loop : loops_) {
    if (!loop.done) loop.signal.emit(boost::asio::cancellation_type::all);
  }
  for (auto& loop : loops_) co_await cancel_loop(loop);
}

std::size_t App::running_loops() const {
  std::size_t n = 0;
  for (const auto& loop : loops_) n += loop.done ? 0 : 1;
  return n;
}

const config::Settings& settings_for_app(const App* app) {
  if (app) return app->settings();
  return config::get_settings();
}

const config::Settings& settings_for_request(const Request& request) { return settings_for_app(request.app); }

}  // namespace ordvena::http
