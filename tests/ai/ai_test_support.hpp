#pragma once
// Shared fixture of the model-client tests: a fake Ollama server, a manual clock, one OllamaClient and
// an io_context on the test thread that runs one coroutine at a time to completion.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <optional>
#include <sstream>

#include "ai/ollama_client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/fake_ollama.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::ai::test {

using ordvena::test::FakeOllama;
using ordvena::test::FakeReply;
using ordvena::test::FakeRequest;

// Collects what the loggers write while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { logging::add_sink(sink_); }
  ~LogCapture() { logging::remove_sink(sink_); }
  [[nodiscard]] std::string text() const { return out_.str(); }
  [[nodiscard]] std::size_t count(const std::string& needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class AiFixture : public ::testing::Test {
 public:
  AiFixture() {
    settings.OLLAMA_BASE_URL = fake.base_url();
    settings.OLLAMA_MODEL = "qwen2.5:7b";
    settings.EMBEDDING_MODEL = "bge-m3";
    settings.OLLAMA_MAX_RETRIES = 2;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    return result.get();
  }

  // Starts a coroutine at once (it runs when the context runs); its result lands in the returned slot.
  template <class T>
  struct Spawned {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  template <class T>
  std::shared_ptr<Spawned<T>> spawn(boost::asio::awaitable<T> op) {
    auto slot = std::make_shared<Spawned<T>>();
    boost::asio::co_spawn(ioc, std::move(op), [slot](std::exception_ptr e, T v) {
      slot->done = true;
      if (e) {
        slot->error = e;
      } else {
        slot->value = std::move(v);
      }
    });
    return slot;
  }
  void run_all() {
    ioc.restart();
    ioc.run();
  }

  // Declared first so that it is destroyed last: pooled connections of the client belong to it.
  boost::asio::io_context ioc;
  FakeOllama fake;
  ManualClock clock;
  OllamaClient client{clock};
  config::Settings settings;
};

}  // namespace ordvena::ai::test
