/*
 * Checks the rules that turn a model's JSON answer into an AnalysisResult, and the steps around
 * them. Single field rules are tested first, then whole answers through result_from_answer, where
 * unusable fields fall back and some findings add review questions. Later tests cover the
 * dictionary form, the results built after a failed analysis, and the extra question for e-mail
 * documents. The rest deals with finding JSON in chatty answers and with preparing text for the
 * prompt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/ollama_client.hpp"
#include "analysis/result.hpp"
#include "analysis/rules.hpp"
#include "analysis/analyzer.hpp"
#include "analysis/json_tolerant.hpp"
#include "core/unicode.hpp"

namespace ordvena::analysis {
namespace {

AnalysisResult from(const Json& answer, double threshold = 0.7, bool force = false) {
  return result_from_answer(answer, threshold, force);
}

// A review question is either plain text or a StructuredQuestion; question_text reduces both to
// their wording, so lists can be compared in order.
std::vector<std::string> texts(const AnalysisResult& r) {
  std::vector<std::string> out;
  for (const auto& q : r.review_questions) out.push_back(question_text(q));
  return out;
}

// ---- amounts ----

TEST(AmountRule, TableOfModelAnswers) {
  struct Case {
    Json amount;
    std::optional<std::string> expected;  // Money::to_string, or nothing
    std::optional<std::string> question;
  };
  const std::string high =
      "Auffällig hoher Betrag: 60.000,50. Bitte prüfen Sie den Betrag — falls er korrekt ist, einfach bestätigen.";
  // A separator's meaning depends on the digits after it: "1.234" is a thousands group and gives
  // 1234.00, while "12.50" has two decimals. Rounding works on the decimal text: 2.675 is stored
  // in binary slightly below that value and would give 2.67, but as text it is an exact half and
  // goes to the even 2.68. Likewise 2.665 goes to 2.66. "-0,004" would round to zero, so its sign
  // has to be judged earlier.
  const std::vector<Case> cases{
      {"1.190,00 €", "1190.00", std::nullopt},
      {"119,00", "119.00", std::nullopt},
      {"1.234", "1234.00", std::nullopt},
      {"12.50", "12.50", std::nullopt},
      {"1,190.00", "1190.00", std::nullopt},
      {1190.0, "1190.00", std::nullopt},
      {84.5, "84.50", std::nullopt},
      {0.1, "0.10", std::nullopt},
      // Two places, half to even, from the number's shortest text.
      {12.345, "12.34", std::nullopt},
      {12.355, "12.36", std::nullopt},
      {2.675, "2.68", std::nullopt},
      {2.665, "2.66", std::nullopt},
      {19.99, "19.99", std::nullopt},
      {42, "42.00", std::nullopt},
      {50000, "50000.00", std::nullopt},
      {-5, std::nullopt, std::string(NEGATIVE_AMOUNT_QUESTION)},
      {"-12,50", std::nullopt, std::string(NEGATIVE_AMOUNT_QUESTION)},
      {60000.5, "60000.50", high},
      // Sign and ceiling are judged before rounding to cents.
      {"-0,004", std::nullopt, std::string(NEGATIVE_AMOUNT_QUESTION)},
      {-0.004, std::nullopt, std::string(NEGATIVE_AMOUNT_QUESTION)},
      {"-0,00", "0.00", std::nullopt},
      {"50.000,004", "50000.00",
       "Auffällig hoher Betrag: 50.000,00. Bitte prüfen Sie den Betrag — falls er korrekt ist, einfach bestätigen."},
      {50000.004, "50000.00",
       "Auffällig hoher Betrag: 50.000,00. Bitte prüfen Sie den Betrag — falls er korrekt ist, einfach bestätigen."},
      {"50.000,00", "50000.00", std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1,2,3", std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const AmountCheck check = amount_rule(c.amount);
    if (c.expected) {
      // The assertion must come before the dereference below. It also ends the whole test on
      // failure, so later rows are not run.
      ASSERT_TRUE(check.amount) << c.amount.dump();
      EXPECT_EQ(check.amount->to_string(), *c.expected) << c.amount.dump();
    } else {
      EXPECT_FALSE(check.amount) << c.amount.dump();
    }
    // Compared for rows without a question too, so an unexpected question fails just as a missing
    // one does.
    EXPECT_EQ(check.question, c.question) << c.amount.dump();
  }
  // Far above the ceiling: kept, with the question in German notation.
  const AmountCheck big = amount_rule("EUR 1.234.567");
  ASSERT_TRUE(big.amount);
  EXPECT_EQ(big.amount->to_string(), "1234567.00");
  ASSERT_TRUE(big.question);
  EXPECT_NE(big.question->find("1.234.567,00"), std::string::npos);
}

TEST(AmountRule, QuestionsSetReviewAndFollowTheModelsQuestions) {
  // Confidence is well above the threshold, so the review flag here can come from the amount
  // alone.
  Json answer = {{"document_type", "RECHNUNG"}, {"confidence", 0.95}, {"amount", -5},
                 {"review_questions", Json::array({"Stimmt das Datum?"})}};
  AnalysisResult r = from(answer);
  EXPECT_TRUE(r.needs_review);
  EXPECT_FALSE(r.amount);
  EXPECT_FALSE(r.currency);  // no amount, no currency default
  // The order counts: the model's own question stays first and the rule's question is appended.
  EXPECT_EQ(texts(r), (std::vector<std::string>{"Stimmt das Datum?", std::string(NEGATIVE_AMOUNT_QUESTION)}));

  // The same answer is reused with a new amount, so the model's question is still in the list at
  // position 0 and the rule's question is expected at 1.
  answer["amount"] = 60000.5;
  r = from(answer);
  EXPECT_TRUE(r.needs_review);
  ASSERT_TRUE(r.amount);
  EXPECT_EQ(r.amount->cents(), 6'000'050);
  // The answer names no currency; EUR is filled in because there is now an amount.
  EXPECT_EQ(r.currency, "EUR");
  ASSERT_EQ(r.review_questions.size(), 2U);
  EXPECT_NE(question_text(r.review_questions[1]).find("60.000,50"), std::string::npos);

  answer["amount"] = 50000.0;  // exactly the ceiling passes
  r = from(answer);
  // One question from the model is still listed, yet no review is demanded: a model's question
  // does not set the flag by itself.
  EXPECT_FALSE(r.needs_review);
  EXPECT_EQ(r.review_questions.size(), 1U);
}

TEST(AmountRule, GermanNotation) {
  // Cents are split into euros and a two-digit rest: 6,000,050 gives 60000 and 50, grouped as
  // 60.000,50. The 5 cents below need a leading zero on both sides of the comma.
  EXPECT_EQ(german_amount(Money::from_cents(6'000'050)), "60.000,50");
  EXPECT_EQ(german_amount(Money::from_cents(5)), "0,05");
  EXPECT_EQ(german_amount(Money::from_cents(123'456'789)), "1.234.567,89");
  EXPECT_EQ(german_amount(Money::from_cents(-300)), "-3,00");
}

// ---- other field rules ----

TEST(ResultRules, YearsTagsQuestionsAndTexts) {
  struct YearCase {
    Json value;
    std::optional<int> year;
  };
  for (const auto& c : std::vector<YearCase>{{"2024-05", 2024},
                                             {" 2023 ", 2023},
                                             {2024, 2024},
                                             {2024.9, 2024},
                                             {1899, std::nullopt},
                                             {"1899", std::nullopt},
                                             {2101, std::nullopt},
                                             {true, std::nullopt},
                                             {nullptr, std::nullopt},
                                             {"20a4", std::nullopt}}) {
    // A leading year is enough, so "2024-05" gives 2024, and 2024.9 is cut off rather than rounded
    // up. Years outside the range, 1899 and 2101, give nothing, and so does a boolean, which must
    // not be read as the number 1.
    EXPECT_EQ(year_rule(c.value), c.year) << c.value.dump();
  }

  EXPECT_EQ(list_rule("auto, haushalt", true), (std::vector<std::string>{"auto", "haushalt"}));
  // Entries are trimmed before duplicates are removed, so " a " and "a" become one. Empty text,
  // booleans, objects and nested lists are dropped, while the number 7 becomes text.
  EXPECT_EQ(list_rule(Json::array({" a ", "a", "b ", "", true, Json::object(), Json::array({"x"}), 7}), true),
            (std::vector<std::string>{"a", "b", "7"}));
  // A bare number is not treated as a list with one entry, although a number inside a list is
  // kept.
  EXPECT_TRUE(list_rule(42, true).empty());

  // One answer with an awkward value in nearly every field, to show that a bad field falls back
  // alone and does not spoil its neighbours.
  const Json answer = {{"document_type", "rechnung"},  // not exactly a valid value
                       {"confidence", "0.9"},
                       {"title", "  Stromrechnung  "},
                       {"sender", true},
                       {"recipient", 12},
                       {"reference_number", ""},
                       {"summary", Json::array({"x"})},
                       {"review_questions", "Ist der Absender, wie erkannt, korrekt?"},
                       {"tags", "strom, energie, strom"},
                       {"tax_relevant", " Ja "},
                       {"tax_category", "Foo | Werbungskosten"},
                       {"tax_year", "2024-05"},
                       {"document_date", "2. Juni 2025"},
                       {"warranty_info", "keine"},
                       {"currency", "€"},
                       {"filing_scope", " Privat "},
                       {"filing_scope_confidence", 3},
                       {"llm_error", "timeout"}};
  const AnalysisResult r = from(answer);
  // Matching is exact here, so lower case falls back to SONSTIGES, although
  // document_type_from_label would accept it.
  EXPECT_EQ(r.document_type, "SONSTIGES");
  EXPECT_DOUBLE_EQ(r.confidence, 0.9);
  EXPECT_EQ(r.title, "Stromrechnung");
  // A boolean is no usable text and is dropped, while the number 12 for the recipient is kept as
  // "12".
  EXPECT_FALSE(r.sender);
  EXPECT_EQ(r.recipient, "12");
  EXPECT_FALSE(r.reference_number);
  EXPECT_FALSE(r.summary);
  // The question contains commas and must stay whole, unlike the tags, which are split at them.
  EXPECT_EQ(texts(r), (std::vector<std::string>{"Ist der Absender, wie erkannt, korrekt?"}));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"strom", "energie"}));
  EXPECT_TRUE(r.tax_relevant);
  EXPECT_EQ(r.tax_category, "Werbungskosten");
  EXPECT_EQ(r.tax_year, 2024);
  // The date is kept as ISO text, whatever notation the model used.
  EXPECT_EQ(r.document_date, "2025-06-02");
  EXPECT_FALSE(r.warranty_info);
  EXPECT_EQ(r.currency, "EUR");
  EXPECT_EQ(r.filing_scope, "Privat");
  // Values above the range are pulled back to its end, so 3 becomes 1.0.
  EXPECT_DOUBLE_EQ(r.filing_scope_confidence, 1.0);
  // A model cannot report an error through its own answer; failure_result sets this field.
  EXPECT_FALSE(r.llm_error);
  // Confidence 0.9 passes the threshold, and fields that fell back do not ask for review.
  EXPECT_FALSE(r.needs_review);

  EXPECT_FALSE(bool_rule("nein"));
  EXPECT_TRUE(bool_rule(2));
  EXPECT_FALSE(bool_rule(Json::object()));
  // Unreadable text and a value below the range both end at 0.0.
  EXPECT_DOUBLE_EQ(unit_interval("kaputt"), 0.0);
  EXPECT_DOUBLE_EQ(unit_interval(-0.5), 0.0);
}

TEST(ResultRules, ConfidenceThresholdAndUncertaintyQuestion) {
  AnalysisResult r = from({{"document_type", "RECHNUNG"}, {"confidence", 0.69}});
  EXPECT_TRUE(r.needs_review);
  // Adds a question just when review is needed and the list is still empty. The percentage comes
  // from the confidence: 0.69 is shown as 69%.
  ensure_at_least_one_question(r);
  EXPECT_EQ(texts(r), (std::vector<std::string>{
                          "Die automatische Erkennung ist unsicher (Konfidenz: 69%). Bitte prüfen Sie die erkannten Daten."}));

  // The threshold itself passes, because a confidence must lie below it to trigger review.
  r = from({{"document_type", "RECHNUNG"}, {"confidence", 0.7}});
  EXPECT_FALSE(r.needs_review);
  // Without a need for review the call must leave the list empty.
  ensure_at_least_one_question(r);
  EXPECT_TRUE(r.review_questions.empty());

  // The model may ask for review itself despite high confidence, and the text "true" counts as a
  // yes.
  r = from({{"document_type", "RECHNUNG"}, {"confidence", 0.95}, {"needs_review", "true"}});
  EXPECT_TRUE(r.needs_review);

  r = from({{"document_type", "RECHNUNG"}, {"confidence", 0.95}}, 0.7, /*force=*/true);
  EXPECT_TRUE(r.needs_review);
}

// ---- dictionary form ----

TEST(AnalysisResultDict, TwentyKeysAndRoundTrip) {
  // Sender, recipient, reference number and summary stay unset on purpose, so the key check below
  // also shows that empty fields are still written.
  AnalysisResult r;
  r.document_type = "RECHNUNG";
  r.confidence = 0.85;
  r.title = "Rechnung";
  r.document_date = "2024-03-15";
  r.amount = Money::from_cents(119'000);
  r.currency = "EUR";
  r.tags = {"strom"};
  r.tax_relevant = true;
  r.tax_category = "Werbungskosten";
  r.tax_year = 2024;
  r.warranty_info = Json{{"has_warranty", true}};
  r.needs_review = true;
  // Both kinds of question are stored, so the round trip has to restore the right one for each.
  r.review_questions.emplace_back(std::string("Frage?"));
  r.review_questions.emplace_back(
      StructuredQuestion{"Welcher Typ?", "analysis_failed", "document_type", "Rechnung|Sonstiges", "Hinweis", 10});
  r.filing_scope = "Privat";
  r.filing_scope_confidence = 0.4;
  r.llm_error = "timeout";

  const Json d = r.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  // Vectors compare in order, so this pins the order of the keys as well as their names; a Json
  // type that sorts its keys would fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"document_type", "confidence", "title", "sender", "recipient",
                                            "document_date", "amount", "currency", "reference_number", "tags",
                                            "summary", "tax_relevant", "tax_category", "tax_year", "warranty_info",
                                            "needs_review", "review_questions", "filing_scope",
                                            "filing_scope_confidence", "llm_error"}));
  EXPECT_EQ(d["review_questions"][1]["priority"], 10);
  // The amount is written as a number in euros, not cents: 119,000 cents become 1190.0.
  EXPECT_EQ(d["amount"].dump(), "1190.0");

  // Through JSON text and back, with an unknown key that is ignored.
  Json stored = Json::parse(d.dump());
  stored["unbekannt"] = 1;
  // Compares whole results, so a field lost on either way through the dictionary shows up here.
  EXPECT_EQ(AnalysisResult::from_dict(stored), r);
  EXPECT_EQ(AnalysisResult::from_dict(AnalysisResult{}.to_dict()), AnalysisResult{});

  // Cents survive for every amount (no binary rounding on the way through the number).
  for (std::int64_t cents : {1LL, 10LL, 99LL, 1999LL, 6'000'050LL, 123'456'789'01LL}) {
    AnalysisResult a;
    a.amount = Money::from_cents(cents);
    // 19.99 has no exact binary form. Simply multiplying by 100 and cutting off can lose a cent,
    // so reading back has to arrive at 1999 exactly.
    EXPECT_EQ(AnalysisResult::from_dict(Json::parse(a.to_dict().dump())).amount, a.amount) << cents;
  }
}

// ---- failure results and the e-mail rule ----

TEST(FailureResults, AnalysisFailedQuestion) {
  // The suggested answers are the readable labels joined with bars, in the order of the label
  // table: Handwerkerrechnung is tenth here too.
  const std::string labels =
      "Rechnung|Quittung|Kaufvertrag|Garantieschein|Versicherungspolice|Kontoauszug|Lohnabrechnung|Steuerbescheid|"
      "Mietvertrag|Handwerkerrechnung|Arztrechnung|Rezept|Amtliches Schreiben|Bedienungsanleitung|Sonstiges";
  const ai::OllamaError missing(ai::OllamaErrorKind::MODEL_MISSING, "model not found", "qwen2.5:7b");
  // The model name passed here differs from the one in the error. The expected texts name
  // qwen2.5:7b, so the name from the error takes precedence.
  AnalysisResult r = failure_result(&missing, "anderes");
  EXPECT_EQ(r.llm_error, "model_missing");
  EXPECT_TRUE(r.needs_review);
  EXPECT_EQ(r.document_type, "SONSTIGES");
  // Indexing an empty list is undefined, so the size is asserted first; std::get below then throws
  // if the question is plain text.
  ASSERT_EQ(r.review_questions.size(), 1U);
  auto q = std::get<StructuredQuestion>(r.review_questions[0]);
  EXPECT_EQ(q.question,
            "Die automatische Analyse ist fehlgeschlagen: Das KI-Modell „qwen2.5:7b“ ist in Ollama nicht installiert. "
            "Um welchen Dokumenttyp handelt es sich?");
  EXPECT_EQ(q.question_type, "analysis_failed");
  EXPECT_EQ(q.field_affected, "document_type");
  EXPECT_EQ(q.suggested_answers, labels);
  EXPECT_EQ(q.priority, 10);
  EXPECT_EQ(q.explanation,
            "Das Modell wird beim Start automatisch heruntergeladen, sofern Ollama läuft (oder manuell: „ollama pull "
            "qwen2.5:7b“). Danach können Sie die Analyse erneut starten.");

  // A null error stands for a model that replied without usable content, so it has its own code
  // and a hint that does not mention Ollama.
  r = failure_result(nullptr, "m");
  EXPECT_EQ(r.llm_error, "invalid_response");
  q = std::get<StructuredQuestion>(r.review_questions[0]);
  EXPECT_EQ(q.question,
            "Die automatische Analyse ist fehlgeschlagen: Die KI hat keine verwertbare Antwort geliefert. Um welchen "
            "Dokumenttyp handelt es sich?");
  EXPECT_EQ(q.explanation, "Sie können die Analyse später erneut starten oder die Daten von Hand eintragen.");

  const ai::OllamaError timeout(ai::OllamaErrorKind::TIMEOUT, "ReadTimeout nach 120s", "m");
  // The result is a temporary; q takes a copy before it is destroyed at the end of the statement.
  q = std::get<StructuredQuestion>(failure_result(&timeout, "m").review_questions[0]);
  EXPECT_EQ(q.explanation,
            "Bitte prüfen Sie, ob Ollama läuft. Sie können die Analyse später erneut starten oder die Daten von Hand "
            "eintragen.");
}

TEST(SourceReviewPolicy, OnlyTaxRelevantMailGetsTheConfirmation) {
  AnalysisResult r;
  // Set for every source tested below, so the source alone decides whether something changes.
  r.tax_relevant = true;
  for (const char* source : {"UPLOAD", "WATCH_FOLDER", "SPLIT_REQUEST"}) {
    // A fresh copy per source keeps one round from influencing the next, and r remains for
    // comparison.
    AnalysisResult copy = r;
    apply_source_review_policy(copy, source);
    EXPECT_EQ(copy, r) << source;
  }
  AnalysisResult mail = r;
  apply_source_review_policy(mail, "EMAIL");
  EXPECT_TRUE(mail.needs_review);
  ASSERT_EQ(mail.review_questions.size(), 1U);
  const auto& q = std::get<StructuredQuestion>(mail.review_questions[0]);
  EXPECT_EQ(q.question, "Ist dieser per E-Mail eingegangene Beleg wirklich steuerrelevant?");
  EXPECT_EQ(q.question_type, "confirmation");
  EXPECT_EQ(q.field_affected, "tax_relevant");
  EXPECT_EQ(q.suggested_answers, "Ja|Nein");
  EXPECT_EQ(q.priority, 8);

  // Mail without tax relevance must come out equal to a default result, with neither flag nor
  // question.
  AnalysisResult not_tax;
  apply_source_review_policy(not_tax, "EMAIL");
  EXPECT_EQ(not_tax, AnalysisResult{});
}

// ---- tolerant parsing ----

TEST(TolerantJson, FencesProseAndFailures) {
  // The note holds a closing brace inside a string. A search that stops at the first "}" would cut
  // the object there and leave broken JSON.
  const std::string obj = R"({"document_type": "RECHNUNG", "note": "a } b"})";
  struct Case {
    std::string answer;
    bool found;
  };
  // "[1, 2]" is valid JSON but no object, so it counts as not found, just like plain prose.
  const std::vector<Case> cases{
      {obj, true},
      {"```json\n" + obj + "\n```", true},
      {"Hier ist das Ergebnis:\n```\n" + obj + "\n```\nViel Erfolg!", true},
      {"Gerne! " + obj + " Ich hoffe, das hilft.", true},
      {"", false},
      {"Keine Ahnung.", false},
      {"[1, 2]", false},
      {"{kaputt}", false},
  };
  for (const auto& c : cases) {
    const auto j = parse_json_object_tolerant(c.answer);
    EXPECT_EQ(j.has_value(), c.found) << c.answer;
    if (j && c.found) {
      EXPECT_EQ((*j)["document_type"], "RECHNUNG") << c.answer;
    }
  }
  // A fenced block wins over a broken stretch around it.
  const auto j = parse_json_object_tolerant("{ Vorrede\n```json\n{\"a\": 1}\n```\n}");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"], 1);
}

// ---- shortening and prompt parts ----

TEST(Shortening, LimitMarkerAndWordBoundaries) {
  // Exactly 4000 characters is the longest text that is returned unchanged.
  const std::string exact(4000, 'a');
  EXPECT_EQ(shorten_for_model(exact), exact);
  // Umlauts count as one character each.
  std::string umlauts;
  // Each umlaut takes two bytes in UTF-8, so this text has 8000 bytes but 4000 characters; a limit
  // in bytes would shorten it.
  for (int i = 0; i < 4000; ++i) umlauts += "ä";
  EXPECT_EQ(shorten_for_model(umlauts), umlauts);

  const std::string longer(4001, 'a');
  const std::string cut = shorten_for_model(longer);
  // Without blanks the cuts fall at exactly 2000 characters on both sides. One character is lost
  // and the 25 of the marker are added, so the result is longer than the input.
  EXPECT_EQ(cut, std::string(2000, 'a') + "\n\n[...Text gekuerzt...]\n\n" + std::string(2000, 'a'));

  // Words are not cut: head ends before its last blank, tail starts after its first one.
  std::string text;
  // The text has 5001 characters. Its first 2000 end within the "m" run, so the head goes back to
  // the blank at 1500. Its last 2000 start at the first "n", so the tail goes on after the line
  // break, leaving 1299.
  text += std::string(1500, 'k') + " " + std::string(1000, 'm');  // last blank of the head at 1500
  text += std::string(500, 'x');
  text += std::string(700, 'n') + "\n" + std::string(1299, 't');  // tail: break at 700
  const std::string words = shorten_for_model(text);
  EXPECT_EQ(words, std::string(1500, 'k') + "\n\n[...Text gekuerzt...]\n\n" + std::string(1299, 't'));

  // A blank too early in the head (before 1000) or too late in the tail (after 1000) is ignored.
  std::string far = std::string(500, 'a') + " " + std::string(4500, 'b') + " " + std::string(700, 'c');
  // The head has its blank at 500. The tail starts at 3702 and meets its blank at 5001, which is
  // 1299 characters in. Neither is close enough to the cut, so both parts keep their full 2000.
  const std::string kept = shorten_for_model(far);
  EXPECT_EQ(uni::length(kept), 2000 + 25 + 2000U);
}

TEST(PromptParts, FilingScopesAndCorrections) {
  EXPECT_EQ(filing_scopes_text({}), "Keine Ablagebereiche konfiguriert.");
  std::vector<FilingScopeInfo> scopes{{"1", "Privat", "privat", {}, true},
                                      {"2", "Firma Müller", "firma-mueller", {"müller", "gmbh"}, false}};
  // A scope without keywords gets no brackets. The texts "privat" and "firma-mueller" are not
  // shown to the model.
  EXPECT_EQ(filing_scopes_text(scopes),
            "Verfuegbare Ablagebereiche:\n  - \"Privat\"\n  - \"Firma Müller\" (Schluesselwoerter: müller, gmbh)");
  // No corrections give an empty text, so nothing is added to the prompt, whereas missing scopes
  // are stated in a sentence.
  EXPECT_EQ(corrections_text({}), "");
  EXPECT_EQ(corrections_text({{"document_type", "SONSTIGES", "RECHNUNG", 3}}),
            "Lerneffekt aus frueheren Benutzer-Korrekturen — bitte beachten und aehnliche Faelle entsprechend "
            "behandeln:\n  - Feld \"document_type\": KI-erkannt \"SONSTIGES\" -> Benutzer-korrigiert \"RECHNUNG\" (3x "
            "korrigiert)");
}

}  // namespace
}  // namespace ordvena::analysis
