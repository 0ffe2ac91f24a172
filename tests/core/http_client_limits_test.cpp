// The outbound client's per-request body limit and overall deadline, against a real HTTP server on
// loopback (the scripted server of tests/support, used here only as a plain HTTP peer).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "support/fake_ollama.hpp"

namespace ordvena {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeReply;

struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<HttpFailure> failure;
};

// `ioc` must outlive `client`: a kept-alive connection stays bound to the loop it was made on.
Outcome fetch(asio::io_context& ioc, HttpClient& client, const std::string& url, std::uint64_t limit,
              HttpTimeouts timeouts) {
  HttpRequest req;
  req.url = url;
  req.max_body_bytes = limit;
  auto done = asio::co_spawn(ioc, client.request(std::move(req), timeouts), asio::use_future);
  ioc.run();
  Outcome out;
  try {
    out.response = done.get();
  } catch (const HttpTransportError& e) {
    out.failure = e.failure();
  }
  return out;
}

// A reply whose body arrives in chunks (no declared length), optionally never ending.
FakeReply chunked(std::size_t pieces, std::size_t piece_size, std::chrono::milliseconds pause, bool endless) {
  FakeReply r;
  r.content_type = "application/json";
  r.lines.assign(pieces, std::string(piece_size, 'x'));
  r.verbatim_chunks = true;
  r.line_delay = pause;
  r.hang_after_lines = endless;
  return r;
}

TEST(HttpClientLimits, BodyLimitAndOverallDeadline) {
  test::FakeOllama server;
  // Per-phase limits far beyond the overall one: only the overall deadline can end the slow cases.
  HttpTimeouts patient{5000ms, 5000ms, 5000ms, 400ms};

  struct Case {
    std::string name;
    FakeReply reply;
    std::uint64_t limit;
    HttpTimeouts timeouts;
    std::optional<HttpFailure> failure;  // none: answered
    std::size_t body_size = 0;
  };
  const std::vector<Case> cases{
      {"declared length over the limit", FakeReply::raw(200, std::string(5 * 1024 * 1024, 'a')), 65536, patient,
       HttpFailure::ResponseTooLarge, 0},
      {"chunked body over the limit", chunked(100, 1024, 0ms, false), 65536, patient, HttpFailure::ResponseTooLarge, 0},
      {"exactly at the limit", FakeReply::raw(200, std::string(65536, 'a')), 65536, patient, std::nullopt, 65536},
      {"error status with a body over the limit", FakeReply::raw(500, std::string(100000, 'e')), 65536, patient,
       HttpFailure::ResponseTooLarge, 0},
      {"default limit takes a large body", FakeReply::raw(200, std::string(2 * 1024 * 1024, 'a')), 0, patient,
       std::nullopt, 2 * 1024 * 1024},
      {"no answer at all", FakeReply::hang_forever(), 0, patient, HttpFailure::ReadTimeout, 0},
      // 200 pieces 100 ms apart would take 20 s; each wait stays below the read limit.
      {"a trickle that never ends", chunked(200, 10, 100ms, true), 0, patient, HttpFailure::ReadTimeout, 0},
      {"quick answer under a deadline", FakeReply::raw(200, "{}"), 0, patient, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue("/latest.json", c.reply);
    asio::io_context ioc;
    HttpClient client;
    const Outcome out = fetch(ioc, client, server.base_url() + "/latest.json", c.limit, c.timeouts);
    if (c.failure) {
      ASSERT_TRUE(out.failure.has_value()) << "answered with status " << (out.response ? out.response->status : 0);
      EXPECT_EQ(http_failure_name(*out.failure), http_failure_name(*c.failure));
    } else {
      ASSERT_FALSE(out.failure.has_value()) << http_failure_name(*out.failure);
      EXPECT_EQ(out.response->body.size(), c.body_size);
    }
  }
}

TEST(HttpClientLimits, AFailureBeforeTheDeadlineIsReportedAsItself) {
  // Nothing listens any more: the connect error comes at once and is not turned into a time-out.
  std::string url;
  {
    test::FakeOllama gone;
    url = gone.base_url() + "/latest.json";
  }
  asio::io_context ioc;
  HttpClient client;
  const Outcome out = fetch(ioc, client, url, 0, HttpTimeouts{5000ms, 5000ms, 5000ms, 60000ms});
  ASSERT_TRUE(out.failure.has_value());
  EXPECT_EQ(http_failure_name(*out.failure), "ConnectError");
}

}  // namespace
}  // namespace ordvena
