// The daily clean-up loop on a manual clock: a round at once that removes the files of an expired
// batch, a day between rounds, and a failing round that is logged while the loop goes on.
#include "split/cleanup_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>

#include "core/loops.hpp"
#include "core/runtime.hpp"
#include "split/batches.hpp"
#include "split/split_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::split {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::scalar;

// Drives the clean-up coroutine by hand: the test seeds rows and files, launches the loop and
// pumps the io_context until a condition holds. The manual clock records the requested sleeps, and
// their number tells how many rounds have ended. The loop has to be cancelled while the context
// and the pool still exist, so the destructor does that before any member is destroyed.
class CleanupLoop : public ::testing::Test, public test::SplitFixture {
 protected:
  ~CleanupLoop() override {
    bool done = false;
    // The handler also runs when cancelling ends with an exception, so the wait below cannot miss
    // it.
    asio::co_spawn(ioc, loops.cancel_all(), [&](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
    // The guard kept the context from running out of work and is dropped only once the loops have
    // ended.
    work.reset();
    pool.join();
  }

  template <class F>
  void run_until(F cond) {
    // The cap on rounds and the 50 ms limit per wait turn a loop that never gets there into a
    // failed assertion.
    for (int i = 0; i < 100000 && !cond(); ++i) ioc.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(cond());
  }
  std::size_t sleeps() { return clock.sleeps().size(); }

  ManualClock clock{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}};
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::thread_pool pool{1};
  Runtime rt{ioc, pool, db(), clock, settings()};
  LoopSet loops{ioc};
};

TEST_F(CleanupLoop, FirstRoundAtOnceThenDaily) {
  auto s = db().open_session();
  const auto expired = test::seed_proposed_batch(s, settings(), 2);
  const auto waiting = test::seed_proposed_batch(s, settings(), 2, "Offen.pdf");
  // 31 days before the manual clock's present. Only the first batch gets this finish time.
  const auto old_at = UtcTime::from(clock.now() - std::chrono::hours(24 * 31)).to_db();
  s.exec("UPDATE split_batches SET status = 'DONE', finished_at = '" + old_at + "' WHERE id = '" + expired.batch_id +
         "'");
  s.exec("UPDATE processing_jobs SET status = 'SPLIT' WHERE id = '" + expired.job_id + "'");
  s.commit();

  auto& handle = loops.launch("split-cleanup", [this] { return run_split_cleanup_loop(rt); });
  // A second sleep is asked for only after a second round, so the files have been dealt with by
  // then.
  run_until([&] { return sleeps() >= 2; });
  EXPECT_FALSE(fs::exists(expired.source.parent_path()));
  EXPECT_EQ(scalar(s, "SELECT page_ocr IS NULL FROM processing_jobs WHERE id = ?", expired.job_id), "1");
  s.commit();
  // A batch still waiting in the editor keeps its file.
  EXPECT_TRUE(fs::is_regular_file(waiting.source));
  for (auto d : clock.sleeps()) EXPECT_EQ(d, CLEANUP_INTERVAL);
  EXPECT_FALSE(handle.done);
}

TEST_F(CleanupLoop, AFailedRoundIsLoggedAndTheLoopGoesOn) {
  auto s = db().open_session();
  // Without its table the round cannot query batches and fails each time.
  s.exec("DROP TABLE split_batches");
  s.commit();
  ordvena::test::LogCapture log;
  auto& handle = loops.launch("split-cleanup", [this] { return run_split_cleanup_loop(rt); });
  // Reaching the second sleep shows that the first failure did not end the loop.
  run_until([&] { return sleeps() >= 2; });
  EXPECT_TRUE(log.contains(CLEANUP_FAILED_LOG));
  EXPECT_FALSE(handle.done);
}

}  // namespace
}  // namespace ordvena::split
