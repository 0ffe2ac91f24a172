/*
 * Drives `run_periodic` and `LoopSet` one event-loop handler at a time, with a manual clock that
 * records waits instead of spending them, so hour-long periods pass at once. A `Script` decides
 * what each round does, `loop_for` wraps it in a `PeriodicLoop`, and `run_rounds` steps the event
 * loop until enough rounds have begun and then cancels. The results compared are recorded waits,
 * round counts, the exception that ended the loop and log text. Loops hold their script by
 * reference, so the script must outlive them.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/loops.hpp"
#include "core/periodic_loop.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace ordvena {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a round does, in order; the last entry repeats.
enum class Step { ok, at_once, wait_5s, fail };

struct Script {
  std::vector<Step> steps;
  int rounds = 0;
  asio::awaitable<std::optional<Clock::Duration>> round() {
    // The index stops at the last entry, so {fail, ok} plays as fail, ok, ok. `steps` must not be
    // empty, because `size() - 1` would wrap around.
    const Step step = steps[std::min<std::size_t>(static_cast<std::size_t>(rounds), steps.size() - 1)];
    ++rounds;
    // Suspends after the round has been counted, so `run_one` returns and the caller can stop
    // while the round is still under way.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (step == Step::fail) throw std::runtime_error("kaputt");
    // Zero asks for the next round at once, a duration replaces the period for one wait, and no
    // value means the normal period.
    if (step == Step::at_once) co_return Clock::Duration::zero();
    if (step == Step::wait_5s) co_return std::chrono::seconds(5);
    co_return std::nullopt;
  }
};

// Runs the loop until it has begun round `rounds`, then cancels it; returns how it ended. `waits`
// receives the waits before that round (the cancellation reaches the loop asynchronously, so it may
// begin one more wait before it ends).
std::exception_ptr run_rounds(ManualClock& clock, PeriodicLoop loop, Script& script, int rounds,
                              std::vector<Clock::Duration>* waits = nullptr) {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr ended;
  asio::co_spawn(ioc, run_periodic(clock, std::move(loop)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   // A separate flag is needed because the exception pointer is null when a loop
                   // ends normally.
                   done = true;
                   ended = e;
                 }));
  while (!done && script.rounds < rounds) ioc.run_one();
  if (waits) *waits = clock.sleeps();
  // A loop that has already failed needs no cancelling. Otherwise the handler still has to run
  // before this function returns, as it writes to local variables.
  if (!done) signal.emit(asio::cancellation_type::all);
  while (!done) ioc.run_one();
  return ended;
}

// Period and error wait differ, so a recorded wait shows which of them was used.
PeriodicLoop loop_for(Script& script) {
  PeriodicLoop loop;
  loop.name = "Testschleife";
  loop.period = 1h;
  loop.error_wait = 10min;
  loop.round = [&script] { return script.round(); };
  return loop;
}

TEST(PeriodicLoop, WaitsWhatEachRoundAsksForAndEndsByCancellation) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool first_at_once;
    std::vector<Clock::Duration> sleeps;  // before the fourth round begins
  };
  // In the second case rounds one and two add no wait and round three asks for the normal period,
  // so a single hour is recorded before round four.
  const std::vector<Case> cases = {
      {"the period after ordinary rounds", {Step::ok}, true, {1h, 1h, 1h}},
      {"no wait when a round asks for the next at once", {Step::at_once, Step::at_once, Step::ok}, true, {1h}},
      {"a wait of the round's own", {Step::wait_5s, Step::ok}, true, {5s, 1h, 1h}},
      {"the error wait after a failed round", {Step::fail, Step::ok}, true, {10min, 1h, 1h}},
      {"a period before the first round", {Step::ok}, false, {1h, 1h, 1h, 1h}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    Script script{c.steps};
    auto loop = loop_for(script);
    loop.first_round_at_once = c.first_at_once;
    test::LogCapture logs;
    std::vector<Clock::Duration> waits;
    auto ended = run_rounds(clock, std::move(loop), script, 4, &waits);
    EXPECT_EQ(waits, c.sleeps) << c.what;
    EXPECT_TRUE(is_cancellation(ended)) << c.what << ": a cancelled loop ends with the cancellation";
    const bool failed = c.steps.front() == Step::fail;
    // Checked in both directions: the error line must appear after a failed round and must be
    // absent otherwise.
    EXPECT_EQ(logs.contains("Fehler in Testschleife: runtime_error: kaputt"), failed) << c.what << logs.dump();
  }
}

TEST(PeriodicLoop, FailureEndsTheLoopWithoutAnErrorWaitAndReachesTheReporterOtherwise) {
  ManualClock clock;
  Script failing{{Step::fail}};
  auto loop = loop_for(failing);
  // With no error wait there is nothing to resume after, so the first failure ends the loop long
  // before the five rounds allowed.
  loop.error_wait.reset();
  auto ended = run_rounds(clock, std::move(loop), failing, 5);
  EXPECT_EQ(failing.rounds, 1);
  // Fatal on failure, because rethrowing a null exception pointer is undefined.
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), std::runtime_error);

  std::vector<std::string> reported;
  Script twice{{Step::fail, Step::fail, Step::ok}};
  auto reporting = loop_for(twice);
  // The error wait is still set here, so the loop survives both failures and each one reaches the
  // callback before round three begins.
  reporting.on_error = [&reported](const std::exception& e) { reported.emplace_back(e.what()); };
  (void)run_rounds(clock, std::move(reporting), twice, 3);
  EXPECT_EQ(reported, (std::vector<std::string>{"kaputt", "kaputt"}));
}

TEST(LoopSet, CancelAllEndsEveryLoopAndSuppressedLoopsNeverStart) {
  asio::io_context ioc;
  ManualClock clock;
  LoopSet loops(ioc);
  // Set before the launches: a suppressed loop is marked done at once and is not counted as
  // running.
  loops.suppressed = {"unterdrueckt"};
  Script a{{Step::ok}}, b{{Step::ok}}, c{{Step::ok}};
  // The manual clock never blocks: the loops take turns on the event loop until cancelled.
  auto& first = loops.launch("erste", [&] { return run_periodic(clock, loop_for(a)); });
  auto& second = loops.launch("zweite", [&] { return run_periodic(clock, loop_for(b)); });
  auto& never = loops.launch("unterdrueckt", [&] { return run_periodic(clock, loop_for(c)); });
  EXPECT_TRUE(never.done);
  while (a.rounds < 3 || b.rounds < 3) ioc.run_one();
  EXPECT_EQ(loops.running(), 2u);
  // Starts capturing after the loops are running, so it sees what is logged while they are being
  // cancelled.
  test::LogCapture logs;
  bool cancelled = false;
  // `cancel_all` is itself a coroutine and needs the same event loop to be stepped until it
  // completes; by then both loops must have ended.
  asio::co_spawn(ioc, loops.cancel_all(), [&](std::exception_ptr) { cancelled = true; });
  while (!cancelled) ioc.run_one();
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(loops.running(), 0u);
  EXPECT_EQ(c.rounds, 0);
  EXPECT_FALSE(logs.contains("beendet mit Fehler")) << logs.dump();
}

}  // namespace
}  // namespace ordvena
