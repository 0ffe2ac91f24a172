/*
 * Tests the warranty endpoints over HTTP requests to a test server whose clock stands still at
 * 10:00 UTC on 15 June 2026. Rows are seeded straight into the server's database, requests go
 * through the routes, and the results are checked in the JSON answer, the reminder flags and the
 * audit log. Every date is either fixed or counted from today, which has to name the same day as
 * the frozen clock, or the expected days_remaining and status filters no longer fit.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <memory>

#include "startup/application.hpp"
#include "db/database.hpp"
#include "support/app/test_server.hpp"
#include "support/frozen_clock.hpp"
#include "warranty/routes.hpp"
#include "warranty/warranty_fixture.hpp"

namespace ordvena::warranty {
namespace {

using test::day;
using test::Flags;
using test::SeedWarranty;
using test::shift;

// 2026-06-15 10:00 UTC: the same calendar day in Berlin.
const Clock::WallTime kNow{std::chrono::sys_days{day(2026, 6, 15)} + std::chrono::hours{10}};

class WarrantyApi : public ::testing::Test {
protected:
  WarrantyApi() {
  }

  void seed(const SeedWarranty& w) {
    server.app().db().run([&](db::Session& s) { test::seed_warranty(s, w); });
  }
  Flags flags(const std::string& id) {
    return server.app().db().run([&](db::Session& s) { return test::flags_of(s, id); });
  }
  std::vector<std::string> audits() {
    return server.app().db().run([&](db::Session& s) {
      std::vector<std::string> out;
      // Joins each entry into one line such as "UPDATED doc-w {...}", oldest first, so a test can
      // compare action, document and details in one go.
      SQLite::Statement q(s.db(), "SELECT action || ' ' || document_id || ' ' || details FROM audit_log ORDER BY id");
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }
  ::ordvena::test::TestResponse patch(const std::string& id, const Json& body) {
    // A nullptr in the body is sent as JSON null. The endpoint treats that differently from a
    // missing key: null clears a field or is refused, a missing key leaves it alone.
    return server.request("PATCH", "/api/warranties/" + id, body.dump(), {{"content-type", "application/json"}});
  }

  const db::Date today = day(2026, 6, 15);
  ::ordvena::test::TestServer server{{}, std::make_shared<::ordvena::test::FrozenClock>(kNow)};
};

TEST_F(WarrantyApi, ListFiltersByStatusInEndDateOrder) {
  // Seeded in a different order from the one expected below, so the order of insertion cannot pass
  // for sorting by end date.
  seed({.id = "later", .end = shift(today, 200), .product = "Fernseher"});
  seed({.id = "soon", .end = shift(today, 10), .product = "Toaster"});
  seed({.id = "today", .end = today, .product = "Kamera"});
  seed({.id = "past", .end = shift(today, -1), .product = "Drucker"});
  seed({.id = "deleted", .end = shift(today, 5), .doc_status = "DELETED"});

  auto all = server.get("/api/warranties");
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<std::string> ids;
  for (const auto& item : all.json()) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"past", "today", "soon", "later"}));

  const Json soon = all.json()[2];
  EXPECT_EQ(soon["document_id"], "doc-soon");
  EXPECT_EQ(soon["product_name"], "Toaster");
  EXPECT_EQ(soon["warranty_end_date"], "2026-06-25");
  // The seed sets neither the type nor the category, so LEGAL and null are what a row shows when
  // nobody has filled them in.
  EXPECT_EQ(soon["warranty_type"], "LEGAL");
  EXPECT_EQ(soon["is_expired"], false);
  EXPECT_EQ(soon["days_remaining"], 10);
  EXPECT_EQ(soon["document_title"], "Rechnung Elektromarkt");
  EXPECT_TRUE(soon["product_category"].is_null());
  const Json past = all.json()[0];
  EXPECT_EQ(past["is_expired"], true);
  // Ended one day ago, but the count stops at 0 instead of becoming negative; is_expired carries
  // the difference.
  EXPECT_EQ(past["days_remaining"], 0);

  auto list_of = [&](const std::string& status) {
    std::vector<std::string> out;
    for (const auto& item : server.get("/api/warranties?status=" + status).json()) out.push_back(item["id"]);
    return out;
  };
  // A warranty ending today is still active. The expiring ones are a part of the active ones, so
  // "today" and "soon" appear in both lists.
  EXPECT_EQ(list_of("active"), (std::vector<std::string>{"today", "soon", "later"}));
  EXPECT_EQ(list_of("expiring"), (std::vector<std::string>{"today", "soon"}));
  EXPECT_EQ(list_of("expired"), (std::vector<std::string>{"past"}));
  EXPECT_EQ(server.get("/api/warranties?status=bald").status, 422);
}

TEST_F(WarrantyApi, StatsCountExpiringAsActiveAndIgnoreDeletedDocuments) {
  seed({.id = "a", .end = shift(today, 10)});
  // 90 days is the last value that counts as expiring soon; 91 days is only active.
  seed({.id = "b", .end = shift(today, 90)});
  seed({.id = "c", .end = shift(today, 91)});
  seed({.id = "d", .end = shift(today, -1)});
  seed({.id = "e", .end = shift(today, 10), .doc_status = "DELETED"});
  auto r = server.get("/api/warranties/stats");
  ASSERT_EQ(r.status, 200);
  // Active and expired add up to the total (3 + 1 = 4). The two expiring ones are already inside
  // the active three and must not be added again.
  EXPECT_EQ(r.json(), (Json{{"total", 4}, {"active", 3}, {"expiring_soon", 2}, {"expired", 1}}));
}

TEST_F(WarrantyApi, DurationMovesEndDateReArmsRemindersAndIsAudited) {
  // Bought on 31 January 2023: 24 months give the seeded end in 2025, and 36 months move it to 31
  // January 2026.
  seed({.id = "w", .end = day(2025, 1, 31), .purchase = day(2023, 1, 31), .flag90 = true, .flag30 = true,
        .flag0 = true});
  server.app().db().run([](db::Session& s) {
    // The seed does not write reminder_sent, so it is set here; otherwise its reset by the patch
    // could not be seen.
    s.exec("UPDATE warranty_info SET reminder_sent = 1");
    s.commit();
  });
  auto r = patch("w", Json{{"warranty_duration_months", 36}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["warranty_end_date"], "2026-01-31");
  EXPECT_EQ(r.json()["warranty_duration_months"], 36);
  EXPECT_EQ(r.json()["reminder_sent"], false);
  // The new end date is already past on the frozen day, and the flags are cleared all the same.
  EXPECT_EQ(flags("w"), (Flags{false, false, false, false}));
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  // One request gives one entry, even with two changed fields. The end date is listed although
  // only the duration was sent, and numbers are recorded as text.
  EXPECT_EQ(a[0],
            "UPDATED doc-w {\"warranty_info.warranty_duration_months\":{\"old\":\"24\",\"new\":\"36\"},"
            "\"warranty_info.warranty_end_date\":{\"old\":\"2025-01-31\",\"new\":\"2026-01-31\"}}");
}

TEST_F(WarrantyApi, DurationClampsToTheEndOfTheMonth) {
  seed({.id = "w", .end = day(2026, 1, 31), .purchase = day(2024, 1, 31)});
  // 31 January 2024 plus one month would be 31 February, so the last day of that month is taken,
  // the 29th in a leap year.
  auto r = patch("w", Json{{"warranty_duration_months", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["warranty_end_date"], "2024-02-29");
}

TEST_F(WarrantyApi, ExplicitEndDateWinsAndTextFieldsRecordNone) {
  seed({.id = "w", .end = day(2026, 1, 31), .purchase = day(2024, 1, 31)});
  // Twelve months from the purchase would give 31 January 2025. The end date sent along takes
  // precedence over that calculation.
  auto r = patch("w", Json{{"warranty_end_date", "2027-03-01"},
                           {"warranty_duration_months", 12},
                           {"warranty_type", "EXTENDED"},
                           {"notes", "Kassenbon im Ordner Küche"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["warranty_end_date"], "2027-03-01");
  EXPECT_EQ(r.json()["warranty_type"], "EXTENDED");
  const auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  // Searched as a fragment, because the same entry also holds the other fields changed by this
  // request.
  EXPECT_NE(a[0].find("\"warranty_info.warranty_type\":{\"old\":\"LEGAL\",\"new\":\"EXTENDED\"}"), std::string::npos);
  EXPECT_NE(a[0].find("\"warranty_info.notes\":{\"old\":\"None\",\"new\":\"Kassenbon im Ordner Küche\"}"),
            std::string::npos);

  // Removing the notes again records the empty value as "None"; identical values change nothing.
  ASSERT_EQ(patch("w", Json{{"notes", nullptr}, {"warranty_type", "EXTENDED"}}).status, 200);
  ASSERT_EQ(audits().size(), 2u);
  EXPECT_NE(audits()[1].find("{\"old\":\"Kassenbon im Ordner Küche\",\"new\":\"None\"}"), std::string::npos);
  // A request without any real change is still answered with 200, but it must leave no trace in
  // the audit log.
  auto same = patch("w", Json{{"warranty_end_date", "2027-03-01"}, {"warranty_type", "EXTENDED"}, {"notes", nullptr}});
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(audits().size(), 2u);
}

TEST_F(WarrantyApi, RefusedChanges) {
  seed({.id = "w", .end = day(2026, 1, 31)});
  seed({.id = "gone", .end = day(2026, 1, 31), .doc_status = "DELETED"});
  struct Case {
    Json body;
    const char* field;
    const char* text;  // part of "msg"
  };
  const std::vector<Case> cases = {
      {Json{{"warranty_end_date", nullptr}}, "warranty_end_date", "'warranty_end_date' darf nicht leer sein"},
      {Json{{"warranty_duration_months", nullptr}}, "warranty_duration_months",
       "'warranty_duration_months' darf nicht leer sein"},
      {Json{{"warranty_type", nullptr}}, "warranty_type", "'warranty_type' darf nicht leer sein"},
      {Json{{"warranty_duration_months", 0}}, "warranty_duration_months", "greater than or equal to 1"},
      {Json{{"warranty_duration_months", 601}}, "warranty_duration_months", "less than or equal to 600"},
      {Json{{"warranty_type", "LEBENSLANG"}}, "warranty_type", "Input should be"},
      {Json{{"warranty_end_date", "31.01.2027"}}, "warranty_end_date", "valid date"},
  };
  // Each body has a single bad field, so the first entry of "detail" has to be the one about it.
  for (const auto& c : cases) {
    auto r = patch("w", c.body);
    ASSERT_EQ(r.status, 422) << c.body.dump() << r.body;
    const Json entry = r.json()["detail"][0];
    // Two plain strings in braces make a JSON array, here ["body", field]. A pair in inner braces,
    // as in the 404 answer below, makes an object instead.
    EXPECT_EQ(entry["loc"], (Json{"body", c.field})) << r.body;
    EXPECT_NE(entry["msg"].get<std::string>().find(c.text), std::string::npos) << r.body;
    // The rejected value must not be sent back in the error.
    EXPECT_FALSE(entry.contains("input"));
  }
  EXPECT_TRUE(audits().empty());

  // A deleted document and an unknown id give the same answer, so the caller cannot tell the two
  // apart.
  for (const char* id : {"gone", "unbekannt"}) {
    auto r = patch(id, Json{{"notes", "x"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), (Json{{"detail", "Garantie nicht gefunden"}}));
  }
}

}  // namespace
}  // namespace ordvena::warranty
