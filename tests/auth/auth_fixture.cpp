/*
 * Runs the complete HTTP stack inside the test process and talks to it over a loopback socket. The
 * constructor fills in settings, migrates a database, wires the runtime, guards, PIN state and
 * routes together, and then runs the io_context on one background thread. A request blocks the
 * calling test thread on a connection with its own io_context, while the server's loop answers on
 * the other thread. Work that belongs to the loop, such as starting and stopping the server, goes
 * through on_loop, which needs that loop to be running. The log capture does not depend on the
 * server: it attaches a sink and counts matching lines.
 */
#include "auth_fixture.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "auth/guards.hpp"
#include "auth/pin_auth.hpp"
#include "auth/routes.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "db/migrations.hpp"
#include "http/app.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// customize runs after the defaults are filled in and before the migration and all the objects
// below, so what a test changes reaches each of them.
GuardedServer::GuardedServer(const std::function<void(config::Settings&)>& customize)
    : clock_(std::make_shared<ManualClock>()), ioc_(std::make_unique<asio::io_context>(1)) {
  settings_.ARCHIVE_DIR = (dir_.path() / "data" / "archive").string();
  settings_.DATABASE_URL = "sqlite:///" + (dir_.path() / "data" / "ordvena.db").string();
  settings_.LOG_LEVEL = "WARNING";
  if (customize) customize(settings_);
  db::run_migrations(settings_.sqlite_db_path());

  pool_ = std::make_unique<asio::thread_pool>(1);
  db_ = std::make_unique<db::Database>(settings_.sqlite_db_path());
  runtime_ = std::make_unique<Runtime>(*ioc_, *pool_, *db_, *clock_, settings_);
  guards_ = std::make_unique<auth::GuardState>(*clock_);
  pin_ = std::make_unique<auth::PinAuth>(*clock_);
  app_ = std::make_unique<http::App>(*ioc_, settings_);
  auto& router = app_->router();
  auth::register_auth_routes(router, *runtime_, *pin_, *guards_);
  using Result = asio::awaitable<http::Response>;
  // Stand-ins for the health endpoint (exempt from the rate limit) and an ordinary API route.
  auto& health = router.get("/api/health", [](http::Request&) -> Result { co_return http::Response::json({{"status", "ok"}}); });
  auth::exempt(health);
  // The PIN check and the rate limit are lifted separately; with both off, this route answers 200
  // without a session and after the limit is used up.
  health.pin_exempt = true;
  router.get("/api/ping", [](http::Request&) -> Result { co_return http::Response::json({{"pong", true}}); });
  router.post("/api/ping", [](http::Request&) -> Result { co_return http::Response::json({{"pong", true}}); });
  router.get("/api/framed", [](http::Request&) -> Result {
    auto res = http::Response::json({{"framed", true}});
    // Differs from the SAMEORIGIN that the guards set, so a test can tell a replaced header from
    // an untouched one.
    res.headers.set("X-Frame-Options", "DENY");
    co_return res;
  });
  auto& page = router.get("/index.html", [](http::Request&) -> Result {
    co_return http::Response::text("<html></html>", "text/html");
  });
  page.pin_exempt = true;  // as the web interface's routes are

  server_ = std::make_unique<http::Server>(*app_);
  // Comes before listen and start, so no request can get in ahead of the guards.
  auth::install_request_guards(*server_, settings_, *guards_, *pin_);
  // Port 0 lets the operating system pick a free port, so two servers can live in one test;
  // request() connects to the number returned here.
  port_ = server_->listen("127.0.0.1", 0);
  thread_ = std::thread([this] {
    // Without the work guard, run() would return as soon as nothing is queued, and a later on_loop
    // would wait forever.
    auto guard = asio::make_work_guard(*ioc_);
    ioc_->run();
  });
  on_loop([this] { server_->start(); });
}

// The order matters: stop() has to run on the loop while the loop still turns, because on_loop
// waits for it. Only then may the io_context stop. Joining the thread before the members are
// destroyed is required, since destroying a joinable std::thread ends the process.
GuardedServer::~GuardedServer() {
  on_loop([this] { server_->stop(); });
  ioc_->stop();
  thread_.join();
  pool_->join();
}

std::string GuardedServer::db_path() const { return settings_.sqlite_db_path(); }

// The captures by reference hold because the caller blocks until fn has finished. An exception
// from fn travels through the promise and is rethrown in the caller. Calling this from the loop
// thread itself would deadlock, as the only thread that could run fn would be waiting for it.
void GuardedServer::on_loop(const std::function<void()>& fn) {
  std::promise<void> done;
  asio::post(*ioc_, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

Reply GuardedServer::request(const std::string& method, const std::string& target, const std::string& body,
                             const HeaderList& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1:8080");
  for (const auto& [k, v] : headers) {
    // An empty host value removes the field, which is how a test sends a request with no Host
    // header at all.
    if (v.empty() && beast::iequals(k, "host")) {
      req.erase(bhttp::field::host);
    } else {
      req.set(k, v);
    }
  }
  // Preparing the payload for an empty POST or PUT too makes it carry Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  beast::error_code wec;
  bhttp::write(stream, req, wec);  // the server may answer early and stop reading
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // Has no error code argument, so a connection that closes without an answer throws and fails the
  // test.
  bhttp::read(stream, buffer, parser);
  Reply out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    // Reply::header looks names up exactly, so they are stored in lower case. The cast to unsigned
    // char is needed because std::tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(name, std::string(field.value()));
  }
  out.body = parser.get().body();
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return out;
}

Reply GuardedServer::login(const std::string& pin, const HeaderList& headers) {
  HeaderList all{{"content-type", "application/json"}};
  // Appended after the default, so a content-type from the caller wins: request() sets fields in
  // order and the last value stays.
  all.insert(all.end(), headers.begin(), headers.end());
  return request("POST", "/api/auth/login", Json{{"pin", pin}}.dump(), all);
}

std::string cookie_token(const Reply& reply) {
  auto value = reply.header("set-cookie");
  const std::string prefix = "ovd_session=";
  if (value.rfind(prefix, 0) != 0) return {};
  // For "ovd_session=abc; Path=/" the prefix has 12 characters and the semicolon is at 15, so 3
  // characters are taken. With no semicolon the length is far too large and substr returns the
  // rest.
  return value.substr(prefix.size(), value.find(';') - prefix.size());
}

struct CapturedLog::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
  std::size_t count(const std::string& text) {
    // base_sink holds this same mutex while it calls sink_it_, so a test can count while the
    // server thread logs. Lines are counted, not occurrences: a text found twice in one line adds
    // 1.
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) {
  logging::configure("INFO");
  logging::add_sink(sink_);
}

CapturedLog::~CapturedLog() { logging::remove_sink(sink_); }

std::size_t CapturedLog::count(const std::string& text) const { return sink_->count(text); }

}  // namespace ordvena::test
