#pragma once
// A vector index that records what it is told ("vectorize:<id>", "revectorize:<id>", "scope:<id>",
// "remove:<id>"), for the suites that check who tells it what and when.
#include <mutex>
#include <string>
#include <vector>

#include "vector/document_vectors.hpp"

namespace ordvena::test {

class RecordingVectors final : public vector::DocumentVectors {
 public:
  boost::asio::awaitable<void> vectorize(std::string id) override { co_return record("vectorize:" + id); }
  boost::asio::awaitable<void> revectorize(std::string id) override { co_return record("revectorize:" + id); }
  boost::asio::awaitable<void> update_scope(std::string id) override { co_return record("scope:" + id); }
  boost::asio::awaitable<void> remove(std::string id) override { co_return record("remove:" + id); }

  [[nodiscard]] std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace ordvena::test
