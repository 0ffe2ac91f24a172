/*
 * Runs the HTTP server as coroutines on the app's event loop. accept_loop() starts one coroutine
 * per connection, which optionally performs the TLS handshake and then lets serve() answer
 * requests in turn until the connection cannot be reused. For each request serve() parses the
 * header, finds the route, asks the guards, bounds the body, applies the rate limit, runs the
 * handler and passes the result to write(). Call enable_tls() if wanted, then listen(), then
 * start(); stop() closes the acceptor and the open connections.
 */
#include "http/server.hpp"

#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <charconv>
#include <list>

#include "config/settings.hpp"
#include "core/strings.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "http/app.hpp"
#include "http/client_gone.hpp"
#include "http/errors.hpp"
#include "http/router.hpp"

namespace ordvena::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Makes an operation return its error code as the first tuple element instead of throwing, so that
// expected disconnects are handled in place.
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

namespace {

// Covers the wait for the next request together with the arrival of its whole header.
constexpr auto kIdleTimeout = std::chrono::seconds(75);
// Armed anew before each body read, so a long upload may take longer in total as long as data
// keeps coming. For an answer it is set once and spans the whole write.
constexpr auto kIoTimeout = std::chrono::seconds(120);
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
constexpr std::size_t kReadChunk = 1 << 20;  // 1 MiB pieces, also for streamed uploads

}  // namespace

// Returns a copy of the route's limit and message, used both for the declared length and for the
// bytes counted while reading.
BodyLimit body_limit_for(const Route* route) {
  if (route) return {route->max_body_bytes, route->body_limit_detail};
  return {DEFAULT_MAX_BODY_BYTES, BODY_TOO_LARGE_DETAIL};
}

struct Server::Impl {
  Server& owner;
  App& app;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> ssl;
  bool stopped = false;
  // Closers of the open connections; everything here is touched on the loop only.
  std::list<std::function<void()>> connections;

  // The acceptor is bound to the app's io context here but opened later, in listen().
  Impl(Server& o, App& a) : owner(o), app(a), acceptor(a.ioc()) {}

  awaitable<void> accept_loop();
  template <class Stream>
  awaitable<void> serve(Stream& stream, beast::tcp_stream& tcp, std::string peer);
  template <class Stream>
  awaitable<bool> write(Stream& stream, beast::tcp_stream& tcp, const Request& req, Response res, bool keep_alive,
                        unsigned version);
};

namespace {

// Streams the request body of a streaming route to the handler, counting against the limit.
template <class Stream>
class ParserBodyReader final : public BodyReader {
public:
  // Apart from the limit, the reader holds references to locals of the connection and of one loop
  // round in serve(), so it must not be kept beyond the request.
  ParserBodyReader(Stream& stream, beast::tcp_stream& tcp, beast::flat_buffer& buffer,
                   bhttp::request_parser<bhttp::buffer_body>& parser, BodyLimit limit)
      : stream_(stream), tcp_(tcp), buffer_(buffer), parser_(parser), limit_(std::move(limit)) {}

  awaitable<std::size_t> read(char* dst, std::size_t capacity) override {
    // The loop goes round again when a read yields no body bytes, for example when just chunk
    // framing was parsed; returning 0 then would look like the end of the body.
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = dst;
      body.size = capacity;
      tcp_.expires_after(kIoTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, as_tuple_awaitable);
      (void)n;
      // need_buffer reports that dst is full, which is the normal outcome of a partial read and
      // not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) throw ApiError(413, limit_.detail);
      if (ec) throw beast::system_error(ec);
      // Beast lowers body.size to the room left over: with a capacity of 65536 and 60000 left,
      // 5536 bytes arrived.
      std::size_t got = capacity - body.size;
      total_ += got;
      // The total is checked before the piece is handed out, so the caller never receives bytes
      // beyond the limit. A body of exactly limit_.bytes passes.
      if (total_ > limit_.bytes) throw ApiError(413, limit_.detail);
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  // Tells serve() whether the body was consumed to its end, without which the connection cannot
  // carry another request.
  [[nodiscard]] bool finished() const { return parser_.is_done(); }

private:
  Stream& stream_;
  beast::tcp_stream& tcp_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  BodyLimit limit_;
  std::uint64_t total_ = 0;
};

}  // namespace

template <class Stream>
awaitable<bool> Server::Impl::write(Stream& stream, beast::tcp_stream& tcp, const Request& req, Response res,
                                    bool keep_alive, unsigned version) {
  // Runs before any header is copied into the Beast message, so changes the filter makes to res
  // reach the client.
  if (owner.response_filter) owner.response_filter(req, res);
  tcp.expires_after(kIoTimeout);
  if (res.file) {
    struct RemoveAfterSend {
      std::optional<FileBody> file;
      ~RemoveAfterSend() {
        if (!file || !file->remove_after_send) return;
        std::error_code rec;
        std::filesystem::remove(file->path, rec);
      }
    } cleanup{res.file};
    bhttp::response<bhttp::file_body> out;
    beast::error_code ec;
    out.body().open(res.file->path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      logging::get("ordvena")->error("Datei fuer Antwort nicht lesbar: {}: {}", res.file->path, ec.message());
      // Replacing res drops the headers meant for the file, so the filter has to run again on the
      // new answer. Control then falls through to the string response below.
      res = detail_response(500, INTERNAL_SERVER_ERROR_DETAIL);
      if (owner.response_filter) owner.response_filter(req, res);
    } else {
      out.version(version);
      out.result(static_cast<bhttp::status>(res.status));
      // insert keeps repeated fields of the same name, where set would leave just the last one.
      for (const auto& [k, v] : res.headers.items) out.insert(k, v);
      out.keep_alive(keep_alive);
      // Sets the length or transfer headers from the opened body, so it has to follow the body and
      // the version.
      out.prepare_payload();
      auto [wec, n] = co_await bhttp::async_write(stream, out, as_tuple_awaitable);
      (void)n;
      // True tells serve() to wait for another request; a failed write ends the connection even if
      // keep-alive was asked for.
      co_return !wec && keep_alive;
    }
  }
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<bhttp::status>(res.status));
  for (const auto& [k, v] : res.headers.items) out.insert(k, v);
  out.keep_alive(keep_alive);
  if (req.method != "HEAD") out.body() = std::move(res.body);
  out.prepare_payload();
  auto [wec, n] = co_await bhttp::async_write(stream, out, as_tuple_awaitable);
  (void)n;
  co_return !wec && keep_alive;
}

template <class Stream>
awaitable<void> Server::Impl::serve(Stream& stream, beast::tcp_stream& tcp, std::string peer) {
  // Lives across requests, because a read may already have fetched the beginning of the next one.
  // The parser, in contrast, is made new in each round.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // counted by us, per route
    tcp.expires_after(kIdleTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    (void)n;
    if (ec) co_return;  // closed, timed out or garbage: nothing to answer

    // msg refers into the parser, so the fields are copied into owning strings before the body is
    // read.
    auto& msg = parser.get();
    Request req;
    req.app = &app;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.peer_ip = peer;
    auto qpos = req.target.find('?');
    req.path = req.target.substr(0, qpos);
    if (qpos != std::string::npos) req.query_string = req.target.substr(qpos + 1);
    req.query_params = parse_query(req.query_string);
    for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();

    // path_params stay empty until the body has been dealt with, so the guards see the route but
    // not its parameters.
    auto match = app.router().match(req.method == "HEAD" ? "GET" : req.method, req.path);
    std::optional<Response> early;
    try {
      // Both guards run before any body byte is requested. The host guard comes first, and the PIN
      // guard is skipped if that already answered; it may receive a null route. An exception from
      // either becomes an error answer.
      if (owner.host_guard) early = owner.host_guard(req);
      if (!early && owner.pin_guard) early = owner.pin_guard(req, match.route);
    } catch (...) {
      early = error_response(std::current_exception(), req);
    }
    if (early) {
      // The body was not read: the connection cannot be reused.
      co_await write(stream, tcp, req, std::move(*early), false, version);
      co_return;
    }

    auto limit = body_limit_for(match.route);
    if (auto cl = req.headers.get("content-length")) {
      std::uint64_t declared = 0;
      auto [p, cec] = std::from_chars(cl->data(), cl->data() + cl->size(), declared);
      // Refuses an oversized body by its declared length before reading it. A missing or
      // unparsable length is no reason to refuse here; the reader's own count then applies.
      if (cec == std::errc() && p == cl->data() + cl->size() && declared > limit.bytes) {
        auto res = detail_response(413, limit.detail);
        res.headers.set("connection", "close");
        co_await write(stream, tcp, req, std::move(res), false, version);
        co_return;
      }
    }

    if (!parser.is_done()) {
      // Beast reads only as much as the buffer has room for: without room, a large body arrives in
      // 512-byte reads.
      buffer.reserve(kBodyReadBuffer);
      // A client that waits for the interim answer gets it now that the body is wanted.
      auto expect = req.headers.get("expect");
      // Beast writes HTTP/1.1 as 11; interim answers do not exist in HTTP/1.0.
      if (expect && str::to_lower_ascii(str::trim(*expect)) == "100-continue" && version >= 11) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
        tcp.expires_after(kIoTimeout);
        auto [cec, cn] = co_await bhttp::async_write(stream, cont, as_tuple_awaitable);
        (void)cn;
        if (cec) co_return;
      }
    }

    ParserBodyReader<Stream> reader(stream, tcp, buffer, parser, limit);
    Response res;
    bool reusable = keep_alive;
    try {
      // This includes requests without a route: their body is read up to the default limit before
      // the 404 or 405, so the connection can stay usable.
      if (!(match.route && match.route->streaming_body)) {
        // Every other body is read completely (and bounded) before anything looks at it.
        std::string body;
        std::string chunk(64 * 1024, '\0');
        for (;;) {
          auto got = co_await reader.read(chunk.data(), chunk.size());
          if (got == 0) break;
          body.append(chunk.data(), got);
        }
        req.body = std::move(body);
      } else {
        // Points to a local of this round; the handler may use it until its coroutine has
        // finished.
        req.body_reader = &reader;
      }
      if (!match.route) {
        res = match.path_matched_other_method ? detail_response(405, "Method Not Allowed")
                                              : detail_response(404, "Not Found");
      } else {
        req.path_params = std::move(match.params);
        std::optional<Response> limited;
        // Asked once the parameters are set and a non-streaming body has been read. An answer from
        // the limiter replaces the handler call.
        if (owner.rate_limit && !match.route->rate_limit_exempt) limited = owner.rate_limit(req, *match.route);
        if (limited) {
          res = std::move(*limited);
        } else {
          // The connection's socket stays open while the handler runs; the probe only peeks at it.
          const ClientProbeScope probe(req, [&tcp] { return peer_closed(tcp.socket().native_handle()); });
          res = co_await match.route->handler(req);
        }
      }
    } catch (const beast::system_error&) {
      // No answer is attempted, since the stream itself has failed. This clause must stay ahead of
      // the general one, which would turn the disconnect into an error response.
      co_return;  // the client went away mid-request
    } catch (...) {
      res = error_response(std::current_exception(), req);
      if (res.status == 413) res.headers.set("connection", "close");
    }
    // Unread body bytes would otherwise be parsed as the header of the next request. This happens
    // when a streaming handler stops early or the limit is exceeded.
    if (!reader.finished()) reusable = false;  // unread body left on the wire
    bool again = co_await write(stream, tcp, req, std::move(res), reusable, version);
    if (!again) co_return;
  }
}

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    if (ec) {
      // Closing the acceptor in stop() ends the loop here; other errors concern a single attempt,
      // and accepting goes on.
      if (stopped || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    std::string peer = "unknown";
    boost::system::error_code pec;
    auto ep = socket.remote_endpoint(pec);
    if (!pec) {
      auto addr = ep.address();
      // A dual-stack socket reports IPv4 clients as v4-mapped IPv6 addresses. Unmapping them gives
      // such a client the same peer text as on a plain IPv4 socket.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      peer = addr.to_string();
    }
    auto conn = [this, socket = std::move(socket), peer]() mutable -> awaitable<void> {
      beast::tcp_stream tcp(std::move(socket));
      // The closer refers to the local tcp, so the entry must be erased before this coroutine
      // ends. A list is used because its iterators stay valid while other connections come and go.
      auto it = connections.insert(connections.end(), [&tcp] {
        boost::system::error_code ignored;
        tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp.socket().close(ignored);
      });
      try {
        if (ssl) {
          // The TLS stream wraps tcp by reference, so the timeouts and the closer act on the same
          // socket with or without TLS.
          beast::ssl_stream<beast::tcp_stream&> tls(tcp, *ssl);
          tcp.expires_after(std::chrono::seconds(30));
          auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
          if (!hec) {
            co_await serve(tls, tcp, peer);
            auto [sec] = co_await tls.async_shutdown(as_tuple_awaitable);
            (void)sec;
          }
        } else {
          co_await serve(tcp, tcp, peer);
          // Half-close and drain briefly: closing with unread request bytes would reset the
          // connection and could destroy an answer (such as 413) the client has not read yet.
          boost::system::error_code ignored;
          tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
          std::array<char, 16384> sink;
          // Draining ends when the client closes, when no data arrives for two seconds, or after
          // 64 MiB (64 << 20 = 67108864 bytes), so a client that keeps sending cannot hold the
          // connection open forever.
          for (std::size_t drained = 0; drained < (64u << 20);) {
            tcp.expires_after(std::chrono::seconds(2));
            auto [dec, got] = co_await tcp.async_read_some(asio::buffer(sink), as_tuple_awaitable);
            if (dec) break;
            drained += got;
          }
        }
      } catch (const std::exception& e) {
        logging::get("ordvena")->debug("Verbindung beendet: {}", e.what());
      }
      // Reached after a failed handshake and after a caught exception as well, since the handshake
      // result is tested and not returned on.
      connections.erase(it);
    };
    // The callable itself is handed over, not the result of calling it: co_spawn keeps it alive
    // while the coroutine runs, and with it the captured socket and peer.
    asio::co_spawn(acceptor.get_executor(), std::move(conn), asio::detached);
  }
}

Server::Server(App& app) : impl_(std::make_unique<Impl>(*this, app)) {}
// Defined here because destroying the Impl needs its complete type.
Server::~Server() = default;

// The context is fully set up before it is stored, so a missing or bad file throws and leaves the
// previous state. Connections check ssl when they begin, so call this before start(). The options
// leave TLS 1.2 and newer.
void Server::enable_tls(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(cert_file);
  ctx->use_private_key_file(key_file, asio::ssl::context::pem);
  impl_->ssl = std::move(ctx);
}

// host must be a numeric address, since make_address() throws on a name; the other steps throw on
// failure too. With port 0 the system picks a free port, which is why the bound port is returned.
unsigned short Server::listen(const std::string& host, unsigned short port) {
  auto addr = asio::ip::make_address(host);
  tcp::endpoint ep(addr, port);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  return acc.local_endpoint().port();
}

// Returns at once; connections are accepted when the app's loop runs. The Server must outlive the
// spawned coroutines, as they use impl_ throughout.
void Server::start() { asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached); }

// Has to run on the loop, because it touches the connection list without a lock. stopped is set
// before the close so that accept_loop() ends whatever error it sees.
void Server::stop() {
  impl_->stopped = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Closing a socket makes its pending operations finish with an error; the connection
  // coroutine then removes itself from the list, so iterate over a copy.
  auto closers = impl_->connections;
  for (auto& close : closers) close();
}

}  // namespace ordvena::http
