#pragma once
// A real HTTP server with the request guards and the login routes installed, a migrated database in a
// temporary folder, a ManualClock and a few stand-in routes, plus a blocking client whose requests
// arrive from 127.0.0.1.
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"
#include "support/manual_clock.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}
namespace ordvena {
class Runtime;
}
namespace ordvena::db {
class Database;
}
namespace ordvena::http {
class App;
class Server;
}  // namespace ordvena::http
namespace ordvena::auth {
struct GuardState;
class PinAuth;
}  // namespace ordvena::auth

namespace ordvena::test {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  [[nodiscard]] Json json() const { return Json::parse(body); }
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  [[nodiscard]] std::size_t header_count(const std::string& name) const { return headers.count(name); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class GuardedServer {
public:
  explicit GuardedServer(const std::function<void(config::Settings&)>& customize = {});
  ~GuardedServer();
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                const HeaderList& headers = {});
  Reply get(const std::string& target, const HeaderList& headers = {}) { return request("GET", target, {}, headers); }
  Reply login(const std::string& pin, const HeaderList& headers = {});
  // Runs a function on the event loop and waits for it.
  void on_loop(const std::function<void()>& fn);

  [[nodiscard]] ManualClock& clock() { return *clock_; }
  [[nodiscard]] http::App& app() { return *app_; }
  [[nodiscard]] auth::GuardState& guards() { return *guards_; }
  [[nodiscard]] const config::Settings& settings() const { return settings_; }
  [[nodiscard]] std::string db_path() const;

private:
  TempDir dir_;
  config::Settings settings_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<auth::GuardState> guards_;
  std::unique_ptr<auth::PinAuth> pin_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// The session cookie value of a Set-Cookie header ("" if none).
[[nodiscard]] std::string cookie_token(const Reply& reply);

// Collects log lines while it lives.
class CapturedLog {
public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  [[nodiscard]] std::size_t count(const std::string& text) const;

private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ordvena::test
