#pragma once
// Talking to servers the tests start on 127.0.0.1: a free port, one HTTP request, a readiness probe.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ordvena::test {

struct TestResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  [[nodiscard]] Json json() const { return Json::parse(body); }
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A port on 127.0.0.1 that nothing listens on at this moment (the system picks it). Throws when no
// socket can be bound.
[[nodiscard]] std::uint16_t free_port();

// One HTTP/1.1 request to 127.0.0.1:port and its whole answer. A body is sent (with its length) when
// it is not empty or the method is POST, PUT or PATCH. Throws when the connection fails or breaks off,
// or when a send or read waits longer than `timeout` (zero: no limit).
TestResponse loopback_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body = {},
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              std::chrono::seconds timeout = std::chrono::seconds::zero());

// The status of "GET target" on 127.0.0.1:port, or 0 when nothing answered within `timeout`
// (refused, closed, silent).
[[nodiscard]] int http_status(std::uint16_t port, const std::string& target,
                              std::chrono::seconds timeout = std::chrono::seconds(5));

}  // namespace ordvena::test
