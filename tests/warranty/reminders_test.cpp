/*
 * Calls the reminder check directly with a chosen date, so days can be stepped through without a
 * clock or a loop. A test seeds warranties relative to 15 June 2026, runs check for one or more
 * days and compares the number of reminders created with the stored notifications and flags. The
 * flags carry the state from one check to the next: they decide whether a stage (90 days, 30 days,
 * expired) is still open.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <vector>

#include "db/db_fixture.hpp"
#include "warranty/warranty_fixture.hpp"
#include "warranty/warranty_service.hpp"

namespace ordvena::warranty {
namespace {

using test::day;
using test::Flags;
using test::SeedWarranty;
using test::shift;

struct Note {
  std::string type, title, message, document_id;
};

class Reminders : public ::testing::Test {
protected:
  const db::Date today = day(2026, 6, 15);
  db::test::DbFixture fx;

  void seed(const SeedWarranty& w) {
    fx.db().run([&](db::Session& s) { test::seed_warranty(s, w); });
  }
  int check(db::Date on) {
    return fx.db().run([&](db::Session& s) { return check_warranty_reminders(s, on); });
  }
  Flags flags(const std::string& id) {
    return fx.db().run([&](db::Session& s) { return test::flags_of(s, id); });
  }
  std::vector<Note> notes() {
    return fx.db().run([&](db::Session& s) {
      std::vector<Note> out;
      // Sorted by rowid, which here is the order of insertion, so back() is the newest
      // notification.
      SQLite::Statement q(s.db(), "SELECT type, title, message, document_id FROM notifications ORDER BY rowid");
      while (q.executeStep())
        out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                       q.getColumn(3).getString()});
      return out;
    });
  }
};

TEST_F(Reminders, ExpiringTextsNameTheRealDaysLeft) {
  struct Case {
    int days;
    const char* title;
  };
  // 45 and 15 lie between the stages and show that the title counts the days really left, not the
  // stage. One day and zero days have wording of their own.
  const std::vector<Case> cases = {
      {90, "Garantie läuft in 90 Tagen ab: P90"},
      {45, "Garantie läuft in 45 Tagen ab: P45"},
      {30, "Garantie läuft in 30 Tagen ab: P30"},
      {15, "Garantie läuft in 15 Tagen ab: P15"},
      {1, "Garantie läuft morgen ab: P1"},
      {0, "Garantie läuft heute ab: P0"},
  };
  for (const auto& c : cases) {
    seed({.id = "w" + std::to_string(c.days), .end = shift(today, c.days), .recorded = shift(today, -200),
          .product = "P" + std::to_string(c.days)});
  }
  // One day beyond the 90-day stage, so this row must add nothing to the count.
  seed({.id = "w91", .end = shift(today, 91), .recorded = shift(today, -200), .product = "P91"});

  EXPECT_EQ(check(today), static_cast<int>(cases.size()));
  const auto n = notes();
  ASSERT_EQ(n.size(), cases.size());
  // Selected in order of the end date.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases run from 90 days down to 0, the notifications from the earliest end date up. Index
    // 0 therefore belongs to the last case (P0) and index 5 to the first (P90).
    const auto& c = cases[cases.size() - 1 - i];
    EXPECT_EQ(n[i].type, "WARRANTY_EXPIRING");
    EXPECT_EQ(n[i].title, c.title);
    EXPECT_EQ(n[i].document_id, "doc-w" + std::to_string(c.days));
  }
  EXPECT_EQ(n[0].message, "Die Garantie für 'P0' läuft am 15.06.2026 ab.");
  EXPECT_EQ(flags("w91"), (Flags{false, false, false, false}));
  EXPECT_EQ(flags("w90"), (Flags{true, true, false, false}));
  // With 30 days left both stages are reached, yet only one notification is written. Setting both
  // flags keeps the 90-day stage from being made up for later.
  EXPECT_EQ(flags("w30"), (Flags{true, true, true, false}));
  // A second check the same day creates nothing.
  EXPECT_EQ(check(today), 0);
  EXPECT_EQ(notes().size(), cases.size());
}

TEST_F(Reminders, NinetyThenThirtyDayReminderThenExpired) {
  // Ends on 16 July 2026. With 31 days left only the 90-day stage is open, which leaves the 30-day
  // one for the next day.
  seed({.id = "w", .end = shift(today, 31), .recorded = shift(today, -100)});
  EXPECT_EQ(check(today), 1);
  EXPECT_EQ(notes().back().title, "Garantie läuft in 31 Tagen ab: Waschmaschine");
  EXPECT_EQ(check(today), 0);
  EXPECT_EQ(check(shift(today, 1)), 1);
  EXPECT_EQ(notes().back().title, "Garantie läuft in 30 Tagen ab: Waschmaschine");
  // Day 31 is the end date itself. The warranty still runs on that day, so the expired notice must
  // not come yet.
  for (int d = 2; d <= 31; ++d) EXPECT_EQ(check(shift(today, d)), 0) << d;
  // Ended yesterday (seen from the day after the end).
  EXPECT_EQ(check(shift(today, 32)), 1);
  EXPECT_EQ(notes().back().type, "WARRANTY_EXPIRED");
  EXPECT_EQ(notes().back().title, "Garantie abgelaufen: Waschmaschine");
  EXPECT_EQ(notes().back().message, "Die Garantie für 'Waschmaschine' ist am 16.07.2026 abgelaufen.");
  EXPECT_EQ(flags("w"), (Flags{true, true, true, true}));
  EXPECT_EQ(check(shift(today, 33)), 0);
  EXPECT_EQ(notes().size(), 3u);
}

TEST_F(Reminders, RecordedLateGetsOneReminderNotTwo) {
  // Entered with 15 days left, when the 90-day and 30-day stages have both been reached. The
  // single reminder closes both, so the days up to the end stay silent.
  seed({.id = "w", .end = shift(today, 15), .recorded = today});
  EXPECT_EQ(check(today), 1);
  EXPECT_EQ(notes().back().title, "Garantie läuft in 15 Tagen ab: Waschmaschine");
  EXPECT_EQ(flags("w"), (Flags{true, true, true, false}));
  for (int d = 1; d <= 15; ++d) EXPECT_EQ(check(shift(today, d)), 0) << d;
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(Reminders, ExpiredWindowAndRecordingDay) {
  // The look-back covers seven days: an end on 8 June ("seven") is still reported on 15 June, an
  // end on 7 June ("eight") is not.
  seed({.id = "three", .end = shift(today, -3), .recorded = shift(today, -30)});
  seed({.id = "seven", .end = shift(today, -7), .recorded = shift(today, -30)});
  seed({.id = "eight", .end = shift(today, -8), .recorded = shift(today, -30)});
  seed({.id = "late", .end = shift(today, -1), .recorded = today});
  // Recorded on the very day it ended, which still counts as known in time. "late" was entered one
  // day after its end and gets no notice.
  seed({.id = "sameday", .end = shift(today, -2), .recorded = shift(today, -2)});
  seed({.id = "gone", .end = shift(today, -2), .recorded = shift(today, -30), .doc_status = "DELETED"});

  EXPECT_EQ(check(today), 3);
  const auto n = notes();
  ASSERT_EQ(n.size(), 3u);
  // Ordered by end date (7, 3 and 2 days ago), not by the order of seeding.
  EXPECT_EQ(n[0].document_id, "doc-seven");
  EXPECT_EQ(n[1].document_id, "doc-three");
  EXPECT_EQ(n[2].document_id, "doc-sameday");
  for (const auto& note : n) EXPECT_EQ(note.type, "WARRANTY_EXPIRED");

  EXPECT_EQ(flags("three"), (Flags{true, true, true, true}));
  // Recorded after its end: no reminder, but all flags set so it is never picked up again.
  EXPECT_EQ(flags("late"), (Flags{false, true, true, true}));
  // Outside the look-back window, and deleted documents: not touched at all.
  EXPECT_EQ(flags("eight"), (Flags{false, false, false, false}));
  EXPECT_EQ(flags("gone"), (Flags{false, false, false, false}));
}

TEST_F(Reminders, ExpiredWithoutKnownRecordingDayUsesTheLookBack) {
  seed({.id = "w", .end = shift(today, -5)});
  fx.db().run([&](db::Session& s) {
    // Makes the recording day unreadable. The check must then neither fail nor skip the row; an
    // end five days ago lies within the look-back and is reported.
    s.exec("UPDATE warranty_info SET created_at = 'unlesbar'");
    s.commit();
  });
  EXPECT_EQ(check(today), 1);
  EXPECT_EQ(notes().back().type, "WARRANTY_EXPIRED");
}

TEST_F(Reminders, FlagsAlreadySetAreRespected) {
  // Each row is inside a stage whose flag is already set: 60 days left with the 90-day flag, 10
  // days with both, and ended with the expired flag.
  seed({.id = "a", .end = shift(today, 60), .recorded = shift(today, -200), .flag90 = true});
  seed({.id = "b", .end = shift(today, 10), .recorded = shift(today, -200), .flag90 = true, .flag30 = true});
  seed({.id = "c", .end = shift(today, -2), .recorded = shift(today, -200), .flag0 = true});
  EXPECT_EQ(check(today), 0);
  EXPECT_TRUE(notes().empty());
  // The row was seeded with the expired flag alone. The check closes the two earlier stages as
  // well, but the sent flag stays false because no reminder was written.
  EXPECT_EQ(flags("c"), (Flags{false, true, true, true}));
}

}  // namespace
}  // namespace ordvena::warranty
