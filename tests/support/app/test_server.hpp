#pragma once
// The real application in-process: settings below a temporary folder, the server on 127.0.0.1 with
// an ephemeral port, its event loop on a thread of its own, and a small blocking HTTP client.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::http {
class Server;
}  // namespace ordvena::http
namespace ordvena::startup {
class Application;
}

namespace ordvena::test {

// Settings with every folder and the database inside `root`, and a model server that is not there.
[[nodiscard]] config::Settings test_settings(const std::filesystem::path& root);

// The part of `s` that the suites which run the executable itself (test::BackendProcess) hand to it
// as environment variables: database, folders, model server and model, retries, queue poll, vector
// mode and log level.
[[nodiscard]] std::map<std::string, std::string> backend_environment(const config::Settings& s);

// Whether the processing queue runs. Most suites look at jobs as the intake left them, so the queue
// starts paused (through the real pause switch) unless a test asks for it.
enum class Queue { Paused, Running };

class TestServer {
public:
  // `customize` may change the settings before the application is built; `wire` may replace the
  // application's stand-ins (vector index, split stage, proposals) before its routes are built.
  explicit TestServer(std::function<void(config::Settings&)> customize = {},
                      std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(), Queue queue = Queue::Paused,
                      std::function<void(startup::Application&)> wire = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] unsigned short port() const noexcept { return port_; }
  [[nodiscard]] startup::Application& app() noexcept { return *app_; }
  [[nodiscard]] const config::Settings& settings() const noexcept { return settings_; }
  // Changes the settings the running application sees (on its event loop).
  void change_settings(const std::function<void(config::Settings&)>& change);
  [[nodiscard]] const TempDir& dir() const noexcept { return dir_; }

  TestResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  TestResponse get(const std::string& target) { return request("GET", target); }
  TestResponse post_json(const std::string& target, const Json& body) {
    return request("POST", target, body.dump(), {{"content-type", "application/json"}});
  }
  // Sends raw bytes and returns everything the server answered until it closed or `timeout_ms` passed.
  std::string raw(const std::string& bytes, int timeout_ms = 2000);

  // Runs a function on the event loop and waits for it.
  void on_loop(const std::function<void()>& fn);

  // Stops the server and runs the shutdown steps (also done by the destructor).
  void stop();

private:
  TempDir dir_;
  config::Settings settings_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<struct LoopState> loop_;
  std::unique_ptr<startup::Application> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

}  // namespace ordvena::test
