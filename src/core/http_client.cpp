/*
 * Carries out HTTP/1.1 exchanges as coroutines on top of a pool of idle connections. A public call
 * copies the shared pool pointer and enters run_with_deadline, which may race run_request against
 * a timer. run_request parses the URL, builds the message, takes an idle connection or opens one,
 * and lets exchange_on write the request and read the answer. Only an exchange read to its end can
 * return its connection to the pool; elsewhere the connection is destroyed with its owner. The
 * pool state sits behind one mutex, which is not held across a suspension.
 */
#include "core/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/strings.hpp"

namespace ordvena {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The return after the switch serves a value that matches no enumerator.
std::string_view http_failure_name(HttpFailure f) noexcept {
  switch (f) {
    case HttpFailure::InvalidUrl:
      return "InvalidURL";
    case HttpFailure::ConnectError:
      return "ConnectError";
    case HttpFailure::ConnectTimeout:
      return "ConnectTimeout";
    case HttpFailure::WriteTimeout:
      return "WriteTimeout";
    case HttpFailure::ReadTimeout:
      return "ReadTimeout";
    case HttpFailure::WriteError:
      return "WriteError";
    case HttpFailure::ReadError:
      return "ReadError";
    case HttpFailure::RemoteProtocolError:
      return "RemoteProtocolError";
    case HttpFailure::ResponseTooLarge:
      return "ResponseTooLarge";
  }
  return "HTTPError";
}

// When a header occurs more than once, the first one received wins. An absent header and one with
// an empty value both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (str::iequals_ascii(k, name)) return v;
  }
  return {};
}

namespace {

// 268435456 bytes; used when a request leaves max_body_bytes at zero.
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;
// Counted per Target::key, so http and https to one host have separate quotas, while connections
// of different executors under the same key share one.
constexpr std::size_t kMaxIdlePerHost = 8;

// An address in three shapes: `host` goes to the resolver and the TLS checks, `host_header` keeps
// the URL's own notation, and `key` selects the pool entry.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string host_header;
  std::string key;  // scheme://host:port
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw HttpTransportError(HttpFailure::InvalidUrl, "ungueltige URL: " + url);
  const auto& u = *parsed;
  Target t;
  const std::string scheme = str::to_lower_ascii(u.scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    throw HttpTransportError(HttpFailure::InvalidUrl, "nicht unterstuetztes Schema: " + scheme);
  }
  t.host = std::string(u.encoded_host_address());
  // An IPv6 literal must reach the resolver without brackets: "[::1]" becomes "::1". The Host
  // header below keeps them.
  if (u.host_type() == boost::urls::host_type::ipv6 && t.host.size() > 2 && t.host.front() == '[') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) throw HttpTransportError(HttpFailure::InvalidUrl, "URL ohne Host: " + url);
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  t.host_header = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) t.host_header += ":" + std::string(u.port());
  t.key = scheme + "://" + t.host + ":" + t.port;
  return t;
}

// Compares the category, not the single code, so every Beast HTTP parsing error matches. A
// connection that ends early, plain or under TLS, counts as well.
bool is_protocol_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

// A cancelled operation (the calling coroutine is being stopped) is not a transport failure: it is
// passed on as it is, so that no retry or error handling swallows the cancellation.
void pass_on_cancellation(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The order of the tests matters: body_limit belongs to the HTTP category too and would be
// reported as a protocol error if is_protocol_error ran first. `got_bytes` separates a server that
// closed without answering from one that broke off in the middle.
[[noreturn]] void throw_read_error(const beast::error_code& ec, bool got_bytes) {
  if (ec == http::error::body_limit) {
    throw HttpTransportError(HttpFailure::ResponseTooLarge, "Antwort ueberschreitet die Groessengrenze");
  }
  if (ec == beast::error::timeout) throw HttpTransportError(HttpFailure::ReadTimeout, "Zeitlimit beim Lesen");
  if (!got_bytes && (ec == http::error::end_of_stream || ec == asio::error::eof)) {
    throw HttpTransportError(HttpFailure::RemoteProtocolError, "Server disconnected without sending a response.");
  }
  if (is_protocol_error(ec)) throw HttpTransportError(HttpFailure::RemoteProtocolError, ec.message());
  throw HttpTransportError(HttpFailure::ReadError, ec.message());
}

}  // namespace

// One connection, owned by either the pool or a single request. After connect() exactly one of
// `tcp` and `tls` is set.
struct Connection {
  std::string key;
  asio::any_io_executor executor;
  // Value of Impl::generation when connecting began. give_back compares the two to recognise
  // connections that predate a close().
  std::uint64_t generation = 0;
  std::unique_ptr<beast::tcp_stream> tcp;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  // Deadlines and socket calls belong to the TCP layer, which for https lies beneath the TLS
  // stream.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }
};

// State shared by the client and its running requests. `mutex` guards the pool, the generation
// counter and the creation of the TLS context.
struct HttpClient::Impl {
  mutable std::mutex mutex;
  std::multimap<std::string, std::unique_ptr<Connection>> idle;
  std::uint64_t generation = 0;
  std::unique_ptr<asio::ssl::context> ssl_ctx;

  // Removes the connection from the pool under the lock, so two requests can never hold the same
  // one. The executor has to match because the stream's operations are bound to the one it was
  // made with. Returns null when nothing fits.
  std::unique_ptr<Connection> take_idle(const std::string& key, const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    auto [first, last] = idle.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second->executor == ex) {
        auto conn = std::move(it->second);
        idle.erase(it);
        return conn;
      }
    }
    return nullptr;
  }

  // Takes ownership in any case: a connection that is not pooled is destroyed on return, which
  // closes its socket. Example: one begun in generation 0 is dropped once close() has raised the
  // counter to 1, and so is a ninth idle connection for a key.
  void give_back(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    if (conn->generation != generation || idle.count(conn->key) >= kMaxIdlePerHost) return;
    // Leftover bytes would otherwise be read as the start of the next answer.
    conn->buffer.clear();
    // Copied out first because the same call moves `conn` away.
    auto key = conn->key;
    idle.emplace(std::move(key), std::move(conn));
  }

  // Built on the first https request and then kept, so the returned reference remains valid after
  // the lock is released, as long as Impl lives.
  asio::ssl::context& tls_context() {
    std::lock_guard lock(mutex);
    if (!ssl_ctx) {
      ssl_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      ssl_ctx->set_default_verify_paths();
      ssl_ctx->set_verify_mode(asio::ssl::verify_peer);
    }
    return *ssl_ctx;
  }

  // Resolves the name, connects and, for https, does the handshake. The connect limit is armed
  // separately for the TCP connect and the handshake: with 5000 ms the two together may take up to
  // 10 s.
  asio::awaitable<std::unique_ptr<Connection>> connect(const Target& t, const HttpTimeouts& timeouts) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Connection>();
    conn->key = t.key;
    conn->executor = ex;
    {
      // Recorded before the first network step, so a close() during connecting also keeps this
      // connection out of the pool. The inner scope releases the mutex before the coroutine
      // suspends.
      std::lock_guard lock(mutex);
      conn->generation = generation;
    }
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    pass_on_cancellation(rec);
    if (rec) throw HttpTransportError(HttpFailure::ConnectError, rec.message());

    conn->tcp = std::make_unique<beast::tcp_stream>(ex);
    conn->tcp->expires_after(timeouts.connect);
    auto [cec, ep] = co_await conn->tcp->async_connect(results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    pass_on_cancellation(cec);
    if (cec == beast::error::timeout) throw HttpTransportError(HttpFailure::ConnectTimeout, "Zeitlimit beim Verbinden");
    if (cec) throw HttpTransportError(HttpFailure::ConnectError, cec.message());
    // Sends small requests at once instead of letting the kernel hold them back to merge them.
    conn->tcp->socket().set_option(tcp::no_delay(true));

    if (t.tls) {
      auto& ctx = tls_context();
      // The TLS stream takes over the connected socket. The emptied `tcp` is then reset, so only
      // one of the two pointers is set.
      conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*conn->tcp), ctx);
      conn->tcp.reset();
      // Must precede the handshake: the server uses this name to choose the certificate it
      // presents.
      if (!SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str())) {
        throw HttpTransportError(HttpFailure::ConnectError, "SNI konnte nicht gesetzt werden");
      }
      // verify_peer alone checks the certificate chain; this callback also demands that the
      // certificate was issued for the requested host.
      conn->tls->set_verify_callback(asio::ssl::host_name_verification(t.host));
      beast::get_lowest_layer(*conn->tls).expires_after(timeouts.connect);
      auto [hec] =
          co_await conn->tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      pass_on_cancellation(hec);
      if (hec == beast::error::timeout)
        throw HttpTransportError(HttpFailure::ConnectTimeout, "Zeitlimit beim TLS-Handshake");
      if (hec) throw HttpTransportError(HttpFailure::ConnectError, hec.message());
    }
    co_return conn;
  }
};

namespace {

http::request<http::string_body> build_request(const HttpRequest& req, const Target& t) {
  http::request<http::string_body> r;
  r.method_string(req.method);
  r.target(t.target);
  r.version(11);
  r.set(http::field::host, t.host_header);
  r.set(http::field::user_agent, "ordvena");
  r.set(http::field::accept, "*/*");
  for (const auto& [k, v] : req.headers) r.set(k, v);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    if (!req.content_type.empty()) r.set(http::field::content_type, req.content_type);
    r.body() = req.body;
  }
  r.keep_alive(true);
  r.prepare_payload();
  return r;
}

// Outcome of one exchange on one connection.
struct Exchange {
  HttpResponse response;
  // Stays false on every early return, so a connection with unread data is not pooled.
  bool reusable = false;
  // The connection failed before a single byte of the answer arrived (a stale pooled connection).
  bool stale = false;
  // Transport failures travel as a value so that run_request can weigh them against `stale`. A
  // cancellation is thrown instead.
  std::optional<HttpTransportError> error;
};

// Writes the request, reads the header, then the body, on a plain or TLS stream alike. A null
// `on_line` collects the body whole. Each wait sets its own deadline on the TCP layer.
template <class Stream>
asio::awaitable<Exchange> exchange_on(Stream& stream, Connection& conn, const http::request<http::string_body>& req,
                                      const HttpTimeouts& timeouts, const HttpClient::LineHandler* on_line,
                                      std::uint64_t body_limit) {
  Exchange out;
  auto& lowest = conn.lowest();
  lowest.expires_after(timeouts.write);
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  pass_on_cancellation(wec);
  if (wec) {
    if (wec == beast::error::timeout) {
      out.error.emplace(HttpFailure::WriteTimeout, "Zeitlimit beim Senden");
    } else {
      out.stale = true;
      out.error.emplace(HttpFailure::WriteError, wec.message());
    }
    co_return out;
  }

  http::response_parser<http::string_body> parser;
  const std::uint64_t limit = body_limit > 0 ? body_limit : kBodyLimit;
  parser.body_limit(on_line ? boost::optional<std::uint64_t>() : boost::optional<std::uint64_t>(limit));
  bool got_bytes = false;
  while (!parser.is_header_done()) {
    // Armed anew for each read: with 30 s, a header arriving in pieces 20 s apart does not time
    // out.
    lowest.expires_after(timeouts.read);
    auto [rec, n] = co_await http::async_read_some(stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (n > 0) got_bytes = true;
    pass_on_cancellation(rec);
    if (rec) {
      // throw_read_error serves as the classifier here; its exception is caught at once and
      // stored.
      try {
        throw_read_error(rec, got_bytes);
      } catch (const HttpTransportError& e) {
        // After a first byte or a time-out the server may already be working on the request, so
        // neither counts as stale and the request is not sent again.
        out.stale = !got_bytes && rec != beast::error::timeout;
        out.error.emplace(e);
      }
      co_return out;
    }
  }

  out.response.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Other statuses are collected even when a line handler is given, so the caller finds the error
  // text in `body`.
  const bool streaming = on_line != nullptr && out.response.ok();
  bool stopped = false;

  // The body string only ever holds data not yet handed out: complete lines are delivered and erased.
  auto deliver_lines = [&](bool final) {
    auto& body = parser.get().body();
    // Offset of the first byte not yet delivered. With "a\r\nb" in the body, "a" is emitted,
    // `start` becomes 3 and "b" waits for the next read.
    std::size_t start = 0;
    auto emit = [&](std::size_t end) {
      // The view points into the body string, which is erased afterwards, so a handler must copy
      // whatever it wants to keep.
      std::string_view line(body.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!(*on_line)(line)) stopped = true;
    };
    while (!stopped) {
      const auto nl = body.find('\n', start);
      if (nl == std::string::npos) break;
      emit(nl);
      start = nl + 1;
    }
    // Only a non-empty remainder counts as a last line: "a\n" yields one line, not an extra empty
    // one.
    if (final && !stopped && start < body.size()) {
      emit(body.size());
      start = body.size();
    }
    body.erase(0, start);
  };

  while (!parser.is_done()) {
    if (streaming) {
      // Hands out what the previous read brought before waiting again, so complete lines are not
      // held back by a slow server.
      deliver_lines(false);
      if (stopped) co_return out;  // not reusable: the rest of the body is still on the wire
    }
    lowest.expires_after(timeouts.read);
    auto [rec, n] = co_await http::async_read_some(stream, conn.buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    pass_on_cancellation(rec);
    if (rec) {
      try {
        // The header has arrived, hence `true`. `stale` stays false, so a broken stream is not
        // repeated and no line is delivered twice.
        throw_read_error(rec, true);
      } catch (const HttpTransportError& e) {
        out.error.emplace(e);
      }
      co_return out;
    }
  }
  if (streaming) {
    deliver_lines(true);
    if (stopped) co_return out;
  } else {
    out.response.body = std::move(parser.get().body());
  }
  // Reached only with the body read to its end. An answer with "Connection: close" still leaves it
  // false.
  out.reusable = parser.get().keep_alive();
  co_return out;
}

}  // namespace

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}
HttpClient::~HttpClient() = default;

namespace {

// Takes its arguments by value because the coroutine may outlive the expression that spawned it.
// `on_line` is a plain pointer into the frame of stream_lines, which waits for the result.
asio::awaitable<HttpResponse> run_request(std::shared_ptr<HttpClient::Impl> impl, HttpRequest req,
                                          HttpTimeouts timeouts, const HttpClient::LineHandler* on_line) {
  const Target t = parse_target(req.url);
  const auto wire = build_request(req, t);
  auto ex = co_await asio::this_coro::executor;

  // At most two rounds. Round 0 may use a pooled connection and is repeated only if that one was
  // stale; round 1 always connects anew, since other idle connections may be just as dead. A
  // failure on a fresh connection is thrown at once.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Connection> conn = round == 0 ? impl->take_idle(t.key, ex) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) conn = co_await impl->connect(t, timeouts);

    // Plain statements around co_await: GCC 12 mishandles temporaries of co_await inside ?:.
    Exchange ex_result;
    if (conn->tls) {
      ex_result = co_await exchange_on(*conn->tls, *conn, wire, timeouts, on_line, req.max_body_bytes);
    } else {
      ex_result = co_await exchange_on(*conn->tcp, *conn, wire, timeouts, on_line, req.max_body_bytes);
    }
    if (ex_result.error) {
      // A pooled connection the server had already closed: try once more on a fresh one.
      if (reused && ex_result.stale) continue;
      throw *ex_result.error;
    }
    if (ex_result.reusable) impl->give_back(std::move(conn));
    HttpResponse response = std::move(ex_result.response);
    co_return response;
  }
  throw HttpTransportError(HttpFailure::ReadError, "Verbindung verloren");
}

// The exchange raced against a timer over the whole of it. Whichever ends first decides: the
// request's own outcome (answer or failure) as it is, or the timer, which cancels the request (its
// connection is dropped, never pooled) and fails with a ReadTimeout. A cancellation of the caller
// reaches both and is passed on unchanged.
asio::awaitable<HttpResponse> run_with_deadline(std::shared_ptr<HttpClient::Impl> impl, HttpRequest req,
                                                HttpTimeouts timeouts, const HttpClient::LineHandler* on_line) {
  if (timeouts.total.count() <= 0) {
    HttpResponse response = co_await run_request(std::move(impl), std::move(req), timeouts, on_line);
    co_return response;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  // Started before run_request, so connecting and a possible second round count against the same
  // limit.
  deadline.expires_after(timeouts.total);
  // wait_for_one cancels the loser but still waits for it to finish. order[0] is the index of the
  // first to end: 0 for the request, 1 for the timer.
  auto [order, request_error, response, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, run_request(std::move(impl), std::move(req), timeouts, on_line), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The timer ran out by itself. This holds even if the request completed while it was being
  // cancelled; its answer is discarded.
  if (order[0] == 1 && !timer_error) {
    throw HttpTransportError(HttpFailure::ReadTimeout, "Gesamtzeitlimit ueberschritten");
  }
  if (request_error) std::rethrow_exception(request_error);
  if (order[0] == 1) throw boost::system::system_error(timer_error);  // the caller was cancelled
  co_return std::move(response);
}

}  // namespace

asio::awaitable<HttpResponse> HttpClient::request(HttpRequest req, HttpTimeouts timeouts) {
  auto impl = impl_;  // keeps the pool alive while this request runs
  HttpResponse response = co_await run_with_deadline(impl, std::move(req), timeouts, nullptr);
  co_return response;
}

asio::awaitable<HttpResponse> HttpClient::get(std::string url, HttpTimeouts timeouts) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  HttpResponse response = co_await request(std::move(req), timeouts);
  co_return response;
}

// The awaitable starts running only when awaited, so `body` must live until then.
asio::awaitable<HttpResponse> HttpClient::send_json(std::string method, std::string url, const Json& body,
                                                    HttpTimeouts timeouts) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Compact output. Invalid UTF-8 is replaced by U+FFFD; the default handler would throw.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.content_type = "application/json";
  HttpResponse response = co_await request(std::move(req), timeouts);
  co_return response;
}

// `on_line` is held in this coroutine's frame, so the pointer passed down stays valid until the
// exchange ends.
asio::awaitable<HttpResponse> HttpClient::stream_lines(HttpRequest req, HttpTimeouts timeouts, LineHandler on_line) {
  auto impl = impl_;
  HttpResponse response = co_await run_with_deadline(impl, std::move(req), timeouts, &on_line);
  co_return response;
}

// Raising the generation and emptying the pool happen under one lock, so no connection of the old
// generation can slip back in between. The sockets are closed after the lock is released. Errors
// from shutdown are ignored, as the peer may already be gone.
void HttpClient::close() {
  std::multimap<std::string, std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;
    dropped.swap(impl_->idle);
  }
  for (auto& [key, conn] : dropped) {
    beast::error_code ec;
    conn->lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->lowest().close();
  }
}

// Counts across all hosts and executors; connections in use are not included.
std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

}  // namespace ordvena
