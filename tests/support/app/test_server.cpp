#include "support/app/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include <future>

#include "http/server.hpp"
#include "intake/queue_control.hpp"
#include "startup/actions.hpp"
#include "startup/application.hpp"
#include "startup/lifespan.hpp"

namespace ordvena::test {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct LoopState {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

config::Settings test_settings(const std::filesystem::path& root) {
  config::Settings s;
  auto data = root / "data";
  s.SERVER_HOST = "127.0.0.1";
  s.SERVER_PORT = 0;
  s.DATABASE_URL = "sqlite:///" + (data / "ordvena.db").string();
  s.UPLOAD_DIR = (data / "uploads").string();
  s.WATCH_DIR = (data / "watch").string();
  s.ARCHIVE_DIR = (data / "archive").string();
  s.THUMBNAIL_DIR = (data / "thumbnails").string();
  s.OLLAMA_BASE_URL = "http://127.0.0.1:9";  // nothing listens there
  s.CHROMADB_MODE = "embedded";
  s.LOG_LEVEL = "WARNING";
  // A folder that does not exist: no web interface, even when one was built in the source tree.
  s.FRONTEND_DIST_DIR = (root / "no-web-interface").string();
  return s;
}

std::map<std::string, std::string> backend_environment(const config::Settings& s) {
  return {{"DATABASE_URL", s.DATABASE_URL},
          {"UPLOAD_DIR", s.UPLOAD_DIR},
          {"WATCH_DIR", s.WATCH_DIR},
          {"ARCHIVE_DIR", s.ARCHIVE_DIR},
          {"THUMBNAIL_DIR", s.THUMBNAIL_DIR},
          {"OLLAMA_BASE_URL", s.OLLAMA_BASE_URL},
          {"OLLAMA_MODEL", s.OLLAMA_MODEL},
          {"OLLAMA_MAX_RETRIES", std::to_string(s.OLLAMA_MAX_RETRIES)},
          {"QUEUE_POLL_INTERVAL", std::to_string(s.QUEUE_POLL_INTERVAL)},
          {"CHROMADB_MODE", s.CHROMADB_MODE},
          {"LOG_LEVEL", s.LOG_LEVEL}};
}

TestServer::TestServer(std::function<void(config::Settings&)> customize, std::shared_ptr<Clock> clock, Queue queue,
                       std::function<void(startup::Application&)> wire)
    : settings_(test_settings(dir_.path())), clock_(std::move(clock)), loop_(std::make_unique<LoopState>()) {
  if (customize) customize(settings_);
  startup::migrate_database(settings_);
  app_ = std::make_unique<startup::Application>(loop_->ioc, settings_, clock_, 2);
  if (wire) wire(*app_);
  app_->build();
  // The timer-driven loops (reminders, daily backup, split clean-up, re-analysis runner, mail
  // scheduler) would run on the suites' clocks, which a manual clock lets race ahead; their own suites
  // start them under clocks of their own. The initial vectorisation would start a rebuild task in
  // suites that count tasks; its own suite drives it directly. `wire` may have named more.
  app_->loops().suppressed.insert({"warranty-reminders", "auto-backup", "split-cleanup", "reanalysis-runner",
                                   "email-scheduler", "initial-vectorize"});
  if (queue == Queue::Paused) app_->queue_control().pause_queue();
  server_ = std::make_unique<http::Server>(app_->http());
  app_->install_guards(*server_);
  port_ = server_->listen(settings_.SERVER_HOST, 0);
  loop_->guard.emplace(loop_->ioc.get_executor());
  thread_ = std::thread([this] { loop_->ioc.run(); });
  auto started = asio::co_spawn(loop_->ioc, startup::run_startup(*app_), asio::use_future);
  started.get();
  on_loop([this] { server_->start(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  on_loop([this] { server_->stop(); });
  auto done = asio::co_spawn(loop_->ioc, startup::run_shutdown(*app_), asio::use_future);
  done.get();
  loop_->guard.reset();
  loop_->ioc.stop();
  thread_.join();
}

void TestServer::change_settings(const std::function<void(config::Settings&)>& change) {
  on_loop([&] { change(settings_); });
}

void TestServer::on_loop(const std::function<void()>& fn) {
  std::promise<void> p;
  asio::post(loop_->ioc, [&] {
    try {
      fn();
      p.set_value();
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  p.get_future().get();
}

TestResponse TestServer::request(const std::string& method, const std::string& target, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  return loopback_request(port_, method, target, body, headers);
}

std::string TestServer::raw(const std::string& bytes, int timeout_ms) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  beast::error_code ec;
  asio::write(stream.socket(), asio::buffer(bytes), ec);
  std::string out;
  char buf[8192];
  // The stream's expiry applies to asynchronous reads only, so each read runs on the local loop; a
  // blocking read would wait for the server's own time-out.
  for (;;) {
    std::size_t n = 0;
    stream.expires_after(std::chrono::milliseconds(timeout_ms));
    stream.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t got) {
      ec = e;
      n = got;
    });
    ioc.restart();
    ioc.run();
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace ordvena::test
