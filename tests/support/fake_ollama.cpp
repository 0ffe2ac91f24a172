/*
 * Runs a small HTTP server on one background thread and answers each request from a script or from
 * built-in defaults. A session coroutine per connection reads a request, passes it to answer(),
 * and then acts on the returned FakeReply: wait, hang, drop, stream or send a plain body. Tests
 * change the script and the model state from their own thread while the server thread reads them,
 * so that state sits behind mutex_. The sockets belong to the server thread, which is why stop()
 * posts the closing of the acceptor there. Recorded requests and model state live outside Server
 * and stay readable after stop().
 */
#include "support/fake_ollama.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <future>

namespace ordvena::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

FakeReply FakeReply::json(const Json& body, int status) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::error(int status, const std::string& message) { return json(Json{{"error", message}}, status); }

// The body goes out exactly as given, which is how a test sends malformed JSON or a plain-text
// error page.
FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// The session tests hang before drop and before the body, so the other fields except delay have no
// effect here.
FakeReply FakeReply::hang_forever() {
  FakeReply r;
  r.hang = true;
  return r;
}

FakeReply FakeReply::drop_connection() {
  FakeReply r;
  r.drop = true;
  return r;
}

// Each element becomes one compact JSON line. An empty vector leaves `lines` empty, and the
// session then sends an ordinary reply with an empty body instead of a chunked one.
FakeReply FakeReply::stream(const std::vector<Json>& lines) {
  FakeReply r;
  r.content_type = "application/x-ndjson";
  for (const auto& l : lines) r.lines.push_back(l.dump());
  return r;
}

// The counts and durations are constants, so a test can compare the figures a client derives from
// them with exact values.
FakeReply FakeReply::chat(const std::string& content, const std::string& model, const std::string& done_reason) {
  return json(Json{{"model", model},
                   {"created_at", "2026-01-01T00:00:00Z"},
                   {"message", {{"role", "assistant"}, {"content", content}}},
                   {"done", true},
                   {"done_reason", done_reason},
                   {"total_duration", 2'500'000'000LL},
                   {"load_duration", 100'000'000LL},
                   {"prompt_eval_count", 42},
                   {"prompt_eval_duration", 1'000'000'000LL},
                   {"eval_count", 17},
                   {"eval_duration", 1'200'000'000LL}});
}

// Keeps the Asio objects out of the header. The acceptor is declared after the io_context it uses,
// so it is destroyed first.
struct FakeOllama::Server {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  FakeOllama* owner = nullptr;

  // Sends the header first and then writes each chunk by hand, so that pauses can fall between
  // lines. A client that disconnects makes a write throw, and session() catches that and ends.
  asio::awaitable<void> write_stream(tcp::socket& socket, const FakeReply& reply, bool keep_alive) {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    res.chunked(true);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(socket, sr, asio::use_awaitable);
    asio::steady_timer timer(socket.get_executor());
    for (const auto& line : reply.lines) {
      if (reply.line_delay.count() > 0) {
        timer.expires_after(reply.line_delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // `data` must outlive the write because asio::buffer only refers to it. Normally {"a":1} is
      // sent with a line break added; with verbatim_chunks a test can split one JSON line over
      // several chunks.
      std::string data = reply.verbatim_chunks ? line : line + "\n";
      co_await asio::async_write(socket, http::make_chunk(asio::buffer(data)), asio::use_awaitable);
    }
    // The terminating chunk is held back, so the client sees a stream that is still open but
    // silent. stop() ends the wait early by stopping the context.
    if (reply.hang_after_lines) {
      timer.expires_after(std::chrono::hours(24));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await asio::async_write(socket, http::make_chunk_last(), asio::use_awaitable);
  }

  // Serves one connection until the client closes it, a write fails or the reply asks for an end.
  // The order of checks matters: delay comes first, then hang, then drop, and only then is
  // anything written.
  asio::awaitable<void> session(tcp::socket socket) {
    // Lives outside the loop because a read may already have taken in bytes of the next request on
    // the same connection.
    beast::flat_buffer buffer;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
      http::request<http::string_body> req;
      // as_tuple turns a failure into a value, so a client that closes a kept-alive connection
      // simply ends the session.
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;

      FakeRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // "/api/tags?x=1" gives "/api/tags". Without a question mark find returns npos and substr
      // keeps the whole target.
      rec.path = rec.target.substr(0, rec.target.find('?'));
      rec.body = req.body();
      // The `false` turns off parse exceptions; an empty or malformed body yields a discarded
      // value, stored as null below.
      rec.json = Json::parse(rec.body, nullptr, false);
      if (rec.json.is_discarded()) rec.json = nullptr;

      // Runs on the only server thread, so a handler that blocks here holds up every other
      // connection too.
      FakeReply reply = owner->answer(rec);
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)tec;
      }
      if (reply.hang) {
        timer.expires_after(std::chrono::hours(24));
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)tec;
        co_return;
      }
      if (reply.drop) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      const bool keep_alive = req.keep_alive();
      try {
        // Non-empty `lines` take precedence over `body`, which is then ignored.
        if (!reply.lines.empty()) {
          co_await write_stream(socket, reply, keep_alive);
        } else {
          http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
          res.set(http::field::content_type, reply.content_type);
          res.body() = reply.body;
          res.keep_alive(keep_alive);
          // Sets Content-Length from the body, which lets the client find the end of the answer on
          // a kept-alive connection.
          res.prepare_payload();
          co_await http::async_write(socket, res, asio::use_awaitable);
        }
      } catch (const std::exception&) {
        co_return;
      }
      if (!keep_alive) co_return;
      // Reached only after the client was told the connection stays open, so its next use of that
      // connection meets a closed socket.
      if (reply.close_after) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  // Accepts until an error occurs; closing the acceptor in stop() is what normally ends the loop.
  asio::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

// Binding to port 0 lets the system choose a free port, which is read back afterwards. The socket
// is listening before the thread starts, so a client may connect as soon as the constructor
// returns.
FakeOllama::FakeOllama() : server_(std::make_unique<Server>()) {
  server_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  server_->acceptor.open(ep.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(ep);
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  // Must be spawned before run() starts, since a context without work returns at once and the
  // thread would end.
  asio::co_spawn(server_->ioc, server_->listen(), asio::detached);
  thread_ = std::thread([s = server_.get()] { s->ioc.run(); });
}

FakeOllama::~FakeOllama() { stop(); }

// Does nothing when called again, as server_ is then null. It must not be called from a handler:
// it waits for work that only the server thread can do, and that thread would be waiting here.
void FakeOllama::stop() {
  if (!server_) return;
  std::promise<void> closed;
  asio::post(server_->ioc, [this, &closed] {
    beast::error_code ignored;
    server_->acceptor.close(ignored);
    closed.set_value();
  });
  // The posted lambda refers to `closed` on this stack frame, so the wait also keeps that
  // reference valid.
  closed.get_future().wait();
  // Makes run() return without waiting for hanging sessions. The join has to come before the
  // reset, because the thread uses the context until then.
  server_->ioc.stop();
  if (thread_.joinable()) thread_.join();
  // Destroying the context destroys the suspended sessions and with them their sockets, so clients
  // holding a kept-alive connection see it closed.
  server_.reset();
}

std::string FakeOllama::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// `path` must be given without a query, since answer() looks replies up by FakeRequest::path.
void FakeOllama::enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

// Replaces an earlier handler for the path. An empty function brings back the default answer.
void FakeOllama::set_handler(const std::string& path, std::function<FakeReply(const FakeRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

// Model state and recorded requests are kept.
void FakeOllama::clear_script() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  handlers_.clear();
}

void FakeOllama::set_models(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  models_ = std::move(names);
}

void FakeOllama::add_model(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (std::find(models_.begin(), models_.end(), name) == models_.end()) models_.push_back(name);
}

std::vector<std::string> FakeOllama::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

void FakeOllama::set_version(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

// Independent of the installed models: a name added with add_model() alone is listed by /api/tags
// but still gets 404 from /api/show.
void FakeOllama::set_capabilities(const std::string& model, std::vector<std::string> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_[model] = std::move(capabilities);
}

void FakeOllama::set_chat_content(std::string content) {
  std::lock_guard lock(mutex_);
  chat_content_ = std::move(content);
}

void FakeOllama::set_embedding_dimension(int dimension) {
  std::lock_guard lock(mutex_);
  embedding_dimension_ = dimension;
}

void FakeOllama::set_pull_fails(bool fails) {
  std::lock_guard lock(mutex_);
  pull_fails_ = fails;
}

// Returns a copy, so the caller can walk it while the server records further requests.
std::vector<FakeRequest> FakeOllama::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeOllama::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeOllama::count(const std::string& path) const { return requests(path).size(); }

void FakeOllama::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Records the request before choosing a reply, so even one that hangs or is dropped shows up in
// requests(). Each queued reply is used once; a handler stays in place.
FakeReply FakeOllama::answer(const FakeRequest& req) {
  std::function<FakeReply(const FakeRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    auto q = queued_.find(req.path);
    if (q != queued_.end() && !q->second.empty()) {
      FakeReply r = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return r;
    }
    auto h = handlers_.find(req.path);
    if (h != handlers_.end()) handler = h->second;
  }
  // Called after the lock is released: a handler may use setters such as add_model(), and
  // default_answer() takes the same non-recursive mutex itself.
  if (handler) return handler(req);
  return default_answer(req);
}

namespace {

// Accepts either key, "model" first. A value that is not a string is passed over, so {"model": 5,
// "name": "x"} gives "x".
std::string model_of(const Json& j) {
  if (!j.is_object()) return {};
  for (const char* key : {"model", "name"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// A deterministic vector per text, so that equal texts embed equally.
std::vector<double> fake_vector(const std::string& text, int dimension) {
  // At least one element, even for a zero or negative dimension.
  std::vector<double> v(static_cast<std::size_t>(std::max(dimension, 1)));
  // The text's bytes are folded into one 64-bit value, which a multiply-and-add step then
  // stretches to as many numbers as needed. Overflow is intended: unsigned arithmetic wraps the
  // same way everywhere.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  for (auto& x : v) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them to the range from
    // -0.5 up to but not including 0.5.
    x = static_cast<double>(h >> 11) / static_cast<double>(1ull << 53) - 0.5;
  }
  return v;
}

}  // namespace

// Holds the lock throughout, so one answer reflects one consistent state; nothing called from here
// may lock mutex_ again.
FakeReply FakeOllama::default_answer(const FakeRequest& req) {
  std::lock_guard lock(mutex_);
  const std::string model = model_of(req.json);
  if (req.path == "/api/tags" && req.method == "GET") {
    Json list = Json::array();
    for (const auto& m : models_) list.push_back({{"name", m}, {"model", m}, {"size", 1000}});
    return FakeReply::json(Json{{"models", list}});
  }
  if (req.path == "/api/version" && req.method == "GET") {
    if (version_.empty()) return FakeReply::raw(404, "404 page not found");
    return FakeReply::json(Json{{"version", version_}});
  }
  // Both GET routes are handled above, so a GET of /api/chat ends here with 405, while a POST to
  // /api/tags falls through to the final 404.
  if (req.method != "POST") return FakeReply::raw(405, "405 method not allowed");
  if (req.path == "/api/show") {
    auto it = capabilities_.find(model);
    if (it == capabilities_.end()) return FakeReply::error(404, "model '" + model + "' not found");
    return FakeReply::json(Json{{"modelfile", ""}, {"capabilities", it->second}});
  }
  if (req.path == "/api/chat") {
    if (!req.json.is_object()) return FakeReply::error(400, "invalid request");
    return FakeReply::chat(chat_content_, model.empty() ? "fake-model" : model);
  }
  if (req.path == "/api/embed") {
    if (!req.json.is_object()) return FakeReply::error(400, "invalid request");
    std::vector<std::string> inputs;
    // The const reference keeps the temporary alive. The contains() check is needed because
    // operator[] on a const object must not be given a missing key.
    const auto& in = req.json.contains("input") ? req.json["input"] : Json();
    if (in.is_string()) inputs.push_back(in.get<std::string>());
    if (in.is_array()) {
      // Elements that are not strings are embedded as their JSON text, so 5 becomes "5". Order is
      // kept: vector i belongs to input i.
      for (const auto& e : in) inputs.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    }
    Json vectors = Json::array();
    for (const auto& t : inputs) vectors.push_back(fake_vector(t, embedding_dimension_));
    return FakeReply::json(Json{{"model", model}, {"embeddings", vectors}});
  }
  if (req.path == "/api/pull") {
    // The failure arrives as a line within a 200 stream, so a client has to read the lines to
    // notice it.
    if (pull_fails_) {
      return FakeReply::stream(
          {Json{{"status", "pulling manifest"}}, Json{{"error", "pull model manifest: file does not exist"}}});
    }
    // Installed before the first line is sent, and only once, so models() already lists the name
    // while the client is still reading progress.
    if (std::find(models_.begin(), models_.end(), model) == models_.end()) models_.push_back(model);
    return FakeReply::stream(
        {Json{{"status", "pulling manifest"}},
         Json{{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 1000}, {"completed", 0}},
         Json{{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 1000}, {"completed", 500}},
         Json{{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 1000}, {"completed", 1000}},
         Json{{"status", "verifying sha256 digest"}}, Json{{"status", "writing manifest"}},
         Json{{"status", "success"}}});
  }
  return FakeReply::raw(404, "404 page not found");
}

}  // namespace ordvena::test
