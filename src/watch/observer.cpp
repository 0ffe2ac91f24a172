/*
 * Watches one folder on a background thread and passes file events to a sink, either from inotify
 * or by comparing listings. ObserverThread runs the loop and records its end under a mutex, which
 * join_for and alive rely on. start prepares what the loop needs before the thread exists; stop
 * only wakes the loop, and the destructors call it before they wait. A loop also ends by itself on
 * an error, and alive then returns false.
 */
#include "watch/observer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/log.hpp"

namespace ordvena::watch {

namespace fs = std::filesystem;

// --- thread bookkeeping -------------------------------------------------------------------------

ObserverThread::~ObserverThread() {
  // Destroying a joinable std::thread terminates the program, so this waits without limit; the
  // body must already have been told to end.
  if (thread_.joinable()) thread_.join();
}

void ObserverThread::run(std::function<void()> body) {
  {
    // The flags are set before the thread exists, so a join_for right after run waits instead of
    // reporting a thread that never started.
    std::lock_guard lock(mutex_);
    started_ = true;
    finished_ = false;
  }
  thread_ = std::thread([this, body = std::move(body)] {
    // An exception leaving a thread function would terminate the program, so all are caught and
    // finished_ is still set.
    try {
      body();
    } catch (const std::exception& e) {
      logging::get("ordvena.watch_folder")->debug("Ordnerbeobachtung beendet: {}", e.what());
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  });
}

bool ObserverThread::join_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!started_) return true;
    // std::thread has no join with a time limit, so the wait is for finished_; after a timeout the
    // thread stays joinable and a later call can try again.
    if (!cv_.wait_for(lock, timeout, [this] { return finished_; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

bool ObserverThread::running() const {
  std::lock_guard lock(mutex_);
  return started_ && !finished_;
}

// --- inotify ------------------------------------------------------------------------------------

InotifyObserver::InotifyObserver(fs::path folder, EventSink sink) : folder_(std::move(folder)), sink_(std::move(sink)) {}

InotifyObserver::~InotifyObserver() {
  stop();
  thread_.join_for(std::chrono::hours(1));
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void InotifyObserver::start() {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    throw fs::filesystem_error("inotify_init1", folder_, std::error_code(errno, std::generic_category()));
  }
  constexpr std::uint32_t mask =
      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(inotify_fd_, folder_.c_str(), mask) < 0) {
    throw fs::filesystem_error("inotify_add_watch", folder_, std::error_code(errno, std::generic_category()));
  }
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) throw fs::filesystem_error("eventfd", folder_, std::error_code(errno, std::generic_category()));
  thread_.run([this] { loop(); });
}

void InotifyObserver::stop() noexcept {
  stopping_ = true;
  // The loop never reads this counter, so it stays above zero and even a poll begun after stop
  // returns at once.
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
}

bool InotifyObserver::join_for(std::chrono::milliseconds timeout) { return thread_.join_for(timeout); }

bool InotifyObserver::alive() const { return !stopping_ && thread_.running(); }

void InotifyObserver::loop() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    ssize_t len = ::read(inotify_fd_, buffer, sizeof buffer);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    bool folder_gone = false;
    for (char* p = buffer; p < buffer + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // len counts the name with its padding zeros: a 16-byte header and a 16-byte name field move
      // p on by 32. The string built from ev->name stops at the first zero.
      p += sizeof(inotify_event) + ev->len;
      // An overflow event carries no name, so it must be handled before the test for len == 0
      // would drop it; the folder itself is reported instead.
      if (ev->mask & IN_Q_OVERFLOW) {
        sink_(FsEvent::overflow, folder_);
        continue;
      }
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // Only noted here, so that file events later in the same buffer still reach the sink.
        folder_gone = true;
        continue;
      }
      if ((ev->mask & IN_ISDIR) || ev->len == 0) continue;
      const fs::path path = folder_ / std::string(ev->name);
      if (ev->mask & IN_CREATE) {
        sink_(FsEvent::created, path);
      } else if (ev->mask & IN_MOVED_TO) {
        sink_(FsEvent::moved_to, path);
      } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        sink_(FsEvent::modified, path);
      }
    }
    // The watch is gone with the folder: the observer ends and the pass check notices.
    if (folder_gone) return;
  }
}

// --- polling ------------------------------------------------------------------------------------

std::vector<ListedEntry> list_regular_files(const fs::path& folder) {
  std::vector<ListedEntry> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    auto st = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    ListedEntry e;
    e.name = entry.path().filename().string();
    e.size = entry.file_size(ec);
    // A file that vanishes while the folder is being listed is left out, whereas an unreadable
    // folder throws from the iterator.
    if (ec) continue;
    auto t = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    e.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    out.push_back(std::move(e));
  }
  return out;
}

PollingObserver::PollingObserver(fs::path folder, std::chrono::milliseconds interval, EventSink sink,
                                 FolderLister lister)
    : folder_(std::move(folder)), interval_(interval), sink_(std::move(sink)), lister_(std::move(lister)) {}

PollingObserver::~PollingObserver() {
  stop();
  thread_.join_for(std::chrono::hours(1));
}

void PollingObserver::start() {
  // The first listing is the baseline; files already there are the caller's scan's business.
  for (auto& e : lister_(folder_)) snapshot_[e.name] = e;
  thread_.run([this] { loop(); });
}

void PollingObserver::stop() noexcept {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  cv_.notify_all();
}

bool PollingObserver::join_for(std::chrono::milliseconds timeout) { return thread_.join_for(timeout); }

bool PollingObserver::alive() const {
  {
    std::lock_guard lock(mutex_);
    if (stop_requested_) return false;
  }
  return thread_.running();
}

void PollingObserver::poll_now() {
  std::lock_guard lock(mutex_);
  poll_requested_ = true;
  cv_.notify_all();
}

void PollingObserver::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, interval_, [this] { return stop_requested_ || poll_requested_; });
      if (stop_requested_) return;
      // Cleared before the listing, so a poll_now during it leads to another round. The listing
      // runs without the lock, so stop and poll_now need not wait for it.
      poll_requested_ = false;
    }
    compare(lister_(folder_));  // a failed listing ends the thread
  }
}

// Builds the next snapshot from this listing alone. A deleted name drops out without an event, so
// it counts as created if it returns; a file growing from 100 to 250 bytes between two listings
// gives one modified event.
void PollingObserver::compare(const std::vector<ListedEntry>& now) {
  std::map<std::string, ListedEntry> next;
  for (const auto& e : now) {
    next[e.name] = e;
    auto it = snapshot_.find(e.name);
    if (it == snapshot_.end()) {
      sink_(FsEvent::created, folder_ / e.name);
    } else if (it->second.size != e.size || it->second.mtime_ns != e.mtime_ns) {
      sink_(FsEvent::modified, folder_ / e.name);
    }
  }
  snapshot_ = std::move(next);
}

}  // namespace ordvena::watch
