// Lockouts, the network-wide lockout, forgiveness, the bounded failure table and session expiry,
// decided by PinAuth on a ManualClock.
#include <gtest/gtest.h>

#include "auth/guards.hpp"
#include "auth/pin_auth.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::auth {
namespace {

using namespace std::chrono_literals;

// Each test drives login with right or wrong PINs from chosen addresses and reads back the answer,
// the failure entry or the sessions. Time moves when a test advances the clock, so the ends of
// lockouts and sessions can be checked to the second without waiting. The fixture holds one clock,
// one Settings object and one PinAuth; the settings go into each login call, so a test can change
// them after construction. What a login answers depends on the failures before it, so the order of
// logins and clock steps matters.
const std::string kLan = "192.168.1.20";

class PinAuthTest : public ::testing::Test {
protected:
  PinAuthTest() : auth(clock) {
    settings.PIN_ENABLED = true;
    settings.PIN_CODE = "4711";
    settings.PIN_SESSION_TIMEOUT_MINUTES = 1;
  }
  LoginResult wrong(const std::string& ip = kLan) { return auth.login("0000", ip, settings); }
  LoginResult right(const std::string& ip = kLan) { return auth.login("4711", ip, settings); }
  // The result is cut to whole seconds, and 0 stands both for "no entry" and for "entry without a
  // lockout".
  long long lockout_left(const std::string& ip = kLan) {
    auto f = auth.failure(ip);
    if (!f || !f->lockout_end) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(*f->lockout_end - clock.now()).count();
  }

  // auth is built from clock, and members are built in declaration order, so clock has to stay
  // above it.
  ManualClock clock;
  config::Settings settings;
  PinAuth auth;
};

TEST_F(PinAuthTest, LockoutBeginsAtTheFifthFailureAndDoubles) {
  for (int i = 1; i <= 4; ++i) {
    auto r = wrong();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, (Json{{"success", false}, {"detail", "Falscher PIN"}}));
  }
  EXPECT_EQ(lockout_left(), 0);
  EXPECT_EQ(wrong().status, 401);  // the fifth failure is still answered 401 ...
  EXPECT_EQ(lockout_left(), 30);   // ... and locks for 30 s
  // 10.5 s into a 30 s lockout leaves 19.5 s; the message below shows 19 because the fraction is
  // cut off.
  clock.advance(10500ms);
  auto locked = right();  // even the correct PIN waits
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body["detail"], "Zu viele Fehlversuche. Bitte 19s warten.");
  EXPECT_FALSE(locked.token);
  EXPECT_EQ(auth.failure(kLan)->count, 5) << "a locked attempt is not a failure";

  clock.advance(20s);
  EXPECT_EQ(wrong().status, 401);
  EXPECT_EQ(lockout_left(), 60) << "the count is kept after the lockout ends";
  // Exactly 60 s later the lockout is over: its end instant no longer blocks.
  clock.advance(60s);
  auto ok = right();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (Json{{"success", true}}));
  ASSERT_TRUE(ok.token);
  EXPECT_EQ(ok.token->size(), 32u);
  EXPECT_EQ(ok.token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*ok.token)[12], '4') << "version-4 UUID";
  EXPECT_FALSE(auth.failure(kLan)) << "a correct PIN clears the entry";
}

TEST_F(PinAuthTest, LockoutLengthsAndCaps) {
  // counts 5..13 -> 30, 60, 120, 240, 480, 960, 1920, 3600, 3600
  const std::vector<long long> expected{30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (int i = 0; i < 4; ++i) (void)wrong();
  // From the fifth failure on, the length is 30 s times 2^(count - 5): count 11 gives 30 * 64 =
  // 1920, count 12 would give 3840 and is capped at 3600.
  for (long long seconds : expected) {
    EXPECT_EQ(wrong().status, 401);
    EXPECT_EQ(lockout_left(), seconds);
    clock.advance(std::chrono::seconds(seconds));
  }
}

TEST_F(PinAuthTest, ContainerGatewayIsNeverLockedLongerThanAMinute) {
  const std::string gateway = "192.168.65.1";
  for (int i = 0; i < 12; ++i) {
    (void)wrong(gateway);
    EXPECT_LE(lockout_left(gateway), 60);
    clock.advance(61s);
  }
  // A locked attempt would not be counted, so 12 shows that each attempt was really checked after
  // its 61 s wait.
  EXPECT_EQ(auth.failure(gateway)->count, 12);
}

TEST_F(PinAuthTest, NetworkWideLockoutSparesTheMachineItself) {
  int notifications = 0;
  for (int i = 0; i < 30; ++i) {
    // A new address each time keeps every client at one failure, so no lockout of a single address
    // can interfere.
    auto r = wrong("10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(r.status, 401);
    notifications += r.notify_lockout ? 1 : 0;
    clock.advance(1s);
  }
  EXPECT_EQ(notifications, 1) << "the 30th failure begins the episode";
  auto lan = right();
  EXPECT_EQ(lan.status, 429);
  // The oldest failure was 30 s ago: 3570 s until it leaves the hour.
  EXPECT_EQ(lan.body["detail"],
            "Zu viele Fehlversuche im Netzwerk. Die Anmeldung ist vor\u00fcbergehend gesperrt. Bitte 3570s warten.");
  EXPECT_FALSE(lan.notify_lockout) << "one notification per episode";
  EXPECT_EQ(right("127.0.0.1").status, 200);
  EXPECT_EQ(right("::1").status, 200);

  // The episode ends once the hour has passed for the oldest failures; the next one is new.
  clock.advance(3600s);
  // The last failure came at second 29 and the clock now stands at 3630, so all 30 have left the
  // hour.
  EXPECT_EQ(right().status, 200);
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(wrong("10.0.1." + std::to_string(i + 1)).notify_lockout);
  EXPECT_TRUE(wrong("10.0.2.1").notify_lockout);
}

TEST_F(PinAuthTest, IdleFailuresAreForgivenAfterADay) {
  for (int i = 0; i < 5; ++i) (void)wrong();
  ASSERT_EQ(lockout_left(), 30);
  // This stops one second short of a full day after the lockout's end, so the cleanup must still
  // keep the entry.
  clock.advance(30s + 86399s);
  auth.cleanup(true);
  ASSERT_TRUE(auth.failure(kLan)) << "idle time counts from the end of the lockout";
  EXPECT_FALSE(auth.failure(kLan)->lockout_end);
  // The day is now full. No cleanup runs before the next login, so the login itself has to start
  // the count anew instead of raising it to 6.
  clock.advance(1s);
  (void)wrong();
  EXPECT_EQ(auth.failure(kLan)->count, 1) << "the following failure counts as the first";
}

TEST_F(PinAuthTest, FullTableEvictsTheOldestUnlockedClientOrRefuses) {
  // Loopback addresses (127/8) stay clear of the network-wide lockout, so 1024 distinct clients can
  // fail. 1024 clients with one failure each; the first two are the oldest and tie in last-seen time.
  for (std::size_t i = 0; i < MAX_TRACKED_CLIENTS; ++i) {
    (void)wrong("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    if (i >= 1) clock.advance(1ms);
  }
  EXPECT_EQ(wrong("127.9.9.9").status, 401);
  EXPECT_EQ(auth.tracked_clients(), MAX_TRACKED_CLIENTS);
  EXPECT_FALSE(auth.failure("127.1.0.0")) << "oldest last-seen, smaller address on a tie";
  EXPECT_TRUE(auth.failure("127.1.0.1"));
  EXPECT_TRUE(auth.failure("127.9.9.9"));

  // Every tracked client locked: a new failing client is refused and not stored.
  PinAuth full(clock);
  // The clock stands still in this loop, so no 30 s lockout ends while the table fills and there
  // is no unlocked client to evict.
  for (std::size_t i = 0; i < MAX_TRACKED_CLIENTS; ++i) {
    const std::string ip = "127.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    for (int k = 0; k < 5; ++k) (void)full.login("0000", ip, settings);
  }
  const auto before = full.global_failure_count();
  auto refused = full.login("0000", "127.9.9.9", settings);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["detail"], "Zu viele Fehlversuche. Bitte sp\u00e4ter erneut versuchen.");
  EXPECT_FALSE(full.failure("127.9.9.9"));
  EXPECT_EQ(full.tracked_clients(), MAX_TRACKED_CLIENTS);
  EXPECT_EQ(before, GLOBAL_MAX_FAILURES);  // capped at 30 entries
}

TEST_F(PinAuthTest, PinIsComparedExactlyAsConfigured) {
  // The leading space tells exact comparison from trimming; the last login below also rules out a
  // match on the prefix.
  settings.PIN_CODE = " 1234";
  EXPECT_EQ(auth.login("1234", kLan, settings).status, 401);
  EXPECT_EQ(auth.login(" 1234", kLan, settings).status, 200);
  EXPECT_EQ(auth.login(" 12345", "10.0.0.2", settings).status, 401);
}

TEST_F(PinAuthTest, SessionsExpireAndAreNotExtendedByUse) {
  auto token = *right().token;
  EXPECT_TRUE(auth.is_session_valid(token));
  // If use renewed a session, the check at 59 s would push its end back; it still ends at 60 s.
  clock.advance(59s);
  EXPECT_TRUE(auth.is_session_valid(token));
  clock.advance(1s);
  EXPECT_FALSE(auth.is_session_valid(token));
  EXPECT_EQ(auth.session_count(), 0u);
  EXPECT_FALSE(auth.is_session_valid(""));
  EXPECT_FALSE(auth.is_session_valid("unknown"));
}

TEST_F(PinAuthTest, PinOffAnswersSuccessWithoutSession) {
  settings.PIN_ENABLED = false;
  auto r = auth.login("anything", kLan, settings);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.token);
}

}  // namespace
}  // namespace ordvena::auth
