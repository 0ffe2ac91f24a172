/*
 * Covers the path of a model call from prompt to answer: filling templates, sending the chat
 * request, stripping reasoning blocks and checking the JSON against a schema. The first tests call
 * the pure helpers with tables of cases; the ChatTest ones run whole calls against the fake server
 * and look at the recorded requests and log lines. The chat_ functions throw on failure, while the
 * call_ functions wrap the same work and return an empty optional instead.
 */
#include "ai/llm_service.hpp"

#include "ai_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::ai::test {

using namespace std::chrono_literals;

// ---- templates ----

TEST(PromptFilling, OnePassLeavesInsertedAndUnknownPlaceholders) {
  struct Case {
    std::string tmpl;
    PromptValues values;
    std::string expected;
  };
  // Inserted text is not scanned again: in the first case {x} becomes "{y}" and stays so, although
  // y has a value. Braces that do not enclose a known name are plain text, which lets templates
  // carry JSON examples unescaped. Blanks inside the braces prevent a match, and "{{x}}" keeps its
  // outer pair.
  const std::vector<Case> cases{
      {"a {x} b {y} {z}", {{"x", "{y}"}, {"y", "2"}}, "a {y} b 2 {z}"},
      {R"(Beispiel: {"issues": []} und {x})", {{"x", "1"}}, R"(Beispiel: {"issues": []} und 1)"},
      {"{ x } {x-y} {} {{x}}", {{"x", "1"}}, "{ x } {x-y} {} {1}"},
      {"{ocr_text}{ocr_text}", {{"ocr_text", "{question}"}, {"question", "nein"}}, "{question}{question}"},
      {"{größe}", {{"größe", "9"}}, "9"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_prompt(c.tmpl, c.values), c.expected) << c.tmpl;
}

// Here doubled braces stand for one literal brace, and a single brace must belong to a placeholder
// that has a value. An unknown name, an undoubled JSON example, a stray "}" and an unclosed "{"
// all throw, where fill_prompt would leave the text as it is. Inserted values are not scanned here
// either.
TEST(PromptFilling, StrictRuleForMailRelevance) {
  const PromptValues v{{"a", "{x}"}, {"b", "2"}};
  EXPECT_EQ(fill_prompt_strict(R"({{"relevant": true}} {a} {b})", v), R"({"relevant": true} {x} 2)");
  EXPECT_THROW((void)fill_prompt_strict("{a} {c}", v), PromptTemplateError);
  EXPECT_THROW((void)fill_prompt_strict(R"({"relevant": true})", v), PromptTemplateError);
  EXPECT_THROW((void)fill_prompt_strict("ende }", v), PromptTemplateError);
  EXPECT_THROW((void)fill_prompt_strict("offen {a", v), PromptTemplateError);
}

// Reads the real files from the source tree, so renaming a placeholder or a tag in a prompt
// without changing the code shows up here.
TEST(PromptTemplates, CatalogueIsShippedWithPlaceholdersAndTags) {
  const auto dir = ordvena::test::source_dir() / "prompts";
  struct Entry {
    std::string file;
    std::vector<std::string> placeholders;
    std::vector<std::string> tags;
  };
  const std::vector<Entry> catalogue{
      {"document_ocr_block.txt", {"{ocr_text}"}, {"document_ocr"}},
      {"analyze_document.txt", {"{document_ocr_block}", "{filing_scopes}", "{corrections}"}, {}},
      {"classify_document.txt", {"{document_ocr_block}"}, {}},
      {"extract_metadata.txt", {"{document_ocr_block}"}, {}},
      {"assess_tax_relevance.txt", {"{document_ocr_block}"}, {}},
      {"extract_warranty_info.txt", {"{document_ocr_block}"}, {}},
      {"rag_answer.txt", {"{context}", "{question}"}, {"document_excerpts", "user_question"}},
      {"split_boundaries.txt", {"{page_count}", "{known_cuts}", "{excerpts}"}, {"page_excerpts"}},
      {"email_relevance.txt", {"{sender}", "{subject}", "{body_snippet}", "{attachment_names}"}, {"email_data"}},
  };
  for (const auto& e : catalogue) {
    const std::string text = load_prompt_template(e.file, dir);
    // Only presence is checked; a template may hold further placeholders without failing.
    for (const auto& p : e.placeholders) EXPECT_NE(text.find(p), std::string::npos) << e.file << " lacks " << p;
    for (const auto& t : e.tags) {
      EXPECT_NE(text.find("<" + t + ">"), std::string::npos) << e.file << " lacks <" << t << ">";
      EXPECT_NE(text.find("</" + t + ">"), std::string::npos) << e.file << " lacks </" << t << ">";
    }
  }

  // An analysis template filled the two-pass way wraps the OCR text in the document tags once.
  std::string analysis = fill_prompt(load_prompt_template("classify_document.txt", dir),
                                     {{"document_ocr_block", load_prompt_template("document_ocr_block.txt", dir)}});
  // The first fill inserted the block with its own {ocr_text}, which that single pass left alone,
  // so a second fill is needed. The OCR text goes in last, and its "{question}" must survive as
  // plain text.
  analysis = fill_prompt(analysis, {{"ocr_text", "RECHNUNG {question}"}});
  EXPECT_NE(analysis.find("<document_ocr>\nRECHNUNG {question}\n</document_ocr>"), std::string::npos) << analysis;

  // The mail template obeys the strict rule: all four values and doubled literal braces only.
  const std::string mail = fill_prompt_strict(
      load_prompt_template("email_relevance.txt", dir),
      {{"sender", "a@b.de"}, {"subject", "Rechnung"}, {"body_snippet", "Text"}, {"attachment_names", "keine"}});
  EXPECT_NE(mail.find("a@b.de"), std::string::npos);
  // The quoted key shows that the JSON example in the template came through the strict filling.
  EXPECT_NE(mail.find("\"relevant\""), std::string::npos);
}

TEST(PromptTemplates, MissingFileNamesTheFullPath) {
  ordvena::test::TempDir dir;
  try {
    (void)load_prompt_template("fehlt.txt", dir.path());
    ADD_FAILURE();
  } catch (const PromptTemplateNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Prompt-Template nicht gefunden: " + (dir.path() / "fehlt.txt").string());
  }
  dir.write("da.txt", "Hallo {name}");
  // From here on, a load without a directory argument reads from this one.
  set_prompts_dir(dir.path());
  EXPECT_EQ(load_prompt_template("da.txt"), "Hallo {name}");
  EXPECT_EQ(prompts_dir(), dir.path());
}

// ---- schema and answer checks ----

TEST(SchemaCheck, ProblemsWithPaths) {
  struct Case {
    Json value;
    Json schema;
    std::vector<std::string> problems;
  };
  // An array inside an object, so that a problem path has to combine a key and an index, as in
  // "$.tags[2]".
  const Json tags_schema = {{"type", "object"},
                            {"properties", {{"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  // An empty list means the value fits. A boolean is no integer and neither is 3.0, a required key
  // may hold null, and an unknown type name such as "datum" is ignored. Properties are checked
  // even where the schema gives no type. A wrong container type is reported once, without looking
  // at the items.
  const std::vector<Case> cases{
      {true, {{"type", "integer"}}, {"$: Typ boolean statt integer"}},
      {5, {{"type", "number"}, {"maximum", 1}}, {"$: 5 > 1"}},
      {0.5, {{"type", "number"}, {"minimum", 1}}, {"$: 0.5 < 1"}},
      {3.0, {{"type", "integer"}}, {"$: Typ number statt integer"}},
      {Json{{"a", nullptr}}, {{"type", "object"}, {"required", {"a"}}}, {}},
      {Json::object(), {{"type", "object"}, {"required", {"a", "b"}}}, {"$.a fehlt", "$.b fehlt"}},
      {"x", {{"type", {"string", "null"}}, {"enum", {"a", nullptr}}}, {"$: Wert \"x\" nicht erlaubt"}},
      {nullptr, {{"type", {"string", "null"}}, {"enum", {"a", nullptr}}}, {}},
      {Json{{"tags", {"a", "b", 3}}}, tags_schema, {"$.tags[2]: Typ integer statt string"}},
      {Json{{"w", {{"purchase_date", 1}}}},
       {{"properties", {{"w", {{"properties", {{"purchase_date", {{"type", {"string", "null"}}}}}}}}}}},
       {"$.w.purchase_date: Typ integer statt string/null"}},
      {"egal", {{"type", "datum"}}, {}},
      {Json{{"x", 1}}, {{"type", "array"}, {"items", {{"type", "string"}}}}, {"$: Typ object statt array"}},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_violations(c.value, c.schema), c.problems) << c.value.dump();
}

TEST(SchemaCheck, AnswerValidityAndReasoningBlocks) {
  EXPECT_EQ(json_answer_problems("", std::nullopt), (std::vector<std::string>{"leere Antwort"}));
  // Without a schema the answer has to be an object; the next call shows that a schema asking for
  // an array lifts that rule.
  EXPECT_EQ(json_answer_problems("[1]", std::nullopt), (std::vector<std::string>{"kein JSON-Objekt"}));
  EXPECT_TRUE(json_answer_problems("[1]", Json{{"type", "array"}}).empty());
  const auto broken = json_answer_problems("{\"a\": ", std::nullopt);
  ASSERT_EQ(broken.size(), 1u);
  // rfind with position 0 tests for a prefix. The text after the bracket is left out of the
  // comparison.
  EXPECT_EQ(broken[0].rfind("kein gueltiges JSON (", 0), 0u);

  EXPECT_EQ(strip_reasoning("<think>\nerst denken\n</think>\n{\"a\": 1}"), "{\"a\": 1}");
  // The blanks after a closed block go with it, those before it stay: "x " + "y " + "z".
  EXPECT_EQ(strip_reasoning("x <think>a</think>  y <think>b</think>z"), "x y z");
  // A block that is never closed is kept, so the rest of the answer is not lost with it; only the
  // outer blanks are trimmed.
  EXPECT_EQ(strip_reasoning("  <think>offen ohne Ende {}"), "<think>offen ohne Ende {}");
}

// ---- chat calls against the fake ----

class ChatTest : public AiFixture {
 protected:
  // Leaving out "thinking" keeps "think" out of the requests unless a test switches to another
  // model.
  ChatTest() { fake.set_capabilities("qwen2.5:7b", {"completion"}); }
};

TEST_F(ChatTest, JsonCallSendsTheRequestFieldsAndStripsReasoning) {
  fake.enqueue("/api/chat", FakeReply::chat("<think>hmm</think>\n{\"document_type\": \"Rechnung\"}"));
  const Json schema = {{"type", "object"}, {"required", {"document_type"}}};
  const std::string text = run(chat_json(client, "Prompt", settings, "System", schema));
  EXPECT_EQ(text, "{\"document_type\": \"Rechnung\"}");

  const auto sent = fake.requests("/api/chat").at(0).json;
  EXPECT_EQ(sent["model"], "qwen2.5:7b");
  EXPECT_EQ(sent["messages"],
            (Json{{{"role", "system"}, {"content", "System"}}, {{"role", "user"}, {"content", "Prompt"}}}));
  EXPECT_EQ(sent["stream"], false);
  // JSON calls run at a lower temperature and with a limit on the output length; the text call
  // further down has 0.3 and no num_predict.
  EXPECT_EQ(sent["options"], (Json{{"temperature", 0.1}, {"num_ctx", 8192}, {"num_predict", 1024}}));
  EXPECT_EQ(sent["keep_alive"], "30m");
  EXPECT_EQ(sent["format"], schema);
  EXPECT_FALSE(sent.contains("think"));  // the model lacks the "thinking" capability

  (void)run(chat_json(client, "P", settings));
  // With no schema given, the format falls back to the plain word "json", which asks for JSON of
  // any shape.
  EXPECT_EQ(fake.requests("/api/chat").at(1).json["format"], "json");
  EXPECT_EQ(fake.count("/api/show"), 1u);  // capabilities are cached

  (void)run(chat_text(client, "Frage", settings));
  const auto text_req = fake.requests("/api/chat").at(2).json;
  EXPECT_FALSE(text_req.contains("format"));
  EXPECT_EQ(text_req["options"], (Json{{"temperature", 0.3}, {"num_ctx", 8192}}));
  EXPECT_EQ(text_req["messages"].size(), 1u);
}

TEST_F(ChatTest, InvalidJsonIsAskedForExactlyTwice) {
  const Json schema = {{"type", "object"}, {"required", {"document_type"}}};
  // Valid JSON that lacks the required key, so it is the schema check, not the parser, that
  // triggers the second request.
  fake.enqueue("/api/chat", FakeReply::chat("{\"title\": \"a\"}"));
  fake.enqueue("/api/chat", FakeReply::chat("{\"document_type\": \"Vertrag\"}"));
  EXPECT_EQ(run(chat_json(client, "p", settings, std::nullopt, schema)), "{\"document_type\": \"Vertrag\"}");
  EXPECT_EQ(fake.count("/api/chat"), 2u);

  // Resets the request count, so that the second round is counted from zero.
  fake.clear_requests();
  LogCapture logs;
  fake.enqueue("/api/chat", FakeReply::chat("{\"title\": \"a\"}"));
  fake.enqueue("/api/chat", FakeReply::chat("{\"title\": \"b\"}"));
  fake.enqueue("/api/chat", FakeReply::chat("{\"document_type\": \"nie gefragt\"}"));
  // When the second answer fails as well, it is returned unchanged instead of raising an error, so
  // callers must cope with JSON that breaks the schema. The third reply stays in the queue, which
  // proves that there is no further attempt.
  EXPECT_EQ(run(chat_json(client, "p", settings, std::nullopt, schema)), "{\"title\": \"b\"}");
  EXPECT_EQ(fake.count("/api/chat"), 2u);
  EXPECT_EQ(logs.count("LLM-JSON-Antwort ungueltig (Versuch 1/2): $.document_type fehlt"), 1u);
  EXPECT_EQ(logs.count("LLM-JSON-Antwort ungueltig (Versuch 2/2): $.document_type fehlt"), 1u);
  EXPECT_TRUE(clock.sleeps().empty());  // a second request, not a retry of the transport
}

TEST_F(ChatTest, ThinkIsSentWhenCapabilitiesAreUnknownAndDroppedOnceRejected) {
  settings.OLLAMA_MODEL = "neu:1b";  // /api/show answers 404 for it
  settings.OLLAMA_THINK = true;
  // The 400 that names thinking as unsupported makes the client repeat the request without the
  // field, so one call produces two requests.
  fake.enqueue("/api/chat", FakeReply::error(400, "\"neu:1b\" does not support thinking"));
  fake.enqueue("/api/chat", FakeReply::chat("Antwort"));
  LogCapture logs;
  EXPECT_EQ(run(chat_text(client, "Frage", settings)), "Antwort");
  auto chats = fake.requests("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].json["think"], true);
  EXPECT_FALSE(chats[1].json.contains("think"));
  EXPECT_EQ(logs.count("Ollama lehnt 'think' fuer neu:1b ab — sende ohne"), 1u);

  // Later calls leave "think" out without asking again.
  EXPECT_EQ(run(chat_text(client, "Frage", settings)), "{}");
  chats = fake.requests("/api/chat");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_FALSE(chats[2].json.contains("think"));
  // The failed capability query is not repeated either: three chat requests, one /api/show.
  EXPECT_EQ(fake.count("/api/show"), 1u);

  // A model with the capability gets the configured value; another 400 is raised as it is.
  fake.set_capabilities("denker", {"completion", "thinking"});
  settings.OLLAMA_MODEL = "denker";
  // False is sent as a value of its own and is not the same as leaving the field out.
  settings.OLLAMA_THINK = false;
  fake.enqueue("/api/chat", FakeReply::error(400, "invalid format"));
  EXPECT_THROW((void)run(chat_text(client, "x", settings)), OllamaError);
  chats = fake.requests("/api/chat");
  // One request more than before: this 400 does not mention thinking, so nothing is dropped and
  // sent again.
  ASSERT_EQ(chats.size(), 4u);
  EXPECT_EQ(chats[3].json["think"], false);
}

TEST_F(ChatTest, BestEffortCallsGiveNothingInsteadOfErrors) {
  LogCapture logs;
  // Both replies belong to one call, since an empty answer also leads to the second attempt. The
  // first one ends with "length", which adds the warning about the token limit.
  fake.enqueue("/api/chat", FakeReply::chat("", "qwen2.5:7b", "length"));
  fake.enqueue("/api/chat", FakeReply::chat("  ", "qwen2.5:7b"));
  EXPECT_FALSE(run(call_llm(client, "p", settings)));
  // An answer of blanks only counts as empty too, hence two entries.
  EXPECT_EQ(logs.count("LLM-JSON-Antwort leer"), 2u);
  EXPECT_EQ(logs.count("LLM-JSON-Antwort wurde bei der Token-Grenze abgeschnitten"), 1u);
  // The usage line is written for each attempt, even when its answer is empty. The figures are
  // those the fake reports with its chat replies.
  EXPECT_EQ(logs.count("LLM-JSON: Modell qwen2.5:7b, Prompt 42 Tokens (1.0s), Ausgabe 17 Tokens (1.2s), "
                       "Laden 0.1s, gesamt 2.5s"),
            2u);

  fake.enqueue("/api/chat", FakeReply::chat("Hallo"));
  EXPECT_EQ(run(call_llm_text(client, "p", settings)), "Hallo");
  fake.enqueue("/api/chat", FakeReply::chat(""));
  EXPECT_FALSE(run(call_llm_text(client, "p", settings)));

  // Just above the 42 prompt tokens that the fake reports, so the prompt nearly fills the window.
  // The call only warns and still returns the answer.
  settings.OLLAMA_NUM_CTX = 44;
  fake.enqueue("/api/chat", FakeReply::chat("{\"a\": 1}"));
  EXPECT_EQ(run(call_llm(client, "p", settings)), "{\"a\": 1}");
  EXPECT_EQ(logs.count("LLM-Prompt fuellt das Kontextfenster (42 von 44 Tokens)"), 1u);

  // With the server gone, the same failure is seen from both sides: the call_ functions return
  // nothing, chat_json throws.
  fake.stop();
  EXPECT_FALSE(run(call_llm(client, "p", settings)));
  EXPECT_FALSE(run(call_llm_text(client, "p", settings)));
  try {
    (void)run(chat_json(client, "p", settings));
    ADD_FAILURE();
  } catch (const OllamaError& e) {
    EXPECT_EQ(e.kind(), OllamaErrorKind::UNREACHABLE);
  }
  // The client keeps the outcome of the last "llm" call, so the cause can still be looked up after
  // a best-effort call has swallowed the error.
  EXPECT_EQ(client.last_outcome("llm")->error_kind, "unreachable");
}

}  // namespace ordvena::ai::test
