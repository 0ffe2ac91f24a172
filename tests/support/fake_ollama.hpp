#pragma once
// A scripted stand-in for the Ollama HTTP API, listening on 127.0.0.1 at a free port and running on a
// thread of its own. It speaks POST /api/chat, POST /api/embed, GET /api/tags, POST /api/show,
// GET /api/version and POST /api/pull (a streamed NDJSON answer), keeps a small model state
// (installed models, capabilities, version) that the default answers are built from, and records
// every request it received.
//
// Scripting, per path:
//   fake.enqueue("/api/chat", FakeReply::chat("{\"a\": 1}"));     // next /api/chat answer
//   fake.enqueue("/api/chat", FakeReply::error(500, "boom"));     // Ollama's {"error": ...} body
//   fake.enqueue("/api/tags", FakeReply::raw(200, "nicht json"));  // malformed body
//   fake.enqueue("/api/chat", FakeReply::hang());                  // never answers (client time-out)
//   fake.enqueue("/api/chat", FakeReply::drop());                  // closes without an answer
//   fake.set_handler("/api/embed", [](const FakeRequest& r) { ... return FakeReply::json(...); });
//   fake.stop();                                                   // connections are now refused
// Queued replies are used first, in order; then the handler of the path; then the default answer.
// Unknown paths answer 404 "404 page not found" like Ollama does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace ordvena::test {

struct FakeRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  Json json;  // the body parsed as JSON, or null
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer; the connection stays open until stop()
  bool drop = false;                   // close the connection without any answer
  bool close_after = false;            // answer (as keep-alive), then close the connection silently
  // Streamed answer: when non-empty, the lines are sent as chunked NDJSON, one chunk per line.
  std::vector<std::string> lines;
  std::chrono::milliseconds line_delay{0};  // wait before each streamed line
  bool verbatim_chunks = false;             // send `lines` as they are, without adding line breaks
  bool hang_after_lines = false;            // stop sending (without ending the stream) after the lines

  static FakeReply json(const Json& body, int status = 200);
  static FakeReply error(int status, const std::string& message);  // {"error": message}
  static FakeReply raw(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static FakeReply hang_forever();
  static FakeReply drop_connection();
  static FakeReply stream(const std::vector<Json>& lines);
  // A complete /api/chat answer with the given "message"."content" and the usual figures.
  static FakeReply chat(const std::string& content, const std::string& model = "fake-model",
                        const std::string& done_reason = "stop");
};

class FakeOllama {
 public:
  FakeOllama();
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Closes the listener and every open connection and ends the thread: connects are refused from
  // now on. Called by the destructor too.
  void stop();

  void enqueue(const std::string& path, FakeReply reply);
  void set_handler(const std::string& path, std::function<FakeReply(const FakeRequest&)> handler);
  void clear_script();  // queued replies and handlers

  // Model state behind the default answers.
  void set_models(std::vector<std::string> names);  // /api/tags "models"[].name
  void add_model(const std::string& name);
  [[nodiscard]] std::vector<std::string> models() const;
  void set_version(std::string version);  // /api/version; "" answers 404
  // /api/show "capabilities"; a model without an entry answers 404 "model 'x' not found".
  void set_capabilities(const std::string& model, std::vector<std::string> capabilities);
  void set_chat_content(std::string content);   // default /api/chat "message"."content"
  void set_embedding_dimension(int dimension);  // default /api/embed vector length
  // A successful default /api/pull installs the model; steps of the default stream.
  void set_pull_fails(bool fails);

  [[nodiscard]] std::vector<FakeRequest> requests() const;
  [[nodiscard]] std::vector<FakeRequest> requests(const std::string& path) const;
  [[nodiscard]] std::size_t count(const std::string& path) const;
  void clear_requests();

  // Builds the answer for a request (called on the server thread).
  FakeReply answer(const FakeRequest& req);

  struct Server;

 private:
  FakeReply default_answer(const FakeRequest& req);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeReply>> queued_;
  std::map<std::string, std::function<FakeReply(const FakeRequest&)>> handlers_;
  std::vector<std::string> models_;
  std::map<std::string, std::vector<std::string>> capabilities_;
  std::string version_ = "0.40.6";
  std::string chat_content_ = "{}";
  int embedding_dimension_ = 8;
  bool pull_fails_ = false;
  std::vector<FakeRequest> requests_;

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace ordvena::test
