/*
 * Runs the warranty reminder coroutine on a real io_context, with a clock whose sleeps end only
 * when the test says so. Each test launches the loop through the LoopSet and pumps the io_context
 * in run_until until the loop is parked in sleep_for. Only then does it read the notification
 * count and the captured log lines. Calling release moves the clock on and starts the next round.
 * The clock, the runtime and the database have to stay alive until the loop has been cancelled,
 * which the fixture's destructor sees to.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/base_sink.h>

#include <SQLiteCpp/Statement.h>

#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "db/db_fixture.hpp"
#include "core/loops.hpp"
#include "core/runtime.hpp"
#include "warranty/reminders.hpp"
#include "warranty/warranty_fixture.hpp"

namespace ordvena::warranty {
namespace {

namespace asio = boost::asio;
using test::day;
using test::shift;

// A clock whose waits last until the test releases them (or the loop is cancelled): the loop's
// rhythm is observed step by step without any real waiting.
class GatedClock final : public Clock {
public:
  explicit GatedClock(WallTime start) : wall_(start) {}
  [[nodiscard]] WallTime now() const override { return wall_; }
  [[nodiscard]] MonoTime monotonic() const override { return MonoTime{}; }
  asio::awaitable<void> sleep_for(Duration d) override {
    // Recorded before the coroutine suspends, so sleeps.size() == 2 together with waiting() means
    // that the second wait has really begun.
    sleeps.push_back(d);
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The timer lives in this coroutine's frame, so the pointer is valid only while the wait lasts
    // and is cleared as soon as the coroutine resumes.
    timer_ = &timer;
    // Released or cancelled: both end the wait with operation_aborted, told apart by released_.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    timer_ = nullptr;
    // A cancelled wait has to leave as an exception, or the loop would take it for a finished
    // sleep and run another check.
    if (!released_) throw boost::system::system_error(asio::error::operation_aborted);
    released_ = false;
  }
  [[nodiscard]] bool waiting() const { return timer_ != nullptr; }
  // Ends the current wait with the clock moved on by `d`.
  void release(Duration d) {
    // Needs a wait in progress, because timer_ is dereferenced below. The time and the flag are
    // set before the cancel, so the resumed coroutine finds both in place.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    released_ = true;
    timer_->cancel();
  }

  std::vector<Duration> sleeps;

private:
  WallTime wall_;
  asio::steady_timer* timer_ = nullptr;
  bool released_ = false;
};

class Lines final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<std::string> lines;

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into the logger's buffer, so the text is copied. It carries no
    // timestamp or level, which lets logged() compare whole lines.
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

class ReminderLoop : public ::testing::Test {
protected:
  ReminderLoop() {
    logging::configure("INFO");
    logging::add_sink(sink);
    settings.TIMEZONE = "Europe/Berlin";
  }
  // The loops refer to rt and the clock, so they must end before the members are destroyed. The
  // work guard is released only afterwards, since run_until still needs the io_context to wait.
  ~ReminderLoop() override {
    bool done = false;
    asio::co_spawn(ioc, loops.cancel_all(), [&](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
    work.reset();
    logging::remove_sink(sink);
  }

  template <class F>
  void run_until(F cond) {
    // Runs at most one handler per turn, so the condition is looked at again after each step. A
    // failed assertion leaves only this function, not the calling test.
    for (int i = 0; i < 100000 && !cond(); ++i) ioc.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(cond());
  }
  long long notifications() {
    return fx.db().run([](db::Session& s) {
      SQLite::Statement q(s.db(), "SELECT count(*) FROM notifications");
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }
  bool logged(const std::string& text) {
    return std::find(sink->lines.begin(), sink->lines.end(), text) != sink->lines.end();
  }

  const db::Date today = day(2026, 6, 15);
  db::test::DbFixture fx;
  std::shared_ptr<Lines> sink = std::make_shared<Lines>();
  config::Settings settings;
  asio::io_context ioc;
  // Keeps run_one_for waiting while the check runs on the worker pool.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::shared_ptr<GatedClock> clock =
      std::make_shared<GatedClock>(std::chrono::sys_days{day(2026, 6, 15)} + std::chrono::hours{10});
  asio::thread_pool pool{1};
  db::Database database{fx.path()};
  Runtime rt{ioc, pool, database, *clock, settings};
  LoopSet loops{ioc};
};

TEST_F(ReminderLoop, ChecksAtOnceThenHourlyAndEndsOnCancel) {
  fx.db().run([&](db::Session& s) {
    // With 31 days left, the 90-day reminder is due at once. One hour later it is still 15 June;
    // another 24 hours bring 16 June and 30 days left.
    test::seed_warranty(s, {.id = "w", .end = shift(today, 31), .recorded = shift(today, -100)});
  });
  auto& handle = loops.launch("warranty", [this] { return run_warranty_reminders(rt); });
  run_until([&] { return clock->waiting(); });
  EXPECT_TRUE(logged("Garantie-Reminder-Service gestartet"));
  EXPECT_EQ(notifications(), 1);
  EXPECT_TRUE(logged("1 Garantie-Erinnerungen erstellt"));

  // An hour later: nothing new. A day later: the 30-day reminder.
  clock->release(std::chrono::hours(1));
  // The count is needed as well: right after release() the old timer is still registered, so
  // waiting() alone would be true before the loop has resumed.
  run_until([&] { return clock->sleeps.size() == 2 && clock->waiting(); });
  EXPECT_EQ(notifications(), 1);
  clock->release(std::chrono::hours(24));
  run_until([&] { return clock->sleeps.size() == 3 && clock->waiting(); });
  EXPECT_EQ(notifications(), 2);
  for (auto d : clock->sleeps) EXPECT_EQ(d, std::chrono::seconds(3600));

  bool done = false;
  asio::co_spawn(ioc, loops.cancel(handle), [&](std::exception_ptr) { done = true; });
  run_until([&] { return done; });
  EXPECT_TRUE(handle.done);
}

TEST_F(ReminderLoop, AFailedCheckIsLoggedAndTheLoopGoesOn) {
  fx.db().run([](db::Session& s) {
    s.exec("DROP TABLE notifications");
    // The loop works through its own Database on the same path, so the drop must be committed for
    // it to take effect there.
    s.commit();
  });
  fx.db().run([&](db::Session& s) { test::seed_warranty(s, {.id = "w", .end = shift(today, 10)}); });
  auto& handle = loops.launch("warranty", [this] { return run_warranty_reminders(rt); });
  run_until([&] { return clock->waiting(); });
  const bool failed_logged = std::any_of(sink->lines.begin(), sink->lines.end(), [](const std::string& l) {
    return l.rfind("Fehler im Garantie-Reminder-Service", 0) == 0;
  });
  EXPECT_TRUE(failed_logged);
  clock->release(std::chrono::hours(1));
  // The table is still missing in the second round, so reaching another wait shows that repeated
  // failures do not end the loop either.
  run_until([&] { return clock->sleeps.size() == 2 && clock->waiting(); });
  EXPECT_FALSE(handle.done);
  // The failed check changed nothing: the flags were rolled back with it.
  EXPECT_EQ(fx.db().run([](db::Session& s) { return test::flags_of(s, "w"); }), (test::Flags{false, false, false, false}));
}

}  // namespace
}  // namespace ordvena::warranty
