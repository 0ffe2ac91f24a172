#pragma once
// The watch folder: a long-running task that observes one folder, waits until each new file is
// completely written, hands it to the intake as a WATCH_FOLDER job and clears the original away
// (deleted in the system's own default folder, moved into "verarbeitet" in a folder the user chose;
// rejected files go into "rejected"). When the folder becomes unavailable the task reports the reason
// in the folder status, waits with back-off (30 s doubling to 900 s) and starts over.
//
// The composition root owns the one WatchService: start-up launches the loop with start(), the folder
// settings restart it with restart(). Both run on the event loop. The loop itself is run(), a coroutine
// that ends cleanly when its Asio cancellation slot fires.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/forward.hpp"
#include "core/loops.hpp"
#include "netshare/connections.hpp"
#include "netshare/folder_settings.hpp"
#include "netshare/folders.hpp"

namespace ordvena::watch {

using netshare::DEFAULT_POLL_INTERVAL;
using netshare::MAX_POLL_INTERVAL;
using netshare::MIN_POLL_INTERVAL;
using netshare::POLL_INTERVAL_KEY;

inline constexpr std::chrono::seconds BACKOFF_START{30};
inline constexpr std::chrono::seconds BACKOFF_MAX{900};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{20};
inline constexpr std::chrono::seconds DRAIN_TIMEOUT{30};
inline constexpr std::chrono::seconds OBSERVER_JOIN_TIMEOUT{10};
inline constexpr std::chrono::seconds LOCAL_CHECK_INTERVAL{1};
inline constexpr std::chrono::seconds RESCAN_INTERVAL{300};
inline constexpr std::chrono::seconds FAILURE_LOG_REPEAT{900};

inline constexpr const char* FOLDER_GONE_MESSAGE = "Der Ordner ist nicht mehr vorhanden.";
inline constexpr const char* OBSERVER_STOPPED_MESSAGE = "Die Ordnerüberwachung wurde unterbrochen.";

inline constexpr const char* FOLDER_MISSING_ON_SHARE_MESSAGE =
    "Netzwerkordner: Der Ordner existiert auf der Freigabe nicht (mehr).";

// The folder to watch and how.
struct WatchTarget {
  std::string path;
  bool network = false;  // a UNC path
  netshare::FolderConfig config;
  int poll_interval = DEFAULT_POLL_INTERVAL;
};

// Blocking (session on a worker thread). The stored watch_dir, else WATCH_DIR.
[[nodiscard]] std::string resolve_watch_dir(db::Session& session, const config::Settings& settings);
[[nodiscard]] WatchTarget resolve_watch_target(db::Session& session, const config::Settings& settings);

enum class ImportOutcome { imported, imported_left, rejected, skipped };

class WatchService final : public netshare::WatchControl {
public:
  // `shares` connects to network folders; `status` is the folder status the service reports into
  // (shared with the export side). Both must outlive the service.
  WatchService(const Runtime& rt, LoopSet& loops, intake::QueueControl& queue, netshare::ShareConnections& shares,
               netshare::FolderStatusRegistry& status);
  WatchService(const WatchService&) = delete;
  WatchService& operator=(const WatchService&) = delete;

  [[nodiscard]] const Runtime& runtime() const noexcept { return rt_; }
  [[nodiscard]] intake::QueueControl& queue_control() const noexcept { return queue_; }
  // The per-target folder status.
  [[nodiscard]] netshare::FolderStatusRegistry& status() noexcept { return status_; }
  // The connections to network shares (the replacement, when one was set).
  [[nodiscard]] netshare::ShareConnections& share_connections() noexcept { return replaced_ ? *replaced_ : shares_; }
  // Another connection layer for the passes started from now on (a scripted one in tests).
  void use_share_connections(std::shared_ptr<netshare::ShareConnections> connections) noexcept {
    replaced_ = std::move(connections);
  }

  // The watch task. Runs until cancelled; on cancellation it stops its pass (observer stopped, running
  // imports awaited up to 30 s, connection released) and returns normally.
  boost::asio::awaitable<void> run();

  // Launches run() as the loop "watch-folder" and keeps its handle. Call on the event loop, after the
  // database is open.
  void start();
  // Cancels the current watch task and waits for its end. On the event loop.
  boost::asio::awaitable<void> stop() override;
  // Cancels the current watch task, waits for its end and starts a new one (unless restarts were
  // stopped for the shutdown). On the event loop.
  boost::asio::awaitable<void> restart() override;
  // From the shutdown on, restart() only stops the task.
  void stop_restarts() noexcept { shutting_down_ = true; }

  // The loop handle of the current task (none before start()); forget_task() drops it without
  // cancelling (tests that run their own task).
  [[nodiscard]] LoopSet::Handle* task() const noexcept { return task_; }
  void forget_task() noexcept { task_ = nullptr; }

private:
  const Runtime& rt_;
  LoopSet& loops_;
  intake::QueueControl& queue_;
  netshare::ShareConnections& shares_;
  std::shared_ptr<netshare::ShareConnections> replaced_;
  netshare::FolderStatusRegistry& status_;
  LoopSet::Handle* task_ = nullptr;
  bool shutting_down_ = false;
};

}  // namespace ordvena::watch
