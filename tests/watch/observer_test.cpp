// The folder observers: native events and the polling fallback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.hpp"
#include "watch/observer.hpp"

namespace fs = std::filesystem;
using namespace ordvena;
using namespace std::chrono_literals;

namespace {

// Collects events from the observer thread; waits are bounded by the arrival of events.
class Events {
public:
  // The callback keeps a pointer to this object and is called by the observer, so Events must
  // outlive it. The tests declare it first, which makes it the last of the two to be destroyed.
  // Only the file name is kept, not the folder.
  watch::EventSink sink() {
    return [this](watch::FsEvent ev, const fs::path& p) {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(ev, p.filename().string());
      cv_.notify_all();
    };
  }
  bool wait_for(watch::FsEvent ev, const std::string& name) {
    std::unique_lock lock(mutex_);
    // The whole history is searched before waiting, so an event that came before this call counts
    // too. After ten seconds without a match the result is false.
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& [e, n] : seen_) {
        if (e == ev && n == name) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<watch::FsEvent, std::string>> seen() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while further events are
    // being added.
    return seen_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<watch::FsEvent, std::string>> seen_;
};

// Ignores the kind of event, so a negative check covers created, moved and modified at once.
bool has_name(const std::vector<std::pair<watch::FsEvent, std::string>>& seen, const std::string& name) {
  for (const auto& [e, n] : seen) {
    if (n == name) return true;
  }
  return false;
}

TEST(InotifyObserver, ReportsCreatedMovedAndModifiedFilesOfTheFolderOnly) {
  test::TempDir dir;
  fs::create_directories(dir / "watch" / "sub");
  Events events;
  watch::InotifyObserver observer(dir / "watch", events.sink());
  // Watching begins here; the files below are written afterwards so that their events can be seen.
  observer.start();
  EXPECT_TRUE(observer.alive());

  dir.write("watch/neu.pdf", "%PDF");
  EXPECT_TRUE(events.wait_for(watch::FsEvent::created, "neu.pdf"));
  {
    // The inner block closes the stream, so the added bytes have reached the file before the wait
    // begins.
    std::ofstream out(dir / "watch" / "neu.pdf", std::ios::app);
    out << "mehr";
  }
  EXPECT_TRUE(events.wait_for(watch::FsEvent::modified, "neu.pdf"));
  dir.write("draussen.pdf", "%PDF");
  // The file is complete when it appears in the folder, so it is reported as moved in and not as
  // created. The rename works because both paths lie in the same temporary directory.
  fs::rename(dir / "draussen.pdf", dir / "watch" / "hinein.pdf");
  EXPECT_TRUE(events.wait_for(watch::FsEvent::moved_to, "hinein.pdf"));
  dir.write("watch/sub/tief.pdf", "%PDF");
  fs::create_directory(dir / "watch" / "ordner");
  // An event after the others proves the earlier ones were delivered (one thread, in order).
  dir.write("watch/zuletzt.pdf", "%PDF");
  EXPECT_TRUE(events.wait_for(watch::FsEvent::created, "zuletzt.pdf"));
  EXPECT_FALSE(has_name(events.seen(), "tief.pdf"));
  EXPECT_FALSE(has_name(events.seen(), "ordner"));

  observer.stop();
  // stop() asks the thread to end and join_for() waits for it, so alive() is only checked after
  // both.
  EXPECT_TRUE(observer.join_for(10s));
  EXPECT_FALSE(observer.alive());
}

TEST(InotifyObserver, EndsWhenTheFolderIsDeleted) {
  test::TempDir dir;
  fs::create_directories(dir / "watch");
  Events events;
  watch::InotifyObserver observer(dir / "watch", events.sink());
  observer.start();
  fs::remove_all(dir / "watch");
  // No stop() here: losing the folder has to end the thread by itself.
  EXPECT_TRUE(observer.join_for(10s));
  EXPECT_FALSE(observer.alive());
}

TEST(InotifyObserver, MissingFolderCannotBeWatched) {
  test::TempDir dir;
  Events events;
  watch::InotifyObserver observer(dir / "fehlt", events.sink());
  // Constructing the observer for a missing folder is accepted; the error comes from start(), and
  // no thread may be left running after it.
  EXPECT_THROW(observer.start(), fs::filesystem_error);
  EXPECT_FALSE(observer.alive());
}

TEST(PollingObserver, ReportsNewAndChangedFilesAndIgnoresLinksAndFolders) {
  test::TempDir dir;
  dir.write("watch/alt.pdf", "alt");
  Events events;
  // With an interval of one hour no scheduled poll falls into the test, so each listing after the
  // first comes from poll_now().
  watch::PollingObserver observer(dir / "watch", 1h, events.sink());
  observer.start();  // the files already there are the baseline
  dir.write("watch/neu.pdf", "%PDF");
  fs::create_directory(dir / "watch" / "ordner");
  // The target is a regular file in the same folder, so only the check for links can keep this
  // name out.
  fs::create_symlink(dir / "watch" / "alt.pdf", dir / "watch" / "link.pdf");
  observer.poll_now();
  EXPECT_TRUE(events.wait_for(watch::FsEvent::created, "neu.pdf"));
  // The new text is longer, so the change shows in the size even if the file time has not moved
  // on.
  dir.write("watch/alt.pdf", "alt, aber laenger");
  observer.poll_now();
  EXPECT_TRUE(events.wait_for(watch::FsEvent::modified, "alt.pdf"));
  auto seen = events.seen();
  EXPECT_FALSE(has_name(seen, "ordner"));
  EXPECT_FALSE(has_name(seen, "link.pdf"));
  // One created and one modified event. "alt.pdf" is not reported as new, because it was there at
  // the start.
  EXPECT_EQ(seen.size(), 2u);
  observer.stop();
  EXPECT_TRUE(observer.join_for(10s));
}

TEST(PollingObserver, FailedListingStopsTheObserver) {
  test::TempDir dir;
  fs::create_directories(dir / "watch");
  Events events;
  std::atomic<int> calls{0};
  watch::PollingObserver observer(dir / "watch", 1h, events.sink(), [&calls](const fs::path& folder) {
    // The first listing succeeds and gives the baseline; the second one, set off by poll_now(),
    // fails as if the host of a network folder were gone. The observer then has to end instead of
    // trying again.
    if (++calls > 1) throw fs::filesystem_error("list", folder, std::make_error_code(std::errc::host_unreachable));
    return watch::list_regular_files(folder);
  });
  observer.start();
  EXPECT_TRUE(observer.alive());
  observer.poll_now();
  EXPECT_TRUE(observer.join_for(10s));
  EXPECT_FALSE(observer.alive());
}

}  // namespace
