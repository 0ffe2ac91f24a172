// The update check: version rules, manifest reading against a manifest server on loopback, the cache
// on the injected clock, and a hostile server that floods or never answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/update_check.hpp"
#include "core/http_client.hpp"
#include "support/fake_ollama.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::admin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeReply;

using Version = std::optional<std::vector<std::uint64_t>>;

TEST(UpdateVersions, ParseAndCompare) {
  // A leading "v" or "V" and outer blanks are dropped, and a suffix that starts with "-", "+" or a
  // blank is cut off, so "  V2.10.3+build.7 " gives {2, 10, 3}. A bad dotted part spoils the whole
  // text instead of shortening it: "1.x" gives nullopt, not {1}.
  const std::vector<std::pair<std::string, Version>> parsed{
      {"v1.4.0-beta1", std::vector<std::uint64_t>{1, 4, 0}},
      {"1.4", std::vector<std::uint64_t>{1, 4}},
      {"  V2.10.3+build.7 ", std::vector<std::uint64_t>{2, 10, 3}},
      {"1.5.0 (Winter)", std::vector<std::uint64_t>{1, 5, 0}},
      {"7", std::vector<std::uint64_t>{7}},
      {"unknown", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.x", std::nullopt},
      {"-1.2", std::nullopt},
      {"１.２", std::nullopt},  // full-width digits are no ASCII digits
  };
  for (const auto& [text, expected] : parsed) EXPECT_EQ(parse_version(text), expected) << text;

  struct Cmp {
    const char* local;
    const char* latest;
    bool newer;
  };
  const std::vector<Cmp> comparisons{
      {"1.4.0", "1.4", false},        {"1.4", "1.4.0", false},       {"1.4.0", "v1.5.0-rc1", true},
      {"1.4.0", "1.4.1", true},       {"1.10.0", "1.9.9", false},    {"1.9.9", "1.10.0", true},
      {"2.0.0", "1.99.99", false},    {"unknown", "9.9.9", false},   {"1.0.0", "unknown", false},
      {"1.4.0", "1.4.0.1", true},     {"1.4.0.1", "1.4", false},
  };
  for (const auto& c : comparisons) EXPECT_EQ(is_newer(c.local, c.latest), c.newer) << c.local << " vs " << c.latest;
}

// The checker is declared last because it is built from the clock and from a lambda that reads
// local_version; both must exist before it and outlive it. Moving it up would break that order.
class UpdateCheck : public ::testing::Test {
 protected:
  // co_spawn only queues the coroutine; ioc.run() then drives it on the test thread and returns
  // once no work is left, so done.get() does not block and rethrows what the coroutine threw.
  // restart() is needed because a finished run() leaves the context stopped, and the next run()
  // would return at once.
  UpdateCheckResponse check(bool force = false, std::chrono::milliseconds timeout = UPDATE_CHECK_TIMEOUT) {
    auto done = asio::co_spawn(ioc, checker.check_for_update(url(), force, timeout), asio::use_future);
    ioc.restart();
    ioc.run();
    return done.get();
  }
  std::string url() const { return server.base_url() + "/latest.json"; }
  // One call queues one reply for one request, so a test has to queue as many as it expects the
  // checker to fetch, unless it sets a handler.
  void serve(FakeReply reply) { server.enqueue("/latest.json", std::move(reply)); }
  std::size_t asked() const { return server.count("/latest.json"); }

  // One loop for every check: the client keeps idle connections bound to it between checks.
  asio::io_context ioc;
  test::FakeOllama server;
  ManualClock clock;
  // Read through the checker's lambda, so a test can change the running version after the checker
  // was built.
  std::string local_version = "1.4.0";
  UpdateChecker checker{clock, std::make_shared<HttpClient>(), [this] { return local_version; }};
};

// The checks are forced because the clock stands still here: the first good manifest would
// otherwise be cached and answer for the cases after it.
TEST_F(UpdateCheck, ManifestCases) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<std::string> latest;
    bool update = false;
    std::optional<std::string> error;
  };
  auto manifest = [](const Json& j) { return FakeReply::json(j); };
  // Well-formed JSON with a newer version in front, so nothing but its size can make it fail. A
  // checker that read it whole would report 9.0.0 as an update.
  const std::string flood = R"({"version": "9.0.0", "notes": ")" + std::string(5 * 1024 * 1024, 'x') + R"("})";
  // The server sends headers and then a byte now and then, for far longer than the check may take.
  FakeReply trickle;
  // 400 chunks at 50 ms each last about 20 s against a limit of 400 ms. Since a byte arrives every
  // 50 ms, a limit on single reads would not trip; the check needs one for its whole duration.
  trickle.lines.assign(400, " ");
  trickle.verbatim_chunks = true;
  trickle.line_delay = 50ms;
  trickle.hang_after_lines = true;

  // The local version is 1.4.0 throughout. The latest version is reported as the manifest writes
  // it, apart from outer blanks: "v1.5.0-rc1" keeps its prefix and suffix although it is compared
  // as 1.5.0. Unusable content and an unreachable server give different messages, and an HTTP
  // error status counts as unreachable.
  const std::vector<Case> cases{
      {"pre-release of a newer version", manifest({{"latest_version", "v1.5.0-rc1"}}), "v1.5.0-rc1", true, std::nullopt},
      {"same version written shorter", manifest({{"version", "1.4"}}), "1.4", false, std::nullopt},
      {"number where a text is expected", manifest({{"version", 2}}), "2", true, std::nullopt},
      {"boolean latest_version falls back to version",
       manifest({{"latest_version", true}, {"version", "1.9"}}), "1.9", true, std::nullopt},
      {"blank latest_version falls back to version", manifest({{"latest_version", "   "}, {"version", " 1.3 "}}),
       "1.3", false, std::nullopt},
      {"no usable version", manifest({{"latest_version", Json::array({"2.0"})}, {"notes", "x"}}), std::nullopt,
       false, "Manifest ohne Versionsangabe."},
      {"a list instead of an object", manifest(Json::array({1, 2})), std::nullopt, false,
       "Update-Manifest hat ein ungültiges Format."},
      {"not JSON at all", FakeReply::raw(200, "<html>Wartung</html>", "text/html"), std::nullopt, false,
       "Update-Manifest hat ein ungültiges Format."},
      {"a 5 MB manifest", FakeReply::raw(200, flood, "application/json"), std::nullopt, false,
       "Update-Manifest hat ein ungültiges Format."},
      {"server error", FakeReply::error(503, "down"), std::nullopt, false, "Update-Server nicht erreichbar."},
      {"not found", FakeReply::raw(404, "nope"), std::nullopt, false, "Update-Server nicht erreichbar."},
      {"a server that never answers", FakeReply::hang_forever(), std::nullopt, false,
       "Update-Server nicht erreichbar."},
      {"a server that trickles forever", trickle, std::nullopt, false, "Update-Server nicht erreichbar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    // A short time-out keeps the hanging cases quick; it is a real network wait by nature.
    const UpdateCheckResponse r = check(true, 400ms);
    EXPECT_EQ(r.current_version, "1.4.0");
    EXPECT_EQ(r.latest_version, c.latest);
    EXPECT_EQ(r.update_available, c.update);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.cached);
  }
  // Only the request itself goes out: a plain GET asking for JSON, without a body.
  for (const auto& req : server.requests("/latest.json")) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_TRUE(req.body.empty());
  }
}

// Optional fields are lenient: a number becomes its text, while an object in "notes" leaves that
// field empty without failing the check.
TEST_F(UpdateCheck, OtherFieldsAreTrimmedTextsOrNumbers) {
  serve(FakeReply::json({{"latest_version", "1.5.0"},
                         {"release_url", "  https://example.org/ordvena/1.5.0  "},
                         {"published_at", 20261201},
                         {"notes", Json::object({{"de", "Neu"}})}}));
  const UpdateCheckResponse r = check();
  EXPECT_EQ(r.release_url, "https://example.org/ordvena/1.5.0");
  EXPECT_EQ(r.published_at, "20261201");
  EXPECT_EQ(r.notes, std::nullopt);
  const Json j = r.to_json();
  // The comparison with got includes the order, so this list fixes the key sequence of the answer.
  // "notes" has to be there even though it holds no value.
  const std::vector<std::string> keys{"enabled", "current_version", "latest_version", "update_available",
                                      "release_url", "published_at", "notes", "checked_at", "cached", "error"};
  std::vector<std::string> got;
  for (const auto& [k, v] : j.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
}

TEST_F(UpdateCheck, SuccessIsCachedForSixHoursFailureNever) {
  // The handler answers requests for which no reply is queued, so the number of fetches is left
  // open and asked() shows how many were made.
  server.set_handler("/latest.json", [](const test::FakeRequest&) { return FakeReply::json({{"version", "1.5.0"}}); });
  UpdateCheckResponse first = check();
  ASSERT_EQ(first.error, std::nullopt);
  EXPECT_FALSE(first.cached);
  EXPECT_EQ(asked(), 1U);

  // One second short of the six hours (6 * 3600 = 21600), the last moment at which the answer
  // still comes from the cache.
  clock.advance(std::chrono::seconds(21599));
  local_version = "1.5.0";  // updated meanwhile: the cached answer is judged against the running version
  UpdateCheckResponse again = check();
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.current_version, "1.5.0");
  EXPECT_FALSE(again.update_available);
  EXPECT_EQ(asked(), 1U);

  // Force skips the cached answer although it is still valid, and the fresh result restarts the
  // six hours.
  UpdateCheckResponse forced = check(true);
  EXPECT_FALSE(forced.cached);
  EXPECT_EQ(asked(), 2U);

  // Counted from the forced check, the age is now exactly 21600 s, which is already too old: the
  // limit itself no longer belongs to the cache period.
  clock.advance(std::chrono::seconds(21600));
  EXPECT_FALSE(check().cached);
  EXPECT_EQ(asked(), 3U);

  // A failed check is not kept, and it does not replace the last good one either.
  server.enqueue("/latest.json", FakeReply::error(500, "kaputt"));
  EXPECT_EQ(check(true).error, "Update-Server nicht erreichbar.");
  EXPECT_TRUE(check().cached);
  // The failed request is the fourth; the check after it was served from the answer fetched by the
  // third.
  EXPECT_EQ(asked(), 4U);
}

}  // namespace
}  // namespace ordvena::admin
