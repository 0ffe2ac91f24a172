#pragma once
// The system page's back end: the detailed health report of every component with storage statistics,
// database maintenance (compaction and full-text rebuild under one exclusive flag), the split-check
// settings and the update-check switch. Everything here runs on the event loop; blocking steps (file
// walks, SQLite, VACUUM) go to the worker pool. The routes are in admin/system_routes.hpp.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/update_check.hpp"
#include "core/clock.hpp"
#include "core/forward.hpp"
#include "core/json.hpp"

namespace ordvena {
class HttpClient;
}
namespace ordvena::netshare {
class FolderStatusRegistry;
}

namespace ordvena::admin {

class VectorMaintenance;

inline constexpr double STORAGE_STATS_CACHE_SECONDS = 60.0;
inline constexpr std::chrono::milliseconds VECTOR_HEARTBEAT_TIMEOUT{5000};
inline constexpr int VACUUM_BUSY_TIMEOUT_MS = 20000;

inline constexpr const char* MAINTENANCE_BUSY = "Es läuft bereits eine Datenbank-Wartung. Bitte warten, bis sie fertig ist.";
inline constexpr const char* OPTIMIZE_DONE = "Datenbank optimiert";
inline constexpr const char* OPTIMIZE_NO_PATH = "DB-Pfad konnte nicht ermittelt werden";
inline constexpr const char* OPTIMIZE_FAILED = "Optimierung fehlgeschlagen";
inline constexpr const char* REBUILD_INDEX_FAILED = "Index-Rebuild fehlgeschlagen";
inline constexpr const char* VECTOR_STORE_UNREACHABLE = "Nicht erreichbar";

// Sizes in bytes; 0 for what is missing or cannot be read.
struct StorageStatistics {
  std::uintmax_t database_size_bytes = 0;
  std::uintmax_t archive_size_bytes = 0;
  std::uintmax_t upload_size_bytes = 0;
  std::uintmax_t disk_total_bytes = 0;
  std::uintmax_t disk_used_bytes = 0;
  std::uintmax_t disk_free_bytes = 0;
};

// Blocking: the database file, the summed sizes of the regular files below ARCHIVE_DIR and UPLOAD_DIR
// (links are not followed) and the volume that holds the parent of ARCHIVE_DIR.
[[nodiscard]] StorageStatistics compute_storage_statistics(const config::Settings& settings);

// Blocking: VACUUM on a connection of its own in autocommit mode with a busy time-out of 20 s.
// Throws on failure.
void compact_database(const std::string& db_path);

// The trimmed content of ".install-path" in the data folder (a byte-order mark ignored), if any.
[[nodiscard]] std::optional<std::string> read_install_path(const config::Settings& settings);

// A component answer of the vector store for the report.
[[nodiscard]] Json vector_store_component(const std::optional<std::int64_t>& count);

class SystemService {
 public:
  struct Deps {
    const Runtime& rt;
    ai::OllamaClient& ollama;
    const netshare::FolderStatusRegistry& folders;
    VectorMaintenance& vectors;
    std::shared_ptr<HttpClient> http;  // heartbeat and manifest requests
    std::function<std::string()> read_version;  // the running program's version
  };
  explicit SystemService(Deps deps);
  ~SystemService();
  SystemService(const SystemService&) = delete;
  SystemService& operator=(const SystemService&) = delete;

  // GET /api/system/health: the report (always answered with 200).
  boost::asio::awaitable<Json> health_report();
  // The storage statistics, computed on the pool and kept for 60 s per (DATABASE_URL, ARCHIVE_DIR,
  // UPLOAD_DIR).
  boost::asio::awaitable<StorageStatistics> storage_statistics();
  // The "chromadb" component: heartbeat in HTTP mode, then the collection count.
  boost::asio::awaitable<Json> vector_store_health();

  // Compaction and full-text rebuild; both throw ApiError 409 while either runs and 500 on failure.
  boost::asio::awaitable<Json> optimize_database();
  boost::asio::awaitable<Json> rebuild_fulltext_index();
  [[nodiscard]] bool maintenance_running() const noexcept { return maintenance_running_; }

  // The effective update-check switch (stored "update_check_enabled", else UPDATE_CHECK_ENABLED).
  boost::asio::awaitable<bool> update_check_enabled();
  boost::asio::awaitable<UpdateCheckResponse> get_update_check(bool force);
  boost::asio::awaitable<UpdateCheckResponse> set_update_check(bool enabled);
  [[nodiscard]] UpdateChecker& update_checker() noexcept { return updates_; }
  [[nodiscard]] VectorMaintenance& vectors() noexcept { return deps_.vectors; }

  // The manifest fetch's overall time-out (tests shorten it).
  std::chrono::milliseconds update_timeout = UPDATE_CHECK_TIMEOUT;

 private:
  boost::asio::awaitable<UpdateCheckResponse> run_update_check(bool force);

  Deps deps_;
  UpdateChecker updates_;
  bool maintenance_running_ = false;
  struct StatsCache {
    std::string key;
    Clock::MonoTime at;
    StorageStatistics value;
  };
  std::optional<StatsCache> stats_cache_;
};

}  // namespace ordvena::admin
