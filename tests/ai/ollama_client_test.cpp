/*
 * Drives the Ollama client against a scripted HTTP fake and a test clock, checking both results
 * and the requests, waits and log lines behind them. Replies queued for a path are used up one per
 * request; without a queued reply, the fake answers from its own models, version and capabilities.
 * Back-off waits are read from the clock's record, while reply delays and the small timers in the
 * helper coroutines pass in real time. Single coroutines go through run(); tests of overlapping
 * calls spawn them first and then call run_all(). The client keeps outcomes, health and
 * capabilities between calls, so the order of steps inside a test matters.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai_test_support.hpp"
#include "core/http_client.hpp"

namespace ordvena::ai::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The model named here is what the client later reports in the error and in the last outcome, so
// tests compare against this argument. The messages can stay empty because the fake replies by
// path.
Json chat_payload(const std::string& model) {
  return Json{{"model", model}, {"messages", Json::array()}, {"stream", false}};
}

// Runs post_json and returns the error it raised (fails the test when it succeeded).
OllamaError post_error(AiFixture& f, double timeout = 5) {
  // The error is handed back by value, so a caller can check kind, detail, model and user message
  // of one failure without sending the request again.
  try {
    (void)f.run(f.client.post_json("/api/chat", chat_payload("qwen2.5:7b"), f.settings, timeout, "llm"));
  } catch (const OllamaError& e) {
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned. Its empty detail also differs from the details the callers expect.
  ADD_FAILURE() << "post_json did not fail";
  return OllamaError(OllamaErrorKind::UNREACHABLE, "");
}

// Waits (on the loop) until a download of `name` runs, then asks for the health. A plain coroutine
// function: its parameters live in its frame, unlike the captures of a coroutine lambda.
asio::awaitable<OllamaHealth> health_while_pulling(AiFixture& f, std::string name) {
  // This timer runs on the same loop as the download. Each wait gives the loop back; checking in a
  // plain loop would keep the download coroutine from ever starting.
  asio::steady_timer timer(f.ioc);
  // Ends only once the download is registered, so the caller must spawn the download too, and it
  // must last longer than the 1 ms between checks. Otherwise this loop would run forever.
  while (!f.client.is_pulling(name)) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Asked while the download's reply is still being streamed, so the result shows the state in the
  // middle of it.
  OllamaHealth h = co_await f.client.ollama_health(f.settings);
  co_return h;
}

// Waits for the health at most 20 ms; true when it arrived in time.
asio::awaitable<bool> impatient_health(AiFixture& f) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Real time, not the test clock: the limit has to race against a reply that the fake delays in
  // real time.
  asio::steady_timer timer(f.ioc);
  timer.expires_after(20ms);
  // The || operator finishes with the first side that succeeds and cancels the other. The result
  // is a variant: index 0 is the health, index 1 the timer. When the timer wins, the waiting
  // health call is therefore really cancelled, which is the case the caller wants to create.
  auto result = co_await (f.client.ollama_health(f.settings) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

// Lets a second caller join at a chosen moment, for example 50 ms into a probe that takes 200 ms.
asio::awaitable<OllamaHealth> health_after(AiFixture& f, std::chrono::milliseconds delay) {
  asio::steady_timer timer(f.ioc);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  OllamaHealth h = co_await f.client.ollama_health(f.settings);
  co_return h;
}

}  // namespace

// ---- plain rules ----

TEST(OllamaRules, BackoffNormalisationAndMatching) {
  // The wait doubles from 2 s and is capped at 30 s: attempt 3 gives 16, attempt 4 would give 32
  // and is cut to 30. Attempt 40 checks that a large number still ends at the cap, since 2 to the
  // power of 41 does not fit into a 32-bit integer.
  const std::vector<std::pair<int, double>> backoff{{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 30}, {5, 30}, {40, 30}};
  for (const auto& [attempt, seconds] : backoff) EXPECT_EQ(backoff_seconds(attempt), seconds) << attempt;

  // Blanks around the name are cut and ":latest" is added when the name has no tag. A colon before
  // the last slash is a port, not a tag, so "registry:5000/foo" still gets one. An empty name
  // stays empty and does not become ":latest".
  const std::vector<std::pair<std::string, std::string>> names{{"bge-m3", "bge-m3:latest"},
                                                               {" qwen2.5:7b ", "qwen2.5:7b"},
                                                               {"registry:5000/foo", "registry:5000/foo:latest"},
                                                               {"library/llama3:8b", "library/llama3:8b"},
                                                               {"", ""}};
  for (const auto& [in, out] : names) EXPECT_EQ(normalize_model_name(in), out) << in;

  // Both sides are normalised and then compared as a whole. A prefix is not enough: "qwen2.5:7b"
  // is not satisfied by its "-instruct" variant, nor "bge" by "bge-m3".
  EXPECT_FALSE(model_installed("qwen2.5:7b", {"qwen2.5:7b-instruct"}));
  EXPECT_TRUE(model_installed("bge-m3", {"bge-m3:latest"}));
  EXPECT_TRUE(model_installed("bge-m3:latest", {"bge-m3"}));
  EXPECT_FALSE(model_installed("bge", {"bge-m3:latest"}));

  // The same model in both roles is listed once, and an unset role adds no empty name.
  config::Settings s;
  s.OLLAMA_MODEL = "a";
  s.EMBEDDING_MODEL = "a";
  EXPECT_EQ(configured_models(s), (std::vector<std::string>{"a"}));
  s.EMBEDDING_MODEL = "b";
  s.OLLAMA_MODEL = "";
  EXPECT_EQ(configured_models(s), (std::vector<std::string>{"b"}));
}

TEST(OllamaRules, VersionParsingAndWarning) {
  using V = std::array<int, 3>;
  // A leading "v", surrounding blanks and anything from "-" or "+" on are ignored, and a missing
  // third part counts as 0.
  EXPECT_EQ(parse_version("0.40.6-rc0"), (V{0, 40, 6}));
  EXPECT_EQ(parse_version("v0.5"), (V{0, 5, 0}));
  EXPECT_EQ(parse_version(" 1.2.3+build "), (V{1, 2, 3}));
  // Four parts, letters inside a part and empty parts are refused. "0.0.0" is well formed but also
  // counts as no version, which is why it raises no warning further down.
  for (const char* bad : {"0.0.0", "1.2.3.4", "0.3a.1", "", "abc", "1..2"}) EXPECT_FALSE(parse_version(bad)) << bad;

  // Only versions strictly below the minimum are reported, so 0.30.3 itself passes. A version that
  // cannot be parsed gives no warning either, because nothing is known about its age.
  EXPECT_EQ(version_warning("0.29.9"), "Ollama 0.29.9 ist älter als 0.30.3 — bitte aktualisieren");
  EXPECT_FALSE(version_warning("0.30.3"));
  EXPECT_FALSE(version_warning("0.31.0"));
  EXPECT_FALSE(version_warning("0.0.0"));
  EXPECT_FALSE(version_warning("unbekannt"));
}

TEST(OllamaRules, ErrorTextsAndUserMessages) {
  // what() joins the kind and the detail for the log, while user_message() is the German text for
  // the user and uses the model name. Without a detail, what() is the bare kind with no trailing
  // colon; without a model, the user text shows "?".
  const OllamaError with_detail(OllamaErrorKind::MODEL_MISSING, "model 'x' not found", "x");
  EXPECT_STREQ(with_detail.what(), "model_missing: model 'x' not found");
  EXPECT_EQ(with_detail.user_message(), "Das KI-Modell „x“ ist in Ollama nicht installiert.");
  EXPECT_EQ(OllamaError(OllamaErrorKind::MODEL_MISSING, "").user_message(),
            "Das KI-Modell „?“ ist in Ollama nicht installiert.");
  EXPECT_STREQ(OllamaError(OllamaErrorKind::TIMEOUT, "").what(), "timeout");

  const std::vector<std::pair<OllamaErrorKind, std::string>> messages{
      {OllamaErrorKind::UNREACHABLE, "Der KI-Dienst (Ollama) ist nicht erreichbar."},
      {OllamaErrorKind::TIMEOUT, "Der KI-Dienst (Ollama) hat nicht rechtzeitig geantwortet."},
      {OllamaErrorKind::SERVER_ERROR, "Der KI-Dienst (Ollama) hat einen internen Fehler gemeldet."},
      {OllamaErrorKind::BAD_REQUEST, "Der KI-Dienst (Ollama) hat die Anfrage abgelehnt."},
      {OllamaErrorKind::INVALID_RESPONSE, "Der KI-Dienst (Ollama) hat eine unbrauchbare Antwort geliefert."}};
  // The detail "d" and the model "m" must not show up in these texts: for these kinds the user
  // message depends on the kind alone.
  for (const auto& [kind, text] : messages) EXPECT_EQ(OllamaError(kind, "d", "m").user_message(), text);
}

TEST(OllamaRules, ProbeMessages) {
  // A fresh probe counts as unreachable with no known cause and gives the general text. A stored
  // error replaces that text.
  OllamaProbe p;
  EXPECT_EQ(p.message(), "Der KI-Dienst (Ollama) ist nicht erreichbar.");
  p.error = "Der KI-Dienst (Ollama) hat einen internen Fehler gemeldet.";
  EXPECT_EQ(p.message(), p.error);
  // Starts over so that the error set above cannot leak into the reachable cases.
  p = OllamaProbe{};
  p.reachable = true;
  EXPECT_FALSE(p.message());
  EXPECT_TRUE(p.ok());
  p.missing = {"a"};
  EXPECT_EQ(p.message(), "Modell a nicht installiert");
  p.missing = {"a", "b"};
  EXPECT_EQ(p.message(), "Modelle a, b nicht installiert");
  // A downloading model stays in the missing list as well. The message takes it out of the first
  // part: missing a, b with b downloading gives "a nicht installiert; b wird heruntergeladen".
  p.downloading = {"b"};
  EXPECT_EQ(p.message(), "Modell a nicht installiert; Modell b wird heruntergeladen");
  p.missing = {"a", "b", "c"};
  p.downloading = {"b", "c"};
  EXPECT_EQ(p.message(), "Modell a nicht installiert; Modelle b, c werden heruntergeladen");
  // A running download does not make the probe ok; the models are still missing.
  EXPECT_FALSE(p.ok());
}

// ---- post_json ----

TEST_F(AiFixture, RefusedConnectionIsTriedThreeTimesWithWaitsOfTwoAndFourSeconds) {
  // With the server stopped each connection attempt is refused, so no reply has to be queued.
  fake.stop();
  LogCapture logs;
  const auto e = post_error(*this);
  EXPECT_EQ(e.kind(), OllamaErrorKind::UNREACHABLE);
  EXPECT_EQ(e.detail(), "ConnectError");
  // Three attempts have two waits between them, backoff_seconds(0) = 2 and backoff_seconds(1) = 4.
  // No wait follows the last attempt.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{2s, 4s}));
  EXPECT_EQ(logs.count("(Versuch 1/3), warte 2.0s ..."), 1u);
  EXPECT_EQ(logs.count("(Versuch 2/3), warte 4.0s ..."), 1u);
  // The final failure is logged once for the whole call, in addition to one line per wait.
  EXPECT_EQ(logs.count("Ollama /api/chat fehlgeschlagen (Modell qwen2.5:7b): unreachable: ConnectError"), 1u);

  // Outcomes are stored under the purpose passed to post_json, here "llm". The error field holds
  // the user text and error_kind the short name, not the technical detail "ConnectError".
  const auto outcome = client.last_outcome("llm");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->model, "qwen2.5:7b");
  EXPECT_EQ(outcome->error_kind, "unreachable");
  EXPECT_EQ(outcome->error, "Der KI-Dienst (Ollama) ist nicht erreichbar.");

  // The setting counts repeats, not attempts: 2 means up to three requests and 0 means one. The
  // recorded waits add up over the test, so the size stays at 2.
  settings.OLLAMA_MAX_RETRIES = 0;
  (void)post_error(*this);
  EXPECT_EQ(clock.sleeps().size(), 2u);  // no further wait: exactly one attempt
}

TEST_F(AiFixture, ServerErrorIsRetriedAndClientErrorIsNot) {
  // The first attempt takes the 503 and the second the good answer, with one wait of 2 s between
  // them.
  fake.enqueue("/api/chat", FakeReply::error(503, "busy"));
  fake.enqueue("/api/chat", FakeReply::json(Json{{"answer", 2}}));
  const Json answer = run(client.post_json("/api/chat", chat_payload("m1"), settings, 5, "llm"));
  EXPECT_EQ(answer, (Json{{"answer", 2}}));
  EXPECT_EQ(fake.count("/api/chat"), 2u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{2s}));
  // Only the result of the whole call is kept; the failed first attempt leaves no trace in the
  // outcome.
  EXPECT_TRUE(client.last_outcome("llm")->ok);
  EXPECT_EQ(client.last_outcome("llm")->model, "m1");

  fake.clear_requests();
  // A 400 ends the call at once, as the same request would be refused again. The detail combines
  // the status with the server's error text.
  fake.enqueue("/api/chat", FakeReply::error(400, "invalid options"));
  const auto e = post_error(*this);
  EXPECT_EQ(e.kind(), OllamaErrorKind::BAD_REQUEST);
  EXPECT_EQ(e.detail(), "HTTP 400: invalid options");
  EXPECT_EQ(fake.count("/api/chat"), 1u);

  fake.clear_requests();
  // One reply per attempt is needed, or a later attempt would get the fake's normal answer and the
  // call would succeed. The body is blank, so the status stands in for the text and the detail
  // reads "HTTP 500: HTTP 500".
  for (int i = 0; i < 3; ++i) fake.enqueue("/api/chat", FakeReply::raw(500, "  "));
  const auto last = post_error(*this);
  EXPECT_EQ(last.kind(), OllamaErrorKind::SERVER_ERROR);
  EXPECT_EQ(last.detail(), "HTTP 500: HTTP 500");
  EXPECT_EQ(fake.count("/api/chat"), 3u);
}

TEST_F(AiFixture, StatusRuleSeparatesMissingModelFromBadRequest) {
  struct Case {
    FakeReply reply;
    OllamaErrorKind kind;
    std::string detail;
  };
  // A 404 means a missing model only when its text says so, in upper or lower case; its detail
  // then is the server's text without a status prefix. Other 404 texts stay BAD_REQUEST. Long
  // bodies are cut to 300 characters, as the 400 x's show. A 200 is still a failure when the body
  // is not JSON, or is JSON but no object, like "[1, 2]".
  const std::vector<Case> cases{
      {FakeReply::error(404, "model \"qwen2.5:7b\" Not Found, try pulling it first"), OllamaErrorKind::MODEL_MISSING,
       "model \"qwen2.5:7b\" Not Found, try pulling it first"},
      {FakeReply::error(404, "unknown route"), OllamaErrorKind::BAD_REQUEST, "HTTP 404: unknown route"},
      {FakeReply::raw(404, "no such thing"), OllamaErrorKind::BAD_REQUEST, "HTTP 404: no such thing"},
      {FakeReply::raw(413, std::string(400, 'x')), OllamaErrorKind::BAD_REQUEST, "HTTP 413: " + std::string(300, 'x')},
      {FakeReply::raw(200, "kein json"), OllamaErrorKind::INVALID_RESPONSE, "Antwort ist kein JSON"},
      {FakeReply::raw(200, "[1, 2]"), OllamaErrorKind::INVALID_RESPONSE, "Antwort ist kein JSON-Objekt"},
  };
  for (const auto& c : cases) {
    // Resets the request count, so that the check for exactly one request holds for each case on
    // its own.
    fake.clear_requests();
    fake.enqueue("/api/chat", c.reply);
    const auto e = post_error(*this);
    EXPECT_EQ(e.kind(), c.kind) << c.detail;
    EXPECT_EQ(e.detail(), c.detail);
    // The model comes from the request payload; most of these replies do not mention it.
    EXPECT_EQ(e.model(), "qwen2.5:7b");
    EXPECT_EQ(fake.count("/api/chat"), 1u) << "not retried: " << c.detail;
  }
  // Ollama's text may put the name in single or double quotes; both must lead to the missing-model
  // message.
  fake.enqueue("/api/chat", FakeReply::error(404, "model 'qwen2.5:7b' not found"));
  EXPECT_EQ(post_error(*this).user_message(), "Das KI-Modell „qwen2.5:7b“ ist in Ollama nicht installiert.");
  // Covers all cases above: none of these errors went through a back-off wait.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(AiFixture, ReadTimeoutIsNotRetriedAndDroppedConnectionIs) {
  fake.enqueue("/api/chat", FakeReply::hang_forever());
  // The short limit keeps the test fast. The detail shows whole seconds, so 0.3 appears as "0s".
  const auto timeout = post_error(*this, 0.3);
  EXPECT_EQ(timeout.kind(), OllamaErrorKind::TIMEOUT);
  EXPECT_EQ(timeout.detail(), "ReadTimeout nach 0s");
  // A read timeout is final: a second attempt could block the caller for the full limit again.
  EXPECT_EQ(fake.count("/api/chat"), 1u);
  EXPECT_EQ(client.last_outcome("llm")->error_kind, "timeout");

  fake.clear_requests();
  // A connection dropped before an answer counts as unreachable and uses all three attempts,
  // unlike the timeout above.
  for (int i = 0; i < 3; ++i) fake.enqueue("/api/chat", FakeReply::drop_connection());
  const auto dropped = post_error(*this);
  EXPECT_EQ(dropped.kind(), OllamaErrorKind::UNREACHABLE);
  // rfind with position 0 tests for a prefix; the text behind it is left open here.
  EXPECT_EQ(dropped.detail().rfind("RemoteProtocolError: ", 0), 0u) << dropped.detail();
  EXPECT_EQ(fake.count("/api/chat"), 3u);
}

TEST_F(AiFixture, ConnectionsAreReusedAndClosedClientIsRecreated) {
  for (int i = 0; i < 3; ++i)
    (void)run(client.post_json("/api/embed", Json{{"model", "bge-m3"}, {"input", {"a"}}}, settings, 5, "embedding"));
  // Three calls in a row leave one idle connection, which shows that each call took over the one
  // before it. Without reuse there would be three.
  EXPECT_EQ(client.http()->idle_connections(), 1u);
  // The next call must work without any explicit reopening; the client builds a new HTTP client on
  // demand.
  run(client.aclose_client());
  const Json answer =
      run(client.post_json("/api/embed", Json{{"model", "bge-m3"}, {"input", {"a", "b"}}}, settings, 5, "embedding"));
  EXPECT_EQ(answer["embeddings"].size(), 2u);

  // Outcomes are keyed by purpose, and a purpose that was not called yet is absent rather than
  // null. Within an entry it is the other way round: after a success the error fields are present
  // but null.
  const Json outcomes = client.get_last_outcomes();
  ASSERT_TRUE(outcomes.contains("embedding"));
  EXPECT_FALSE(outcomes.contains("llm"));
  const Json& e = outcomes["embedding"];
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["model"], "bge-m3");
  EXPECT_TRUE(e["error_kind"].is_null());
  EXPECT_TRUE(e["error"].is_null());
  // The time comes from the test clock, so it can be compared exactly, with six decimals and the
  // UTC offset.
  EXPECT_EQ(e["at"], "2023-11-14T22:13:20.000000+00:00");
}

TEST_F(AiFixture, ConnectionClosedWhileIdleIsReplacedWithoutAnError) {
  // The server answers normally and then closes the connection, so the next call finds a dead one
  // in the pool.
  auto closing = FakeReply::json(Json{{"n", 1}});
  closing.close_after = true;
  fake.enqueue("/api/chat", closing);
  fake.enqueue("/api/chat", FakeReply::json(Json{{"n", 2}}));
  EXPECT_EQ(run(client.post_json("/api/chat", chat_payload("m"), settings, 5, "llm"))["n"], 1);
  EXPECT_EQ(client.http()->idle_connections(), 1u);  // the client cannot know it was closed
  EXPECT_EQ(run(client.post_json("/api/chat", chat_payload("m"), settings, 5, "llm"))["n"], 2);
  // Two calls and two requests: the attempt on the dead connection never reached the server as a
  // request.
  EXPECT_EQ(fake.count("/api/chat"), 2u);
  EXPECT_TRUE(clock.sleeps().empty());  // a fresh connection, not a retry with back-off
}

// ---- models, probe, version ----

TEST_F(AiFixture, InstalledModelsAndProbe) {
  // Both "name" and "model" of an entry count, so the second entry yields two names, while equal
  // values as in the first are listed once. Entries that are not objects and empty names are
  // skipped without failing the whole list.
  fake.enqueue("/api/tags", FakeReply::json(Json{{"models",
                                                  {{{"name", "bge-m3:latest"}, {"model", "bge-m3:latest"}},
                                                   {{"name", "qwen2.5:7b-instruct"}, {"model", "other:1"}},
                                                   "kaputt",
                                                   {{"name", ""}}}}}));
  EXPECT_EQ(run(client.list_installed_models(settings)),
            (std::vector<std::string>{"bge-m3:latest", "qwen2.5:7b-instruct", "other:1"}));

  // With no reply queued, the listing is built from these models. The "-instruct" variant does not
  // stand in for the configured "qwen2.5:7b".
  fake.set_models({"bge-m3:latest", "qwen2.5:7b-instruct"});
  const OllamaProbe probe = run(client.probe_ollama(settings));
  EXPECT_TRUE(probe.reachable);
  EXPECT_EQ(probe.missing, (std::vector<std::string>{"qwen2.5:7b"}));
  EXPECT_EQ(probe.message(), "Modell qwen2.5:7b nicht installiert");
  // A list passed by the caller replaces the configured models, so the missing LLM model no longer
  // matters.
  EXPECT_TRUE(run(client.probe_ollama(settings, std::vector<std::string>{"bge-m3"})).ok());

  // Single bad entries are skipped, but a "models" value that is no list makes the whole answer
  // unreadable.
  fake.enqueue("/api/tags", FakeReply::json(Json{{"models", "nein"}}));
  try {
    (void)run(client.list_installed_models(settings));
    ADD_FAILURE();
  } catch (const OllamaError& e) {
    EXPECT_EQ(e.kind(), OllamaErrorKind::INVALID_RESPONSE);
    EXPECT_EQ(e.detail(), "Modellliste unlesbar");
  }

  // A server error on the listing counts as not reachable, with that error's message.
  fake.enqueue("/api/tags", FakeReply::error(500, "kaputt"));
  // The probe turns the error into fields of its result, while list_installed_models throws it.
  const OllamaProbe failing = run(client.probe_ollama(settings));
  EXPECT_FALSE(failing.reachable);
  EXPECT_EQ(failing.message(), "Der KI-Dienst (Ollama) hat einen internen Fehler gemeldet.");
  EXPECT_TRUE(clock.sleeps().empty());  // the listing is never retried
}

// Each kind of failure gives an empty value: a body that is not JSON, an answer without the
// version, an error status and a refused connection. The server is stopped last because the cases
// before it need it running.
TEST_F(AiFixture, VersionLookupNeverRaises) {
  fake.set_version("0.29.9");
  EXPECT_EQ(run(client.get_ollama_version(settings)), "0.29.9");
  fake.enqueue("/api/version", FakeReply::raw(200, "kaputt"));
  EXPECT_FALSE(run(client.get_ollama_version(settings)));
  fake.enqueue("/api/version", FakeReply::json(Json{{"other", 1}}));
  EXPECT_FALSE(run(client.get_ollama_version(settings)));
  fake.enqueue("/api/version", FakeReply::error(500, "x"));
  EXPECT_FALSE(run(client.get_ollama_version(settings)));
  fake.stop();
  EXPECT_FALSE(run(client.get_ollama_version(settings)));
}

// ---- health ----

TEST_F(AiFixture, HealthWithNothingListeningIsAWarning) {
  fake.stop();
  const Json component = run(ollama_health_component(client, settings));
  // The component carries only status and message. An absent AI service is a warning, not an
  // error, so it does not mark the application itself as failed.
  EXPECT_EQ(component, (Json{{"status", "warning"}, {"message", "Der KI-Dienst (Ollama) ist nicht erreichbar."}}));
  const OllamaHealth h = run(client.ollama_health(settings));
  EXPECT_FALSE(h.version);
  // The rows follow the roles, LLM first and embedding second, and exist even when the server
  // could not be asked.
  const Json models = h.configured_models(settings);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0],
            (Json{{"name", "qwen2.5:7b"}, {"purpose", "llm"}, {"available", false}, {"downloading", false}}));
  EXPECT_EQ(models[1]["purpose"], "embedding");
}

TEST_F(AiFixture, HealthIsCachedForFiveSecondsAndProbedOnceForConcurrentCallers) {
  fake.set_models({"qwen2.5:7b", "bge-m3:latest"});
  fake.set_version("0.40.0");
  const OllamaHealth first = run(client.ollama_health(settings));
  EXPECT_EQ(first.status, "ok");
  EXPECT_FALSE(first.message);
  EXPECT_EQ(first.version, "0.40.0");
  // Index 1 is the embedding model; "bge-m3" is found although the server lists it as
  // "bge-m3:latest".
  EXPECT_TRUE(first.configured_models(settings)[1]["available"]);
  // 4 s is still within the five seconds, so the next call sends no request for models or version.
  clock.advance(4s);
  (void)run(client.ollama_health(settings));
  EXPECT_EQ(fake.count("/api/tags"), 1u);
  EXPECT_EQ(fake.count("/api/version"), 1u);

  // 4 s plus 2 s makes the stored health 6 s old, so the next caller has to probe again.
  clock.advance(2s);
  fake.enqueue("/api/tags", [] {
    auto r = FakeReply::json(Json{{"models", {{{"name", "qwen2.5:7b"}}, {{"name", "bge-m3"}}}}});
    // The delay keeps the probe open long enough for the second caller to arrive while it runs.
    // With an instant reply the cache could answer that caller and the test would prove nothing.
    r.delay = 100ms;
    return r;
  }());
  auto a = spawn(client.ollama_health(settings));
  auto b = spawn(client.ollama_health(settings));
  run_all();
  ASSERT_TRUE(a->value && b->value);
  EXPECT_EQ(a->value->probe.models.size(), 2u);
  EXPECT_EQ(b->value->probe.models.size(), 2u);
  // One request from the first part and one shared by both callers; separate probes would make
  // three.
  EXPECT_EQ(fake.count("/api/tags"), 2u);
}

TEST_F(AiFixture, CancelledHealthCallerDoesNotCancelTheSharedProbe) {
  fake.set_models({"qwen2.5:7b", "bge-m3"});
  auto slow = FakeReply::json(Json{{"models", {{{"name", "qwen2.5:7b"}}, {{"name", "bge-m3"}}}}});
  // Sets the timeline: the first caller gives up at 20 ms, the second arrives at 50 ms and the
  // reply comes at 200 ms.
  slow.delay = 200ms;
  fake.enqueue("/api/tags", slow);
  auto impatient = spawn(impatient_health(*this));
  auto patient = spawn(health_after(*this, 50ms));
  run_all();
  ASSERT_TRUE(impatient->value && patient->value);
  EXPECT_FALSE(*impatient->value);  // gave up waiting
  EXPECT_EQ(patient->value->status, "ok");
  // A single listing request shows that the second caller joined the probe begun by the first,
  // although that caller had already been cancelled. Had the probe ended with it, a second request
  // would be needed.
  EXPECT_EQ(fake.count("/api/tags"), 1u);
}

TEST_F(AiFixture, HealthReportsOldVersionAndFailedLastCall) {
  fake.set_models({"qwen2.5:7b", "bge-m3"});
  fake.set_version("0.29.9");
  // This failure is stored as the last "llm" outcome, which the health then reports after the
  // version warning, joined by "; ".
  fake.enqueue("/api/chat", FakeReply::error(400, "bad"));
  (void)post_error(*this);
  const OllamaHealth h = run(client.ollama_health(settings));
  EXPECT_EQ(h.status, "warning");
  EXPECT_EQ(h.message,
            "Ollama 0.29.9 ist älter als 0.30.3 — bitte aktualisieren; "
            "Letzter KI-Aufruf fehlgeschlagen: Der KI-Dienst (Ollama) hat die Anfrage abgelehnt.");

  // The failed call was for a model that is no longer configured.
  fake.set_version("0.40.0");
  // Moves past the five seconds, or the old warning would come back from the cache.
  clock.advance(6s);
  // The stored failure belongs to "qwen2.5:7b", which is now in neither role, so it is no longer
  // mentioned.
  settings.OLLAMA_MODEL = "bge-m3";
  const OllamaHealth later = run(client.ollama_health(settings));
  EXPECT_EQ(later.status, "ok");
  EXPECT_FALSE(later.message);
}

TEST_F(AiFixture, HealthDuringDownloadReportsTheModelAsDownloading) {
  fake.set_models({"qwen2.5:7b"});
  auto slow = FakeReply::stream({Json{{"status", "pulling manifest"}}, Json{{"status", "success"}}});
  // The pause between lines keeps the download open while the health is asked.
  slow.line_delay = 300ms;
  fake.enqueue("/api/pull", slow);

  auto pull = spawn(client.pull_model(settings, "bge-m3"));
  auto health = spawn(health_while_pulling(*this, "bge-m3"));
  run_all();
  // ASSERT stops the test here, since an empty value must not be dereferenced below.
  ASSERT_TRUE(pull->value && health->value);
  EXPECT_TRUE(*pull->value);
  EXPECT_FALSE(client.is_pulling("bge-m3"));
  // The health is a snapshot from the middle of the download, so it still says downloading
  // although is_pulling is false by now.
  const OllamaHealth& h = *health->value;
  EXPECT_EQ(h.status, "warning");
  EXPECT_EQ(h.message, "Modell bge-m3 wird heruntergeladen");
  EXPECT_EQ(h.configured_models(settings)[1],
            (Json{{"name", "bge-m3"}, {"purpose", "embedding"}, {"available", false}, {"downloading", true}}));
}

// ---- downloads and the start-up check ----

TEST_F(AiFixture, PullReadsTheStreamLineByLine) {
  LogCapture logs;
  EXPECT_TRUE(run(client.pull_model(settings, "bge-m3")));
  EXPECT_EQ(fake.models(), (std::vector<std::string>{"bge-m3"}));
  // The name is sent under both "model" and "name", and the progress is requested as a stream.
  const auto req = fake.requests("/api/pull").at(0);
  EXPECT_EQ(req.json, (Json{{"model", "bge-m3"}, {"name", "bge-m3"}, {"stream", true}}));
  EXPECT_EQ(logs.count("Lade Ollama-Modell 'bge-m3' herunter ..."), 1u);
  EXPECT_EQ(logs.count("Pull 'bge-m3': pulling abc 0%"), 1u);
  EXPECT_EQ(logs.count("Pull 'bge-m3': pulling abc 50%"), 1u);
  EXPECT_EQ(logs.count("Pull 'bge-m3': pulling abc 100%"), 1u);
  EXPECT_EQ(logs.count("Ollama-Modell 'bge-m3' bereit"), 1u);

  fake.set_pull_fails(true);
  EXPECT_FALSE(run(client.pull_model(settings, "x")));
  EXPECT_EQ(logs.count("Pull von 'x' fehlgeschlagen: pull model manifest: file does not exist"), 1u);

  // The stream ends without a "success" line, so the download counts as failed even though the
  // status was 200. The unreadable line is passed over: the log complains about the missing
  // success, not about the JSON.
  auto no_success = FakeReply::stream({Json{{"status", "pulling manifest"}}});
  no_success.lines.push_back("kein json");
  fake.enqueue("/api/pull", no_success);
  EXPECT_FALSE(run(client.pull_model(settings, "y")));
  EXPECT_EQ(logs.count("Pull von 'y' ohne Erfolgsmeldung beendet"), 1u);

  fake.enqueue("/api/pull", FakeReply::error(500, "disk full"));
  EXPECT_FALSE(run(client.pull_model(settings, "z")));
  EXPECT_EQ(logs.count("Pull von 'z' fehlgeschlagen: disk full"), 1u);
  // After success and failure alike the name is taken off the list; a leftover would make the
  // health report a download that no longer runs.
  EXPECT_TRUE(client.pulling().empty());

  fake.stop();
  EXPECT_FALSE(run(client.pull_model(settings, "w")));
  EXPECT_EQ(logs.count("Pull von 'w' fehlgeschlagen: ConnectError"), 1u);
}

TEST_F(AiFixture, EnsureModelPullsOnlyWhenAllowed) {
  // The tag is filled in before comparing, so the installed "bge-m3:latest" satisfies "bge-m3" and
  // nothing is pulled.
  fake.set_models({"bge-m3:latest"});
  EXPECT_TRUE(run(client.ensure_model(settings, "bge-m3")));
  EXPECT_EQ(fake.count("/api/pull"), 0u);

  settings.OLLAMA_AUTO_PULL = false;
  LogCapture logs;
  EXPECT_FALSE(run(client.ensure_model(settings, "qwen2.5:7b")));
  EXPECT_EQ(fake.count("/api/pull"), 0u);
  EXPECT_EQ(logs.count("automatischer Download ist abgeschaltet (OLLAMA_AUTO_PULL=false). "
                       "Bitte 'ollama pull qwen2.5:7b' ausfuehren."),
            1u);

  // A download drops the cached capabilities of the model.
  settings.OLLAMA_AUTO_PULL = true;
  // The first lookup stores {completion}. The fake then changes its answer, so seeing "thinking"
  // after the download proves that the stored set was dropped and the server asked again.
  fake.set_capabilities("qwen2.5:7b", {"completion"});
  EXPECT_EQ(run(client.model_capabilities(settings, "qwen2.5:7b")), (std::set<std::string>{"completion"}));
  fake.set_capabilities("qwen2.5:7b", {"completion", "thinking"});
  EXPECT_TRUE(run(client.ensure_model(settings, "qwen2.5:7b")));
  EXPECT_EQ(fake.count("/api/pull"), 1u);
  EXPECT_EQ(run(client.model_capabilities(settings, "qwen2.5:7b")), (std::set<std::string>{"completion", "thinking"}));

  // The result is false even for an installed model, because that cannot be checked now; no
  // download is tried.
  fake.stop();
  EXPECT_FALSE(run(client.ensure_model(settings, "bge-m3")));
  EXPECT_EQ(logs.count("Ollama nicht erreichbar — Modell 'bge-m3' kann nicht geprueft werden"), 1u);
}

TEST_F(AiFixture, StartupCheckWaitsThroughTheClockAndGivesUp) {
  fake.stop();
  LogCapture logs;
  const auto result = run(client.ensure_configured_models(settings, 40));
  EXPECT_EQ(result, (std::vector<std::pair<std::string, bool>>{{"bge-m3", false}, {"qwen2.5:7b", false}}));
  // The waits are 15 s each, with the last one cut to what is left: 40 - 15 - 15 = 10.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{15s, 15s, 10s}));
  EXPECT_EQ(logs.count("Ollama nach 40s nicht erreichbar — Modelle ['bge-m3', 'qwen2.5:7b'] werden nicht geprueft"),
            1u);
}

TEST_F(AiFixture, StartupCheckEnsuresEmbeddingModelFirst) {
  // The fake starts without models, so both have to be pulled, one after the other.
  const auto result = run(client.ensure_configured_models(settings));
  EXPECT_EQ(result, (std::vector<std::pair<std::string, bool>>{{"bge-m3", true}, {"qwen2.5:7b", true}}));
  const auto pulls = fake.requests("/api/pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].json["model"], "bge-m3");
  EXPECT_EQ(pulls[1].json["model"], "qwen2.5:7b");
  EXPECT_TRUE(clock.sleeps().empty());

  // Any answer, even an error status, counts as a running server.
  fake.enqueue("/api/tags", FakeReply::error(500, "x"));
  EXPECT_TRUE(run(client.wait_until_reachable(settings, 10)));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(AiFixture, CapabilitiesAreCachedAndForgotten) {
  fake.set_capabilities("m", {"completion", "thinking"});
  EXPECT_EQ(run(client.model_capabilities(settings, "m")), (std::set<std::string>{"completion", "thinking"}));
  EXPECT_EQ(run(client.model_capabilities(settings, "m")), (std::set<std::string>{"completion", "thinking"}));
  // The second lookup is answered from the cache.
  EXPECT_EQ(fake.count("/api/show"), 1u);

  // Removes one entry from the stored set without asking the server, so the lookup after it
  // returns {completion}.
  client.forget_capability(settings, "m", "thinking");
  EXPECT_EQ(run(client.model_capabilities(settings, "m")), (std::set<std::string>{"completion"}));

  // Unknown models are not cached; an answer without a list is an empty set (and cached).
  EXPECT_FALSE(run(client.model_capabilities(settings, "unknown")));
  EXPECT_FALSE(run(client.model_capabilities(settings, "unknown")));
  // One request for "m" and two for "unknown", as a failed lookup is tried afresh each time. The
  // two lookups of "old" below add only one more.
  EXPECT_EQ(fake.count("/api/show"), 3u);
  fake.enqueue("/api/show", FakeReply::json(Json{{"modelfile", ""}}));
  EXPECT_EQ(run(client.model_capabilities(settings, "old")), std::set<std::string>{});
  EXPECT_EQ(run(client.model_capabilities(settings, "old")), std::set<std::string>{});
  EXPECT_EQ(fake.count("/api/show"), 4u);

  // forget_capability without a cached set stores the empty set: later lookups ask nobody.
  client.forget_capability(settings, "never-asked", "thinking");
  EXPECT_EQ(run(client.model_capabilities(settings, "never-asked")), std::set<std::string>{});
  EXPECT_EQ(fake.count("/api/show"), 4u);
}

}  // namespace ordvena::ai::test
