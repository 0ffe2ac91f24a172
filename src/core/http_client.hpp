#pragma once
// A small asynchronous HTTP/1.1 client for outbound calls (model server, vector store, update check).
// Every operation is a coroutine that runs on the calling coroutine's executor. Idle keep-alive
// connections are kept per scheme/host/port and reused. Time-outs are given per request: one for
// connecting, one for each write and one for each read (for streamed answers: between two pieces of
// data). An optional overall deadline bounds the whole exchange (connecting included), so a server that
// trickles its answer cannot hold a caller for longer than that; an optional body limit per request
// bounds what an answer may put into memory. "https" URLs go through OpenSSL with certificate and
// host-name verification.
//
// Transport failures are raised as HttpTransportError whose name() follows the usual client
// vocabulary ("ConnectError", "ConnectTimeout", "ReadTimeout", "WriteTimeout", "ReadError",
// "WriteError", "RemoteProtocolError", "InvalidURL", "ResponseTooLarge"), so callers can classify and log them.
// HTTP status codes are never errors here: the caller reads `status`. When the calling coroutine is
// cancelled, boost::system::system_error(operation_aborted) is passed on unchanged.
//
// The idle pool is guarded by a mutex, so one client may be shared by coroutines on different
// executors; a pooled connection is only reused by a request on the executor it was made on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ordvena {

enum class HttpFailure {
  InvalidUrl,
  ConnectError,
  ConnectTimeout,
  WriteTimeout,
  ReadTimeout,
  WriteError,
  ReadError,
  RemoteProtocolError,
  ResponseTooLarge,
};

[[nodiscard]] std::string_view http_failure_name(HttpFailure f) noexcept;

class HttpTransportError : public std::runtime_error {
 public:
  HttpTransportError(HttpFailure failure, const std::string& text) : std::runtime_error(text), failure_(failure) {}
  [[nodiscard]] HttpFailure failure() const noexcept { return failure_; }
  [[nodiscard]] std::string_view name() const noexcept { return http_failure_name(failure_); }
  // Connect-phase failures never reached the server; the request can be repeated safely.
  [[nodiscard]] bool is_connect_failure() const noexcept {
    return failure_ == HttpFailure::ConnectError || failure_ == HttpFailure::ConnectTimeout;
  }
  [[nodiscard]] bool is_timeout() const noexcept {
    return failure_ == HttpFailure::ConnectTimeout || failure_ == HttpFailure::ReadTimeout ||
           failure_ == HttpFailure::WriteTimeout;
  }

 private:
  HttpFailure failure_;
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds read{30000};
  // The whole exchange, from the first connect to the last byte of the answer; zero: no overall
  // limit. When it passes, the request is abandoned with a ReadTimeout.
  std::chrono::milliseconds total{0};

  // The same limit for every phase.
  static HttpTimeouts all(std::chrono::milliseconds d) { return {d, d, d}; }
  // The same limit for every phase and for the whole exchange.
  static HttpTimeouts overall(std::chrono::milliseconds d) { return {d, d, d, d}; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute: http://host:port/path?query
  std::string body;
  std::string content_type;  // set when body is non-empty
  std::vector<std::pair<std::string, std::string>> headers;
  // Largest answer body accepted into memory (not counted for streamed 2xx answers); zero: the
  // client's default of 256 MiB. A longer body fails with ResponseTooLarge as soon as it is seen.
  std::uint64_t max_body_bytes = 0;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  [[nodiscard]] bool ok() const noexcept { return status >= 200 && status < 300; }
  [[nodiscard]] std::string header(std::string_view name) const;  // case-insensitive, "" if absent
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange; the whole answer body is read into memory.
  boost::asio::awaitable<HttpResponse> request(HttpRequest req, HttpTimeouts timeouts);

  // Shorthands: GET, and a request with a JSON body ("application/json").
  boost::asio::awaitable<HttpResponse> get(std::string url, HttpTimeouts timeouts);
  boost::asio::awaitable<HttpResponse> send_json(std::string method, std::string url, const Json& body,
                                                 HttpTimeouts timeouts);

  // A streamed exchange. For a 2xx answer the body is handed to `on_line` one line at a time (without
  // the line break; a last line without a break is delivered too) and `HttpResponse::body` stays
  // empty; `on_line` returns false to stop reading (the connection is then dropped). For any other
  // status the body is read whole into `HttpResponse::body`. The read time-out applies to each wait
  // for data.
  using LineHandler = std::function<bool(std::string_view line)>;
  boost::asio::awaitable<HttpResponse> stream_lines(HttpRequest req, HttpTimeouts timeouts, LineHandler on_line);

  // Drops every idle connection. Requests in flight finish on their own connections, which are then
  // closed instead of being pooled. The client stays usable.
  void close();

  // Number of idle pooled connections (for tests).
  [[nodiscard]] std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ordvena
