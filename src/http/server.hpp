#pragma once
// The HTTP(S) server: accept loop, one coroutine per connection, keep-alive, time-outs and the
// request pipeline in its fixed order:
//   security headers (outermost, applied to every answer), host/origin guard, PIN check,
//   body limit, routing with the rate-limit check, handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"

namespace ordvena::config {
struct Settings;
}

namespace ordvena::http {

class App;
struct Route;

// The body limit of a request: its route's, or the default for requests that match no route.
struct BodyLimit {
  std::uint64_t bytes;
  std::string detail;
};
[[nodiscard]] BodyLimit body_limit_for(const Route* route);

class Server {
public:
  explicit Server(App& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve HTTPS with these files (throws when they cannot be loaded).
  void enable_tls(const std::string& cert_file, const std::string& key_file);
  // Bind and listen; returns the bound port (useful with port 0).
  unsigned short listen(const std::string& host, unsigned short port);
  // Start accepting on the application's loop.
  void start();
  // Stop accepting and close every open connection.
  void stop();

  // Pipeline hooks, filled by the guard areas. A guard that returns a response ends the request
  // with it; the response still passes the response filter. The PIN guard gets the matched route
  // (none when no route matches).
  using Guard = std::function<std::optional<Response>(Request&)>;
  using MatchGuard = std::function<std::optional<Response>(Request&, const Route*)>;
  using RouteGuard = std::function<std::optional<Response>(Request&, const Route&)>;
  Guard host_guard;
  MatchGuard pin_guard;
  RouteGuard rate_limit;
  std::function<void(const Request&, Response&)> response_filter;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ordvena::http
