#pragma once
// The vector store inside the process. SQLite (the file "vectors.sqlite3" in the store folder) is the
// durable record of every chunk: vector, text and metadata, written in one transaction per call.
// Searching runs on an in-memory index per collection, built from that record when the collection is
// first used (`QuantizedIndex`: 8-bit codes plus sign bits, about 1.13 bytes per dimension and vector)
// that finds candidates, which are then ranked by the exact cosine distance of the stored vectors. A
// filter by filing scope searches the scope's own members only.
//
// One mutex guards the connection and the indexes. The blocking operations (`*_now`) may be called
// from any thread; the awaitable interface hands them to the worker pool.
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vector/vector_store.hpp"

namespace SQLite {
class Database;
}

namespace ordvena::vector {

class EmbeddedVectorStore final : public VectorStore {
 public:
  // Creates the folder when missing. Opening the database happens on first use.
  EmbeddedVectorStore(std::filesystem::path dir, boost::asio::thread_pool& pool);
  ~EmbeddedVectorStore() override;

  [[nodiscard]] std::string identity() const override;
  boost::asio::awaitable<bool> reachable() override;
  boost::asio::awaitable<void> upsert(std::string collection, std::vector<ChunkRecord> records) override;
  boost::asio::awaitable<void> remove(std::string collection, ChunkFilter filter) override;
  boost::asio::awaitable<std::vector<FoundChunk>> query(std::string collection, std::vector<float> query, int n,
                                                        std::optional<ChunkFilter> filter) override;
  boost::asio::awaitable<std::vector<StoredChunk>> get(std::string collection, ChunkFilter filter) override;
  boost::asio::awaitable<void> update_metadata(std::string collection, std::vector<StoredChunk> records) override;
  boost::asio::awaitable<std::int64_t> count(std::string collection) override;
  boost::asio::awaitable<void> replace_document(std::string collection, std::string doc_id,
                                                std::vector<ChunkRecord> records) override;
  void drop_handles() override;

  // ---- blocking forms ----
  void upsert_now(const std::string& collection, const std::vector<ChunkRecord>& records);
  void remove_now(const std::string& collection, const ChunkFilter& filter);
  [[nodiscard]] std::vector<FoundChunk> query_now(const std::string& collection, const std::vector<float>& query,
                                                  int n, const std::optional<ChunkFilter>& filter);
  [[nodiscard]] std::vector<StoredChunk> get_now(const std::string& collection, const ChunkFilter& filter);
  void update_metadata_now(const std::string& collection, const std::vector<StoredChunk>& records);
  [[nodiscard]] std::int64_t count_now(const std::string& collection);
  void replace_document_now(const std::string& collection, const std::string& doc_id,
                            const std::vector<ChunkRecord>& records);
  // Loads the in-memory index of a collection now (otherwise done on first use).
  void load_now(const std::string& collection);

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

  struct Collection;

 private:
  SQLite::Database& db();
  Collection& collection(const std::string& name);
  void write_records(const std::string& collection, const std::vector<ChunkRecord>& records,
                     std::vector<std::pair<std::int64_t, const ChunkRecord*>>& written);
  std::vector<std::int64_t> delete_rows(const std::string& collection, const ChunkFilter& filter);
  void apply_to_index(Collection& c, const std::vector<std::pair<std::int64_t, const ChunkRecord*>>& written,
                      const std::vector<std::int64_t>& removed);

  std::filesystem::path dir_;
  boost::asio::thread_pool& pool_;
  std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
  std::map<std::string, std::unique_ptr<Collection>> collections_;
};

}  // namespace ordvena::vector
