/*
 * Provides blocking helpers for tests that talk to a server on 127.0.0.1. Each call uses its own
 * io_context and connection, so no state carries over between requests. http_status() wraps
 * loopback_request() and turns its exceptions into 0, which suits polling until a server is up.
 */
#include "support/loopback.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <stdexcept>

namespace ordvena::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// Binds to port 0 and reads back what the system chose. The acceptor closes on return, leaving the
// port for the caller to bind.
std::uint16_t free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TestResponse loopback_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::chrono::seconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (timeout.count() > 0) {
    // The stream's own expiry covers asynchronous operations only; these reads and writes block.
    const timeval wait{static_cast<time_t>(timeout.count()), 0};
    const int fd = stream.socket().native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  // set() replaces, so a caller can override Host, and of two entries with one name the last wins.
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    // Adds the length header, so an empty POST states a length of 0.
    req.prepare_payload();
  }
  beast::error_code wec;
  // The error is kept in wec and not thrown, so an early answer can still be read below.
  bhttp::write(stream, req, wec);  // the server may answer (413) and stop reading early
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default size limit, so large downloads arrive whole.
  parser.body_limit(boost::none);
  bhttp::read(stream, buffer, parser);
  auto& res = parser.get();
  TestResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that occurs several times keeps only its last value.
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(res.body());
  // Shutdown errors are ignored because the answer is already complete.
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

// Any real answer counts, so a 404 returns 404; 0 is not a status a server sends.
int http_status(std::uint16_t port, const std::string& target, std::chrono::seconds timeout) {
  try {
    return loopback_request(port, "GET", target, {}, {}, timeout).status;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace ordvena::test
