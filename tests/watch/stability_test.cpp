// The stability rule against a real file that a simulated scanner keeps writing, on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"
#include "watch/stability.hpp"
#include "support/manual_clock.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ordvena;
using namespace std::chrono_literals;

namespace {

// State that scripted_read changes during a run. The test owns it, so counters such as reads can
// still be checked afterwards.
struct Scanner {
  fs::path file;
  int chunks_left = 0;     // reads during which the scanner is still writing
  int reads = 0;
  // The first read is number 1, so -1 never matches and the file stays.
  int remove_at_read = -1;  // delete the file before this read (1-based)
  bool touch_always = false;  // the file changes before every read
};

// Takes a pointer, so the Scanner must outlive the coroutine. The append comes before the
// signature is taken, so a read that writes already reports the larger size. Removal suits only a
// scanner with nothing left to write: opening for append would create the file again.
asio::awaitable<std::optional<watch::FileSignature>> scripted_read(Scanner* s) {
  ++s->reads;
  if (s->reads == s->remove_at_read) fs::remove(s->file);
  if (s->chunks_left > 0 || s->touch_always) {
    if (s->chunks_left > 0) --s->chunks_left;
    std::ofstream out(s->file, std::ios::app | std::ios::binary);
    out << std::string(s->touch_always ? 1 : 256 * 1024, 'x');  // 20 chunks of 256 KiB: a 5 MB scan
  }
  co_return watch::read_signature(s->file);
}

asio::awaitable<bool> never_held() { co_return false; }

struct Run {
  watch::StabilityResult result;
  std::vector<Clock::Duration> sleeps;
};

// Everything runs on this thread, so ioc.run() must finish before fut.get(), which would otherwise
// block forever. An exception escaping the check would be rethrown by get() and fail the test.
Run run(Scanner& scanner, std::optional<watch::FileSignature> left = std::nullopt, watch::HeldCheck held = never_held) {
  asio::io_context ioc;
  ManualClock clock;
  auto* s = &scanner;
  watch::SignatureReader read = [s] { return scripted_read(s); };
  auto fut = asio::co_spawn(ioc, watch::wait_until_stable(clock, scanner.file, read, held, left), asio::use_future);
  ioc.run();
  return Run{fut.get(), clock.sleeps()};
}

// Matches the exact duration, so the 1 s polls are counted apart from the initial 2 s sleep.
int count_of(const std::vector<Clock::Duration>& sleeps, Clock::Duration d) {
  int n = 0;
  for (auto s : sleeps) n += s == d ? 1 : 0;
  return n;
}

TEST(Stability, FileWrittenOverTwentySecondsIsStableAfterThreeQuietPolls) {
  test::TempDir dir;
  Scanner scanner{dir.write("scan.pdf", "%PDF"), 21};  // first look + 20 polls while writing
  auto r = run(scanner);
  EXPECT_EQ(r.result.state, watch::Stability::stable);
  // The 4 bytes of "%PDF" plus 21 chunks of 262144 bytes: 5505028.
  EXPECT_EQ(r.result.signature.size, 4u + 21u * 256u * 1024u);
  ASSERT_FALSE(r.sleeps.empty());
  EXPECT_EQ(r.sleeps.front(), 2s);
  // 20 polls that saw the file grow, then 3 quiet ones.
  EXPECT_EQ(count_of(r.sleeps, 1s), 23);
}

TEST(Stability, EmptyFileIsNeverStable) {
  test::TempDir dir;
  Scanner scanner{dir.write("leer.pdf", ""), 0};
  test::LogCapture logs;
  auto r = run(scanner);
  EXPECT_EQ(r.result.state, watch::Stability::still_writing);
  // An empty file never changes, so three quiet polls alone would pass it; instead the polls run
  // to the limit.
  EXPECT_EQ(count_of(r.sleeps, 1s), watch::MAX_STABILITY_POLLS);
  EXPECT_TRUE(logs.contains("Datei " + scanner.file.string() +
                            " wird noch geschrieben (nach 600 s) — bleibt liegen, neuer Versuch später"))
      << logs.dump();
}

TEST(Stability, FileThatKeepsChangingStaysAfterTenMinutes) {
  test::TempDir dir;
  Scanner scanner{dir.write("langsam.pdf", "%PDF"), 0};
  scanner.touch_always = true;
  auto r = run(scanner);
  EXPECT_EQ(r.result.state, watch::Stability::still_writing);
  // One first look, then one read per poll.
  EXPECT_EQ(scanner.reads, 1 + watch::MAX_STABILITY_POLLS);
}

TEST(Stability, FileRemovedDuringTheCheck) {
  test::TempDir dir;
  test::LogCapture logs;
  Scanner scanner{dir.write("weg.pdf", "%PDF"), 0};
  // Reads 1 and 2 find the file; read 3, the second poll, deletes it first and finds nothing.
  scanner.remove_at_read = 3;
  auto r = run(scanner);
  EXPECT_EQ(r.result.state, watch::Stability::gone);
  EXPECT_TRUE(logs.contains("Datei wurde während Stabilitäts-Check entfernt: " + scanner.file.string()));

  // Only the path is built here, so even the first look finds no file.
  Scanner gone_at_once{dir / "nie.pdf", 0};
  EXPECT_EQ(run(gone_at_once).result.state, watch::Stability::gone);
}

TEST(Stability, UnchangedFileLeftInPlaceIsNotImportedAgain) {
  test::TempDir dir;
  Scanner scanner{dir.write("liegt.pdf", "%PDF-1.4"), 0};
  auto sig = watch::read_signature(scanner.file);
  auto r = run(scanner, sig);
  EXPECT_EQ(r.result.state, watch::Stability::already_imported);
  // The first look already matches the given signature, so no poll follows.
  EXPECT_EQ(scanner.reads, 1);

  // Once it changes, it is a new file again.
  Scanner changed{scanner.file, 1};
  // The one chunk is appended before the first look, so the signature differs from sig from the
  // start.
  EXPECT_EQ(run(changed, sig).result.state, watch::Stability::stable);
}

// Calls 1 and 2 report the file as held, call 3 as free.
asio::awaitable<bool> held_twice(int* calls) { co_return ++*calls <= 2; }
// The co_return makes this a coroutine, so the exception surfaces when the result is awaited, not
// at the call.
asio::awaitable<bool> check_fails() {
  throw std::runtime_error("kaputt");
  co_return false;
}

TEST(Stability, HeldFileRestartsTheQuietCountAndAFailedCheckStops) {
  test::TempDir dir;
  Scanner scanner{dir.write("offen.pdf", "%PDF"), 0};
  int calls = 0;
  auto r = run(scanner, std::nullopt, [&calls] { return held_twice(&calls); });
  EXPECT_EQ(r.result.state, watch::Stability::stable);
  EXPECT_EQ(calls, 3);
  // Three quiet polls before each of the three held checks: 3 * 3 = 9.
  EXPECT_EQ(count_of(r.sleeps, 1s), 9);

  Scanner other{dir.write("pruefung.pdf", "%PDF"), 0};
  EXPECT_EQ(run(other, std::nullopt, [] { return check_fails(); }).result.state, watch::Stability::check_failed);
}

}  // namespace
