// The scheduler round over the accounts (backlog, skipped and invalid accounts) and the manual fetch
// that waits for a scheduled one, against Dovecot with the injected clock.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>

#include "mail/fetch_fixture.hpp"
#include "mail/scheduler.hpp"
#include "support/log_capture.hpp"

namespace ordvena::mail::test {
namespace {

using ordvena::test::text_mail;

// Puts mails into a Dovecot mailbox, runs scheduler rounds or manual fetches on the fixture's
// io_context, and checks the outcome in processed_emails, the mailbox folders and the requests to
// the fake model. Scheduler and manual fetch get the same AccountFetchLocks, which is how one sees
// that the other is busy. record_text collects progress texts for manual_fetch; it takes its text
// by value because an awaitable starts only when awaited, and its frame must own the text until
// then.
boost::asio::awaitable<void> record_text(std::vector<std::string>* texts, std::optional<std::string> text) {
  texts->push_back(text.value_or(""));
  co_return;
}

// The callback lives in this coroutine's frame, so its address stays valid until the fetch
// returns. The objects behind the pointers belong to the caller and must outlive the coroutine;
// *out stays empty until the fetch is done.
boost::asio::awaitable<void> manual_fetch(std::int64_t id, MailContext* ctx, AccountFetchLocks* locks,
                                          std::vector<std::string>* texts, std::optional<EmailFetchResult>* out) {
  const ProgressCallback progress = [texts](std::optional<double>, std::optional<std::string> t) {
    return record_text(texts, std::move(t));
  };
  *out = co_await run_manual_fetch(id, *ctx, *locks, &progress);
}

class SchedulerTest : public FetchTest {
protected:
  // The model calls each mail irrelevant, so the tests can count mails without producing
  // documents.
  SchedulerTest() { fake.set_chat_content(relevance_answer(false, "Werbung")); }
  void add_mails(int n) {
    for (int i = 0; i < n; ++i) {
      // The user is part of the message id, so mailboxes on the shared Dovecot do not repeat each
      // other's ids. A second call for the same user would.
      dovecot().add_mail(user, text_mail("m" + std::to_string(i) + "@" + user, "Mail " + std::to_string(i), "x"));
    }
  }
  void tick() { run(scheduler.run_scheduler_tick()); }

  // Declared before the scheduler, so it is built first and destroyed last.
  AccountFetchLocks locks;
  MailScheduler scheduler{*ctx, locks};
};

TEST_F(SchedulerTest, BacklogWorksOffALargeMailboxInRunsOfTheLimit) {
  add_mails(60);
  AccountOptions o;
  o.schedule_type = "IDLE";
  auto id = add_account(o);
  // Runs of at most 25 work off 60 mails as 25, 25 and 10. The account stays in the backlog until
  // the last of them is done.
  const long long expected[] = {25, 50, 60};
  for (long long done : expected) {
    tick();  // the clock stands still: after the first run only the backlog makes the account due
    EXPECT_EQ(count("SELECT COUNT(*) FROM processed_emails"), done);
    EXPECT_EQ(scheduler.backlog().count(id) > 0, done < 60);
  }
  // One round more must change nothing: 60 distinct ids and 60 model requests show that no mail
  // was judged twice.
  tick();
  EXPECT_EQ(count("SELECT COUNT(DISTINCT message_id) FROM processed_emails"), 60);
  EXPECT_EQ(fake.requests("/api/chat").size(), 60u);
  EXPECT_TRUE(dovecot().mails(user).empty());
  EXPECT_EQ(dovecot().mails(user, "Ordvena.Verarbeitet").size(), 60u);
}

TEST_F(SchedulerTest, LoopWaitsTheIntervalBeforeEachTickAndEndsOnCancellation) {
  ordvena::test::LogCapture logs;
  // 30 mails need two runs, 25 and 5, so the loop has to wait at least twice.
  add_mails(30);
  AccountOptions o;
  o.schedule_type = "IDLE";
  add_account(o);
  boost::asio::cancellation_signal stop;
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(ioc, run_email_scheduler(scheduler),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  // A stopped io_context returns from run_one without doing work, and the loop below would then
  // never end.
  ioc.restart();
  // The loop waits on the manual clock, which moves at once: drive it until both runs are done.
  while (count("SELECT COUNT(*) FROM processed_emails") < 30) ioc.run_one();
  // Cancelling only requests the end. The context must be driven on until the handler sets the
  // flag, since that handler refers to a local variable.
  stop.emit(boost::asio::cancellation_type::terminal);
  while (!ended) ioc.run_one();

  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  for (const auto& d : sleeps) EXPECT_EQ(d, std::chrono::seconds(60));
  EXPECT_TRUE(logs.contains("E-Mail-Scheduler gestartet (Intervall: 60s, Zeitzone: Europe/Berlin)")) << logs.dump();
  EXPECT_TRUE(logs.contains("E-Mail-Scheduler beendet")) << logs.dump();
  EXPECT_TRUE(dovecot().mails(user).empty());
}

TEST_F(SchedulerTest, ManualAccountsNeverEnterTheBacklog) {
  add_mails(30);
  auto id = add_account();  // MANUAL
  // Five mails are left over, yet the following round leaves them alone: the count stays at 25.
  auto r = run(run_manual_fetch(id, *ctx, locks, nullptr));
  EXPECT_EQ(r.total, 25);
  EXPECT_EQ(r.remaining, 5);
  tick();
  EXPECT_TRUE(scheduler.backlog().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_emails"), 25);
}

TEST_F(SchedulerTest, LockedAndInvalidAccountsAreSkippedOthersRun) {
  add_mails(2);
  AccountOptions idle;
  idle.schedule_type = "IDLE";
  auto busy = add_account(idle);
  AccountOptions broken;
  broken.schedule_type = "CRON";
  broken.cron = "0 8 * *";
  auto invalid = add_account(broken);
  auto ok = add_account(idle);

  // The test holds the lock in place of a running fetch, so the round has to pass this account by.
  ASSERT_TRUE(locks.account_fetch_lock(busy).try_lock());
  tick();
  locks.account_fetch_lock(busy).unlock();
  EXPECT_EQ(scalar("SELECT last_checked_at FROM email_accounts WHERE id = " + std::to_string(busy)), "");
  // The four-field expression is reported in the account's last_error and does not stop the round
  // for the others.
  EXPECT_EQ(scalar("SELECT last_error FROM email_accounts WHERE id = " + std::to_string(invalid)),
            CRON_INVALID_STORED_MESSAGE);
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_emails WHERE email_account_id = " + std::to_string(ok)), 2);
}

TEST_F(SchedulerTest, ManualFetchWaitsForTheScheduledOne) {
  add_mails(1);
  auto id = add_account();
  auto& lock = locks.account_fetch_lock(id);
  ASSERT_TRUE(lock.try_lock());
  std::vector<std::string> texts;
  std::optional<EmailFetchResult> result;
  boost::asio::co_spawn(ioc, manual_fetch(id, ctx.get(), &locks, &texts, &result), boost::asio::detached);
  ioc.restart();
  // poll runs only what is ready and then returns, which leaves the fetch waiting at the held
  // lock.
  ioc.poll();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), WAITING_FOR_SCHEDULED_FETCH);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_emails"), 0);
  lock.unlock();
  // The poll may have left the context stopped, in which case run would return at once.
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->irrelevant, 1);
  // The manual fetch took the lock itself and must have given it back.
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace ordvena::mail::test
