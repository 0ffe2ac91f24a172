#pragma once
// The scripted model server with the real client and analysis slot on an event loop of their own
// thread, as the queue worker's loop runs them; the split code calls the model from the test thread.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "ai/llm_service.hpp"
#include "ai/ollama_client.hpp"
#include "analysis/slot.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "support/manual_clock.hpp"
#include "split/ai_pass.hpp"
#include "support/fake_ollama.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::split::test {

class ModelLoop {
 public:
  explicit ModelLoop(config::Settings& settings) : settings_(settings) {
    ai::set_prompts_dir(ordvena::test::source_dir() / "prompts");
    settings_.OLLAMA_BASE_URL = fake.base_url();
    settings_.OLLAMA_MODEL = "qwen2.5:7b";
    settings_.OLLAMA_MAX_RETRIES = 1;
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ModelLoop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  ModelLoop(const ModelLoop&) = delete;
  ModelLoop& operator=(const ModelLoop&) = delete;

  [[nodiscard]] ModelCall call() { return model_call_on_loop(ioc_.get_executor(), client_, slot_, settings_); }

  // The user prompt of every model call so far.
  [[nodiscard]] std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("/api/chat")) {
      out.push_back(r.json["messages"].back()["content"].get<std::string>());
    }
    return out;
  }

 private:
  boost::asio::io_context ioc_;  // first: destroyed last, the client's connections belong to it
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};

 public:
  ordvena::test::FakeOllama fake;

 private:
  ManualClock clock_;
  ai::OllamaClient client_{clock_};
  analysis::AnalysisSlot slot_;
  config::Settings& settings_;
  std::thread thread_;
};

}  // namespace ordvena::split::test
