/*
 * Assembles the system health report and runs the maintenance actions on the database, along with
 * the switchable check for updates. SystemService works on the event loop and sends file walks,
 * VACUUM and SQL to the worker pool. The report asks each component in turn, derives one overall
 * status and adds storage figures, which are cached because the folder walks are slow. Compaction
 * and index rebuild share one flag, so only one of them runs at a time. Most failures are caught
 * as exception pointers, cancellations rethrown, and the rest turned into a warning, a log line or
 * an ApiError.
 */
#include "admin/system_health.hpp"

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "admin/vector_maintenance.hpp"
#include "ai/ollama_client.hpp"
#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/cancellation.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/strings.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"
#include "netshare/connections.hpp"
#include "netshare/folders.hpp"
#include "search/fts_index.hpp"

namespace ordvena::admin {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("ordvena.health"); }
std::shared_ptr<spdlog::logger> maintenance_log() { return logging::get("ordvena.maintenance"); }

// Sum of the regular files below `dir`; symbolic links are neither counted nor followed, and entries
// that vanish or cannot be read during the walk are passed over.
std::uintmax_t folder_size(const std::string& dir) {
  if (dir.empty()) return 0;
  std::error_code ec;
  std::uintmax_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    // Separate from the walk's `ec`, so that one unreadable entry does not look like a failure of
    // the iterator itself.
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

// The folder that holds ARCHIVE_DIR (a trailing separator does not count as a level).
fs::path archive_parent(const std::string& archive_dir) {
  std::error_code ec;
  fs::path p = fs::absolute(archive_dir.empty() ? fs::path(".") : fs::path(archive_dir), ec).lexically_normal();
  // "/data/archive/" has an empty file name after its last separator, so this step first yields
  // "/data/archive" and the return then "/data". Without it the result would be the archive folder
  // itself. A root path has no level above it and stays as it is.
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
  return p.has_parent_path() ? p.parent_path() : p;
}

// Marks maintenance as running for the lifetime of the object, so that each way out of the
// coroutine, exceptions included, clears the mark. Construct it only after testing the flag: it
// sets the flag without looking, and a second holder's destructor would clear it while the first
// is still at work. The referenced bool must outlive the object.
struct MaintenanceFlag {
  explicit MaintenanceFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~MaintenanceFlag() { flag_ = false; }
  MaintenanceFlag(const MaintenanceFlag&) = delete;
  MaintenanceFlag& operator=(const MaintenanceFlag&) = delete;
  bool& flag_;
};

// Gets the text by rethrowing, so it also works after the catch block has been left. The pointer
// must not be null; callers test it first.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unbekannter Fehler";
  }
}

// Names the settings on which the cached figures depend. The line breaks keep the parts apart:
// without them the folders "/a" and "/b/c" would give the same key as "/a/b" and "/c".
std::string stats_key(const config::Settings& s) { return s.DATABASE_URL + '\n' + s.ARCHIVE_DIR + '\n' + s.UPLOAD_DIR; }

Json statistics_json(std::int64_t total_documents, const StorageStatistics& st) {
  Json j = Json::object();
  j["total_documents"] = total_documents;
  j["database_size_bytes"] = st.database_size_bytes;
  j["archive_size_bytes"] = st.archive_size_bytes;
  j["upload_size_bytes"] = st.upload_size_bytes;
  j["disk_total_bytes"] = st.disk_total_bytes;
  j["disk_used_bytes"] = st.disk_used_bytes;
  j["disk_free_bytes"] = st.disk_free_bytes;
  return j;
}

}  // namespace

StorageStatistics compute_storage_statistics(const config::Settings& settings) {
  StorageStatistics st;
  std::error_code ec;
  // Two kinds of failure meet here: a missing or unreadable file is reported through `ec`, a URL
  // without a database path by an exception. Either way the size keeps its default and the other
  // figures are still gathered.
  try {
    const auto size = fs::file_size(settings.sqlite_db_path(), ec);
    if (!ec) st.database_size_bytes = size;
  } catch (const std::exception&) {
    // Not an SQLite URL: no file to measure.
  }
  st.archive_size_bytes = folder_size(settings.ARCHIVE_DIR);
  st.upload_size_bytes = folder_size(settings.UPLOAD_DIR);
  // fs::space fails for a path that does not exist, so asking for the parent gives figures even
  // before the archive folder has been created.
  const auto space = fs::space(archive_parent(settings.ARCHIVE_DIR), ec);
  // The standard library reports a capacity it cannot determine as the largest unsigned value,
  // which must not be shown as a disk size.
  if (!ec && space.capacity != static_cast<std::uintmax_t>(-1)) {
    st.disk_total_bytes = space.capacity;
    // Used space is based on `free`, the reported free space on `available`, which leaves out
    // blocks reserved for privileged users. The two need not add up to the total: capacity 100,
    // free 20 and available 15 give 80 used and 15 free. The comparison keeps the unsigned
    // subtraction from wrapping.
    st.disk_used_bytes = space.capacity >= space.free ? space.capacity - space.free : 0;
    st.disk_free_bytes = space.available;
  }
  return st;
}

void compact_database(const std::string& db_path) {
  // A connection of its own: VACUUM cannot run inside a transaction, and the pooled connections open
  // one per session. The file must exist; compaction never creates an empty database.
  SQLite::Database conn(db_path, SQLite::OPEN_READWRITE);
  // Has VACUUM wait for other connections' locks up to this limit; without it the first lock met
  // would end the compaction at once.
  conn.setBusyTimeout(VACUUM_BUSY_TIMEOUT_MS);
  conn.exec("VACUUM");
  // Search joins full-text rows to their documents by rowid. Both keys are explicit INTEGER PRIMARY
  // KEYs, which VACUUM keeps; the check is cheap beside the compaction and repairs the index if not.
  (void)search::verify_fts_rowids(conn);
}

std::optional<std::string> read_install_path(const config::Settings& settings) {
  const fs::path file = fs::path(settings.data_dir()) / ".install-path";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Drops a UTF-8 byte order mark, which would otherwise become part of the path. Searching
  // backwards from position 0 can match only at the very start, so this is a prefix test.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
  std::string text = str::trim(content);
  if (text.empty()) return std::nullopt;
  return text;
}

// No count means the store could not be asked and gives a warning; a count of 0 is an empty but
// working store and gives "ok" with 0 vectors.
Json vector_store_component(const std::optional<std::int64_t>& count) {
  Json j = Json::object();
  if (!count) {
    j["status"] = "warning";
    j["message"] = VECTOR_STORE_UNREACHABLE;
    return j;
  }
  j["status"] = "ok";
  j["vectors"] = *count;
  return j;
}

// Members are initialised in the order of their declaration, and `updates_` is built from `deps_`;
// `deps_` must therefore stay declared before it in the class.
SystemService::SystemService(Deps deps)
    : deps_(std::move(deps)), updates_(deps_.rt.clock(), deps_.http, deps_.read_version) {}

SystemService::~SystemService() = default;

asio::awaitable<StorageStatistics> SystemService::storage_statistics() {
  const config::Settings& settings = deps_.rt.settings();
  const std::string key = stats_key(settings);
  if (stats_cache_ && stats_cache_->key == key) {
    const double age = std::chrono::duration<double>(deps_.rt.clock().monotonic() - stats_cache_->at).count();
    // A negative age counts as expired, so a time stamp ahead of the clock cannot keep old figures
    // alive.
    if (age >= 0 && age < STORAGE_STATS_CACHE_SECONDS) co_return stats_cache_->value;
  }
  // A copy of the settings: the walk runs on the pool while the loop may change them.
  const config::Settings snapshot = settings;
  auto compute = [&snapshot] { return compute_storage_statistics(snapshot); };
  StorageStatistics value = co_await offload(deps_.rt.pool(), compute);
  // The age counts from the end of the walk, so a slow walk does not use up the cache time. `key`
  // and the settings copy were both taken before the suspension and belong together: if a folder
  // setting changes during the walk, the next call finds a different key and measures again.
  stats_cache_ = StatsCache{key, deps_.rt.clock().monotonic(), value};
  co_return value;
}

asio::awaitable<Json> SystemService::vector_store_health() {
  const config::Settings& settings = deps_.rt.settings();
  std::exception_ptr failure;
  Json out;
  try {
    // A store run as a server must first answer its heartbeat; any status but 200 becomes the
    // warning and the count is not requested. An embedded store has no such address and goes
    // straight to the count.
    if (settings.CHROMADB_MODE != "embedded") {
      std::string host = settings.CHROMADB_HOST;
      if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
      const std::string url = "http://" + host + ":" + std::to_string(settings.CHROMADB_PORT) + "/api/v2/heartbeat";
      HttpResponse beat = co_await deps_.http->get(url, HttpTimeouts::overall(VECTOR_HEARTBEAT_TIMEOUT));
      if (beat.status != 200) {
        out = Json::object();
        out["status"] = "warning";
        out["message"] = "HTTP " + std::to_string(beat.status);
        co_return out;
      }
    }
    const std::optional<std::int64_t> count = co_await deps_.vectors.collection_count();
    out = vector_store_component(count);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Everything except a cancellation ends as a warning component, so an unreachable store does
    // not make the whole health report fail.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("System-Health: Vektor-Speicher nicht erreichbar: {}", describe(failure));
    out = vector_store_component(std::nullopt);
  }
  co_return out;
}

asio::awaitable<Json> SystemService::health_report() {
  const Runtime& rt = deps_.rt;
  const config::Settings& settings = rt.settings();
  Json components = Json::object();

  Json backend = Json::object();
  backend["status"] = "ok";
  components["backend"] = backend;

  db::Database* database = &rt.db();
  const bool db_ok = co_await offload(rt.pool(), [database] { return db::ping(*database); });
  Json db_component = Json::object();
  if (db_ok) {
    db_component["status"] = "ok";
  } else {
    log()->error("System-Health: Datenbank nicht erreichbar");
    db_component["status"] = "error";
    db_component["message"] = "Datenbankfehler";
  }
  components["database"] = db_component;

  const ai::OllamaHealth health = co_await deps_.ollama.ollama_health(settings);
  Json ollama = Json::object();
  ollama["status"] = health.status;
  ollama["message"] = health.message ? Json(*health.message) : Json(nullptr);
  ollama["configured_models"] = health.configured_models(settings);
  ollama["missing"] = health.probe.missing;
  ollama["last_calls"] = deps_.ollama.get_last_outcomes();
  ollama["version"] = health.version ? Json(*health.version) : Json(nullptr);
  ollama["min_version"] = ai::OLLAMA_MIN_VERSION;
  components["ollama"] = ollama;

  components["chromadb"] = co_await vector_store_health();

  // A folder without a component adds no key to the report, so readers must not expect these two
  // to be present.
  if (auto watch = deps_.folders.health_component(netshare::WATCH)) components["watch_folder"] = *watch;
  if (auto exp = deps_.folders.health_component(netshare::EXPORT)) components["export_folder"] = *exp;

  bool any_error = false;
  bool any_warning = false;
  // The worst component decides: one "error" outweighs any number of warnings, and a component
  // without a status counts as "ok". This has to happen before `components` is moved into the
  // report.
  for (const auto& [name, component] : components.items()) {
    const std::string status = component.value("status", "ok");
    any_error = any_error || status == "error";
    any_warning = any_warning || status == "warning";
  }

  // The document count is never cached; a database that cannot answer counts 0 (its component says why).
  std::int64_t total_documents = 0;
  // Skipped after a failed ping, so that a database known to be unreachable is not asked a second
  // time.
  if (db_ok) {
    std::exception_ptr count_failure;
    try {
      total_documents = co_await rt.db().session(rt.pool(), [](db::Session& s) {
        auto q = s.statement("SELECT COUNT(*) FROM documents WHERE status != 'DELETED'");
        return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
      });
    } catch (...) {
      count_failure = std::current_exception();
    }
    if (count_failure) {
      if (is_cancellation(count_failure)) std::rethrow_exception(count_failure);
      log()->error("System-Health: Dokumente konnten nicht gezaehlt werden: {}", describe(count_failure));
    }
  }
  const StorageStatistics storage = co_await storage_statistics();

  Json report = Json::object();
  report["status"] = any_error ? "error" : (any_warning ? "warning" : "ok");
  report["app_version"] = updates_.current_version();
  report["deployment_mode"] = settings.deployment_mode();
  report["components"] = std::move(components);
  report["statistics"] = statistics_json(total_documents, storage);
  const config::Settings snapshot = settings;
  auto install = co_await offload(rt.pool(), [&snapshot] { return read_install_path(snapshot); });
  // The key is left out, not set to null, if there is no install path.
  if (install) report["install_path"] = *install;
  co_return report;
}

asio::awaitable<Json> SystemService::optimize_database() {
  // Between this test and the MaintenanceFlag below there is no co_await, so no other coroutine on
  // the event loop can slip in and pass the same test. A suspension added in between would break
  // that.
  if (maintenance_running_) throw ApiError(409, MAINTENANCE_BUSY);
  std::string path;
  try {
    // Resolved before the flag is set: a setting without a usable path is answered with its own
    // message and leaves the flag untouched.
    path = deps_.rt.settings().sqlite_db_path();
  } catch (const std::exception& e) {
    maintenance_log()->error("DB-Optimierung: DB-Pfad nicht ermittelbar: {}", e.what());
    throw ApiError(500, OPTIMIZE_NO_PATH);
  }
  MaintenanceFlag flag(maintenance_running_);
  std::exception_ptr failure;
  try {
    co_await offload(deps_.rt.pool(), [&path] { compact_database(path); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    maintenance_log()->error("DB-Optimierung fehlgeschlagen: {}", describe(failure));
    // The caller gets a fixed text; the cause is in the log line above.
    throw ApiError(500, OPTIMIZE_FAILED);
  }
  maintenance_log()->info("Datenbank optimiert (VACUUM)");
  Json out = Json::object();
  out["message"] = OPTIMIZE_DONE;
  co_return out;
}

asio::awaitable<Json> SystemService::rebuild_fulltext_index() {
  // The same flag as in optimize_database, because VACUUM and the index rebuild both need to write
  // to the whole database and would block each other.
  if (maintenance_running_) throw ApiError(409, MAINTENANCE_BUSY);
  MaintenanceFlag flag(maintenance_running_);
  std::exception_ptr failure;
  int count = 0;
  try {
    // Immediate: a deferred transaction would start with a read snapshot and could not upgrade it to a
    // write while the worker commits a document at the same moment.
    count = co_await deps_.rt.db().session(
        deps_.rt.pool(), [](db::Session& s) { return search::rebuild_fts_index(s); }, db::TxMode::Immediate);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    maintenance_log()->error("Index-Rebuild fehlgeschlagen: {}", describe(failure));
    throw ApiError(500, REBUILD_INDEX_FAILED);
  }
  Json out = Json::object();
  out["message"] = "Index für " + std::to_string(count) + " Dokumente neu aufgebaut";
  co_return out;
}

asio::awaitable<bool> SystemService::update_check_enabled() {
  const bool fallback = deps_.rt.settings().UPDATE_CHECK_ENABLED;
  const std::string stored = co_await deps_.rt.db().session(
      deps_.rt.pool(), [](db::Session& s) { return db::get_db_setting(s, db::KEY_UPDATE_CHECK_ENABLED); });
  // The stored value wins over the configuration once there is one. Only the exact text "true"
  // switches the check on: an empty value falls back to the setting, while "false" or "1" means
  // off.
  co_return stored.empty() ? fallback : stored == "true";
}

// Does not look at the switch itself, so callers must have made sure that the check is enabled;
// `enabled` is set to true on that basis.
asio::awaitable<UpdateCheckResponse> SystemService::run_update_check(bool force) {
  UpdateCheckResponse r =
      co_await updates_.check_for_update(deps_.rt.settings().UPDATE_MANIFEST_URL, force, update_timeout);
  r.enabled = true;
  r.checked_at = UtcTime::from(deps_.rt.clock().now()).to_iso();
  co_return r;
}

asio::awaitable<UpdateCheckResponse> SystemService::get_update_check(bool force) {
  if (!co_await update_check_enabled()) {
    // Switched off: not a single request leaves the machine, whatever `force` says.
    UpdateCheckResponse off;
    off.current_version = updates_.current_version();
    co_return off;
  }
  co_return co_await run_update_check(force);
}

asio::awaitable<UpdateCheckResponse> SystemService::set_update_check(bool enabled) {
  // Committed before the check starts, so the choice is kept even if the request that follows
  // fails.
  co_await deps_.rt.db().session(deps_.rt.pool(), [enabled](db::Session& s) {
    db::set_db_setting(s, db::KEY_UPDATE_CHECK_ENABLED, enabled ? "true" : "false");
    s.commit();
  });
  if (!enabled) {
    UpdateCheckResponse off;
    off.current_version = updates_.current_version();
    co_return off;
  }
  // Forced, so that switching the check on gives a fresh answer rather than an earlier one.
  co_return co_await run_update_check(true);
}

}  // namespace ordvena::admin
