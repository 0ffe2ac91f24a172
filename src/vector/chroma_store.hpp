#pragma once
// The vector store on a Chroma server, through its v2 HTTP API (tenant "default_tenant", database
// "default_database"). Collection ids are cached per name; any failed collection operation drops the
// cache so the next call looks the collection up again (server restarted, collection deleted).
// Reachability is the heartbeat, remembered for 30 s after a success and 3 s after a failure.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "vector/vector_store.hpp"

namespace ordvena {
class HttpClient;
}

namespace ordvena::vector {

inline constexpr double REACHABLE_CACHE_OK_SECONDS = 30.0;
inline constexpr double REACHABLE_CACHE_FAIL_SECONDS = 3.0;
inline constexpr double HEARTBEAT_TIMEOUT_SECONDS = 2.0;

class ChromaHttpStore final : public VectorStore {
 public:
  ChromaHttpStore(std::string host, int port, std::shared_ptr<HttpClient> http, Clock& clock);
  ~ChromaHttpStore() override;

  [[nodiscard]] std::string identity() const override;
  boost::asio::awaitable<bool> reachable() override;
  boost::asio::awaitable<void> upsert(std::string collection, std::vector<ChunkRecord> records) override;
  boost::asio::awaitable<void> remove(std::string collection, ChunkFilter filter) override;
  boost::asio::awaitable<std::vector<FoundChunk>> query(std::string collection, std::vector<float> query, int n,
                                                        std::optional<ChunkFilter> filter) override;
  boost::asio::awaitable<std::vector<StoredChunk>> get(std::string collection, ChunkFilter filter) override;
  boost::asio::awaitable<void> update_metadata(std::string collection, std::vector<StoredChunk> records) override;
  boost::asio::awaitable<std::int64_t> count(std::string collection) override;
  void drop_handles() override;

  // The Chroma "where" object of a filter.
  [[nodiscard]] static Json where_of(const ChunkFilter& filter);

 private:
  boost::asio::awaitable<std::string> collection_id(const std::string& name);
  // POST (or GET when `body` is null) below the collection; the answer as JSON. Failures drop the
  // handles and throw VectorStoreError.
  boost::asio::awaitable<Json> call(const std::string& name, const char* method, const char* suffix,
                                    const Json& body);
  boost::asio::awaitable<Json> call_url(const std::string& method, const std::string& url, const Json& body);

  std::string host_;
  int port_;
  std::string base_;
  std::shared_ptr<HttpClient> http_;
  Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::string> ids_;
  std::optional<std::pair<bool, Clock::MonoTime>> reachable_;
};

}  // namespace ordvena::vector
