/*
 * Exercises HttpClient directly against the fake server, mostly through stream_lines, which cuts a
 * streamed answer into lines and hands them to a callback that decides whether reading goes on.
 * The tests watch two results together: what the caller gets, and whether the connection goes back
 * to the idle pool. Failures arrive as HttpTransportError and are told apart by name().
 */
#include "core/http_client.hpp"

#include "ai_test_support.hpp"

namespace ordvena::ai::test {

namespace {

HttpRequest pull_request(const FakeOllama& fake) {
  HttpRequest req;
  req.method = "POST";
  req.url = fake.base_url() + "/api/pull";
  req.body = R"({"model": "m"})";
  req.content_type = "application/json";
  return req;
}

}  // namespace

TEST_F(AiFixture, StreamedLinesAreJoinedAcrossChunksAndReadingCanStop) {
  HttpClient http;
  auto reply = FakeReply::stream({});
  reply.verbatim_chunks = true;
  // The chunk borders fall inside a string and inside an object, so lines have to be put together
  // from the byte stream. "\r\n" ends a line without leaving the "\r", the lone "\n" after it
  // yields an empty line, and the last line counts although no newline follows.
  reply.lines = {"{\"status\":\"pull", "ing\"}\r\n\n{\"a\":", "1}\n{\"last\":true}"};
  fake.enqueue("/api/pull", reply);
  std::vector<std::string> lines;
  const HttpResponse res = run(http.stream_lines(pull_request(fake), HttpTimeouts{}, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"pulling\"}", "", "{\"a\":1}", "{\"last\":true}"}));
  EXPECT_EQ(http.idle_connections(), 1u);

  // Stopping early drops the connection instead of pooling a half-read answer.
  lines.clear();
  fake.enqueue("/api/pull", FakeReply::stream({Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}}));
  (void)run(http.stream_lines(pull_request(fake), HttpTimeouts{}, [&](std::string_view l) {
    lines.emplace_back(l);
    // False after the second line ends the reading, so the third object never reaches the
    // callback.
    return lines.size() < 2;
  }));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(http.idle_connections(), 0u);

  // An error status is read whole and not split into lines.
  lines.clear();
  fake.enqueue("/api/pull", FakeReply::error(500, "kaputt"));
  const HttpResponse failed = run(http.stream_lines(pull_request(fake), HttpTimeouts{}, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"kaputt"})");
  EXPECT_TRUE(lines.empty());
}

TEST_F(AiFixture, StreamStallingBetweenLinesHitsTheReadTimeout) {
  HttpClient http;
  auto reply = FakeReply::stream({Json{{"status", "pulling"}}});
  // The server sends one line and then stays silent with the connection open, so only the 200 ms
  // limit can end the call.
  reply.hang_after_lines = true;
  fake.enqueue("/api/pull", reply);
  std::size_t seen = 0;
  try {
    (void)run(
        http.stream_lines(pull_request(fake), HttpTimeouts::all(std::chrono::milliseconds(200)), [&](std::string_view) {
          ++seen;
          return true;
        }));
    ADD_FAILURE() << "no time-out";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.name(), "ReadTimeout");
  }
  EXPECT_EQ(seen, 1u);
}

TEST_F(AiFixture, TlsHandshakeWithAPlainServerIsAConnectError) {
  HttpClient http;
  // The port accepts the TCP connection but speaks no TLS, so the failure happens in the handshake
  // and must still count as a failed connect.
  const std::string url = "https://127.0.0.1:" + std::to_string(fake.port()) + "/api/tags";
  try {
    (void)run(http.get(url, HttpTimeouts::all(std::chrono::milliseconds(2000))));
    ADD_FAILURE() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.name(), "ConnectError") << e.what();
    EXPECT_TRUE(e.is_connect_failure());
  }
  EXPECT_EQ(http.idle_connections(), 0u);
}

TEST(HttpClientUrls, MalformedUrlsAreRejected) {
  boost::asio::io_context ioc;
  HttpClient http;
  // In turn: no scheme, a scheme that is not supported, and no host. The error is raised inside
  // the coroutine and surfaces at f.get().
  for (const char* url : {"nicht eine url", "ftp://host/x", "http:///pfad"}) {
    auto f = boost::asio::co_spawn(ioc, http.get(url, HttpTimeouts{}), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    try {
      (void)f.get();
      ADD_FAILURE() << url;
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(e.name(), "InvalidURL") << url;
    }
  }
}

}  // namespace ordvena::ai::test
