#pragma once
// Folder observers: tell a sink about files created in, moved into or modified in one folder (not its
// subfolders). Two kinds: native events (inotify) and a polling observer that lists the folder
// without following links. Each runs one thread of its own; the sink is called on that thread and
// must hand the event on (to the event loop) without blocking.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordvena::watch {

enum class FsEvent {
  created,
  moved_to,
  modified,
  overflow,  // events were lost: the folder should be scanned again
};

using EventSink = std::function<void(FsEvent, const std::filesystem::path&)>;

class FolderObserver {
public:
  virtual ~FolderObserver() = default;
  // Begins watching; throws std::filesystem::filesystem_error when the folder cannot be watched.
  virtual void start() = 0;
  // Asks the thread to end (does not wait).
  virtual void stop() noexcept = 0;
  // Waits up to `timeout` for the thread to end; true when it has ended (or never started).
  virtual bool join_for(std::chrono::milliseconds timeout) = 0;
  // Started, not stopped and its thread still running.
  [[nodiscard]] virtual bool alive() const = 0;
};

// Shared thread bookkeeping of both observers.
class ObserverThread {
public:
  ~ObserverThread();
  void run(std::function<void()> body);
  bool join_for(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Native events through inotify.
class InotifyObserver final : public FolderObserver {
public:
  InotifyObserver(std::filesystem::path folder, EventSink sink);
  ~InotifyObserver() override;
  void start() override;
  void stop() noexcept override;
  bool join_for(std::chrono::milliseconds timeout) override;
  [[nodiscard]] bool alive() const override;

private:
  void loop();
  std::filesystem::path folder_;
  EventSink sink_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  ObserverThread thread_;
};

// One directory entry as the polling observer sees it.
struct ListedEntry {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Lists the regular files of a folder (links not followed, links themselves left out). Throws
// std::filesystem::filesystem_error when the folder cannot be read.
using FolderLister = std::function<std::vector<ListedEntry>(const std::filesystem::path&)>;
[[nodiscard]] std::vector<ListedEntry> list_regular_files(const std::filesystem::path& folder);

// Lists the folder every `interval`, reporting new names as created and changed size or time as
// modified. A failed listing ends the thread (the observer is then no longer alive).
class PollingObserver final : public FolderObserver {
public:
  PollingObserver(std::filesystem::path folder, std::chrono::milliseconds interval, EventSink sink,
                  FolderLister lister = list_regular_files);
  ~PollingObserver() override;
  void start() override;
  void stop() noexcept override;
  bool join_for(std::chrono::milliseconds timeout) override;
  [[nodiscard]] bool alive() const override;
  // Lists at once instead of at the end of the current interval (tests, rescans).
  void poll_now();

private:
  void loop();
  void compare(const std::vector<ListedEntry>& now);
  std::filesystem::path folder_;
  std::chrono::milliseconds interval_;
  EventSink sink_;
  FolderLister lister_;
  std::map<std::string, ListedEntry> snapshot_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool poll_requested_ = false;
  ObserverThread thread_;
};

}  // namespace ordvena::watch
