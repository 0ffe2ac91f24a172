/*
 * Gathers formatted log lines in memory so that a test can search them. LogCapture registers a
 * LineSink with the logging module for its own lifetime, and its queries work on copies of the
 * sink's lines. Logging threads and the test share those lines under the sink's mutex.
 */
#pragma once
// Collects what the loggers write while it lives ("[LEVEL] logger: message" per line).
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace ordvena::test {

// mutex_ comes from base_sink, which holds it while calling sink_it_. The public methods therefore
// lock it themselves, and sink_it_ must not.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

private:
  std::vector<std::string> lines_;
};

class LogCapture {
public:
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    logging::configure("INFO");
    logging::add_sink(sink_);
  }
  // Hands back the same pointer that was added, so lines logged later no longer reach this
  // capture.
  ~LogCapture() { logging::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }
  // Lines containing `text`.
  [[nodiscard]] std::size_t count(const std::string& text) const {
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  [[nodiscard]] bool contains(const std::string& text) const { return count(text) > 0; }
  void clear() { sink_->clear(); }
  [[nodiscard]] std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace ordvena::test
