// Filing a processed file: layout, dates, scope decision, questions, warranty, tags, duplicates,
// export copy.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <fstream>

#include "analysis/result.hpp"
#include "analysis/rules.hpp"
#include "archive/filing.hpp"
#include "archive/relocation.hpp"
#include "archive_fixture.hpp"
#include "core/fernet.hpp"
#include "db/rows.hpp"
#include "netshare/connections.hpp"
#include "netshare/folders.hpp"
#include "netshare/platform.hpp"
#include "support/manual_clock.hpp"

namespace ordvena::archive::test {
namespace {

using namespace std::chrono;
using db::Date;

// 2026-12-15 10:00 UTC: the "current month" of undated documents.
const system_clock::time_point kNow = sys_days{2026y / December / 15} + 10h;

ScopeRecord scope(std::string id, std::string name, std::string slug, std::vector<std::string> keywords,
                  bool is_default = false) {
  return ScopeRecord{std::move(id), std::move(name), std::move(slug), std::move(keywords), is_default};
}

// Confidence and title are fixed here, and later checks depend on them: 0.9 appears in the audit
// details and the title in the duplicate message. No filing scope is set, so a test that needs the
// model's choice adds it afterwards.
analysis::AnalysisResult analysis_with(std::string type, std::optional<std::string> date) {
  analysis::AnalysisResult a;
  a.document_type = std::move(type);
  a.confidence = 0.9;
  a.title = "Quittung Baumarkt";
  a.document_date = std::move(date);
  return a;
}

// One stored question, read back as plain text so that a test can compare whole values without
// unwrapping optionals.
struct ReviewRow {
  std::string question;
  std::string type;
  std::string field;
  std::string answers;
  std::string explanation;
  int priority = 0;
};

// Rows come back in insertion order through rowid, so index 0 is the question that was stored
// first. A NULL text column becomes "<null>", while a NULL priority would read as 0.
std::vector<ReviewRow> questions_of(db::Session& s, const std::string& doc_id) {
  SQLite::Statement q(s.db(),
                      "SELECT question, question_type, field_affected, suggested_answers, explanation, priority "
                      "FROM review_questions WHERE document_id = ? ORDER BY rowid");
  q.bind(1, doc_id);
  std::vector<ReviewRow> out;
  auto text = [&](int i) { return q.getColumn(i).isNull() ? std::string("<null>") : q.getColumn(i).getString(); };
  while (q.executeStep()) out.push_back({text(0), text(1), text(2), text(3), text(4), q.getColumn(5).getInt()});
  return out;
}

// GoogleTest builds a new object for each test, so the database, the archive folder and the
// counter start fresh and no document carries over to the next test.
class FilingTest : public ::testing::Test {
protected:
  ArchiveFixture fx;
  int counter = 0;

  // A working file with unique content.
  fs::path working_file(const std::string& content = {}) {
    // The counter goes up before it is used, so the first file is in1.pdf with the content
    // "%PDF-1.4 Beleg 1". The differing content keeps files apart in the duplicate check. Passing
    // a fixed content gives up that guarantee.
    ++counter;
    return fx.dir().write("uploads/in" + std::to_string(counter) + ".pdf",
                          content.empty() ? "%PDF-1.4 Beleg " + std::to_string(counter) : content);
  }

  // Builds the request around a file that must already exist, because its size is read from disk.
  // The stored name takes the current counter, so working_file() has to run first; as an argument
  // of this call it does. An empty ocr_text leaves ocr_result unset, which stands for a document
  // without recognised text.
  ArchiveRequest request(const fs::path& file, std::optional<analysis::AnalysisResult> analysis, std::string ocr_text = {}) {
    ArchiveRequest r;
    r.file_path = file;
    r.original_filename = "beleg.pdf";
    r.stored_filename = "0123456789ab_beleg" + std::to_string(counter) + ".pdf";
    r.file_type = "pdf";
    r.file_size_bytes = static_cast<std::int64_t>(fs::file_size(file));
    if (!ocr_text.empty()) r.ocr_result = analysis::DocumentText{ocr_text, 0.8, 1};
    r.analysis_result = std::move(analysis);
    // A fixed time makes the folder of undated documents predictable: 2026/12 whatever the day the
    // tests run.
    r.now = kNow;
    return r;
  }

  // Files in a session that commits, as the worker does.
  db::Document file(const ArchiveRequest& r, std::vector<std::string>* created = nullptr,
                    std::vector<ExportRequest>* exports = nullptr) {
    std::vector<std::string> local;
    // The commit comes after archive_document returns, so an exception skips it and passes on to
    // the test. The created list belongs to the caller and stays readable after such an exception.
    // A null exports pointer means that no export is planned.
    return fx.db().run([&](db::Session& s) {
      auto d = archive_document(r, fx.settings(), s, created ? *created : local, exports);
      s.commit();
      return d;
    });
  }

  // The id is looked up by slug because the tests do not choose it. A missing row gives an empty
  // string, which then fails the comparison with the document's scope.
  std::string privat_id() {
    return fx.db().run([](db::Session& s) { return scope_id_by_slug(s, "privat"); });
  }

  // Commits in a session of its own, so that the session opened later by file() finds the new
  // scope. Scopes get the real time here, whereas requests use kNow.
  std::string add_scope(const std::string& name, std::vector<std::string> keywords, bool is_default = false) {
    return fx.db().run([&](db::Session& s) {
      auto sc = create_scope(s, name, std::nullopt, keywords, is_default, std::nullopt, std::chrono::system_clock::now());
      s.commit();
      return sc.id;
    });
  }
};

TEST_F(FilingTest, ReceiptLandsInScopeYearMonthTypeFolderWithRowsAuditAndIndex) {
  auto src = working_file("%PDF-1.4 Quittung Inhalt");
  // The source is set back by two days, so a copy that merely got the current time would differ
  // and fail the timestamp check below.
  fs::last_write_time(src, fs::file_time_type::clock::now() - hours(48));
  auto req = request(src, analysis_with("QUITTUNG", "2024-03-07"), "Quittung Baumarkt Summe 12,50");
  std::vector<std::string> created;
  auto doc = file(req, &created);

  // The path is scope slug, year, two-digit month, type and stored name. The date 2024-03-07
  // therefore gives 2024/03, with the leading zero.
  const fs::path expected = fx.archive() / "privat" / "2024" / "03" / "QUITTUNG" / req.stored_filename;
  EXPECT_EQ(doc.file_path, expected.string());
  // The list must hold exactly this one path, since it is what remove_created_files() works from
  // when a commit fails.
  ASSERT_EQ(created, std::vector<std::string>{expected.string()});
  ASSERT_TRUE(fs::exists(expected));
  EXPECT_EQ(ordvena::test::read_file(expected), "%PDF-1.4 Quittung Inhalt");
  EXPECT_EQ(fs::last_write_time(expected), fs::last_write_time(src));
  EXPECT_TRUE(fs::exists(src)) << "the working file is the worker's to delete";

  EXPECT_EQ(doc.document_type, db::DocumentType::QUITTUNG);
  EXPECT_EQ(doc.document_date, Date{2024y / March / 7});
  EXPECT_EQ(doc.filing_scope_id, privat_id());
  EXPECT_EQ(doc.file_hash, file_sha256(src));
  EXPECT_EQ(doc.status, db::DocumentStatus::ACTIVE);
  EXPECT_EQ(doc.review_status, db::ReviewStatus::OK);
  // The result carries no llm_error, so the configured model name is recorded. A failed or absent
  // analysis leaves the field empty, as a later test checks.
  EXPECT_EQ(doc.analysis_model, fx.settings().OLLAMA_MODEL);
  // The helper sets no currency, so this value is a default and not something given by the test.
  EXPECT_EQ(doc.currency, "EUR");
  EXPECT_EQ(doc.ocr_text, "Quittung Baumarkt Summe 12,50");

  fx.db().run([&](db::Session& s) {
    // The details are compared as text, so key order and number format count as well as the
    // values.
    EXPECT_EQ(scalar(s, "SELECT action || ' ' || details FROM audit_log WHERE document_id = '" + doc.id + "'"),
              R"(CREATED {"document_type":"QUITTUNG","ai_confidence":0.9})");
    // The index row is there after the same commit as the document row, without a separate
    // indexing call from the test.
    EXPECT_EQ(scalar(s, "SELECT count(*) FROM documents_fts WHERE doc_id = '" + doc.id + "'"), "1");
    EXPECT_TRUE(questions_of(s, doc.id).empty());
  });
}

TEST_F(FilingTest, DateIsReadAndUnreadableDateFilesUnderCurrentMonthWithQuestion) {
  auto doc = file(request(working_file(), analysis_with("RECHNUNG", "2024-03-07")));
  EXPECT_EQ(doc.document_date, Date{2024y / March / 7});
  EXPECT_NE(doc.file_path.find("/privat/2024/03/RECHNUNG/"), std::string::npos) << doc.file_path;

  // This text sits in document_date itself but is no date. Filing leaves the date empty, takes
  // year and month from kNow (2026/12) and asks the user.
  auto undated = file(request(working_file(), analysis_with("RECHNUNG", "irgendwann im Frühling")));
  EXPECT_FALSE(undated.document_date);
  EXPECT_NE(undated.file_path.find("/privat/2026/12/RECHNUNG/"), std::string::npos) << undated.file_path;
  EXPECT_EQ(undated.review_status, db::ReviewStatus::NEEDS_REVIEW);
  fx.db().run([&](db::Session& s) {
    auto qs = questions_of(s, undated.id);
    // Exactly one question is expected, so the missing date must not bring in a scope question or
    // a second date question. ASSERT stops here, as the next lines read index 0.
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].question, "Welches Datum hat dieses Dokument?");
    EXPECT_EQ(qs[0].type, "extraction");
    EXPECT_EQ(qs[0].field, "document_date");
    EXPECT_EQ(qs[0].explanation,
              "Die KI hat das Datum „irgendwann im Frühling“ erkannt, es konnte aber nicht gelesen werden.");
    EXPECT_EQ(qs[0].priority, 7);
  });
}

// The model's own answer: a date text that cannot be read reaches filing as it was written, so the
// date question is asked (a readable one is simply the date).
TEST_F(FilingTest, UnreadableDateFromTheModelAnswerAsksForTheDate) {
  // The blanks around the text are deliberate: the explanation below must quote „Anfang Mai“
  // without them.
  Json answer = {{"document_type", "RECHNUNG"}, {"confidence", 0.95}, {"title", "Rechnung"},
                 {"document_date", " Anfang Mai "}};
  const auto unreadable = analysis::result_from_answer(answer, 0.7, false);
  // The parsed result has no date, yet the question still quotes the text. So the raw wording has
  // to travel from the answer to filing separately from document_date, unlike in the previous
  // test.
  EXPECT_FALSE(unreadable.document_date);
  auto doc = file(request(working_file(), unreadable));
  EXPECT_FALSE(doc.document_date);
  EXPECT_EQ(doc.review_status, db::ReviewStatus::NEEDS_REVIEW);
  fx.db().run([&](db::Session& s) {
    auto qs = questions_of(s, doc.id);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].question, "Welches Datum hat dieses Dokument?");
    EXPECT_EQ(qs[0].explanation, "Die KI hat das Datum „Anfang Mai“ erkannt, es konnte aber nicht gelesen werden.");
  });

  // Four values that must raise no question. The first is a readable date in day.month.year order.
  // An empty string, null and a number offer no unreadable text that could be quoted back to the
  // user.
  for (const Json& date : {Json("07.03.2024"), Json(""), Json(nullptr), Json(20240307)}) {
    answer["document_date"] = date;
    // Each round files a new working file, because repeated content would be rejected as a
    // duplicate before the questions could be checked.
    auto other = file(request(working_file(), analysis::result_from_answer(answer, 0.7, false)));
    fx.db().run([&](db::Session& s) { EXPECT_TRUE(questions_of(s, other.id).empty()) << date.dump(); });
  }
}

TEST_F(FilingTest, WithoutAnalysisTheDocumentIsSonstigesUnderTheClientName) {
  // With no analysis there is neither type nor title, so the type becomes SONSTIGES and the title
  // the file name sent by the client, not the stored one with its prefix.
  auto doc = file(request(working_file(), std::nullopt));
  EXPECT_EQ(doc.document_type, db::DocumentType::SONSTIGES);
  EXPECT_EQ(doc.title, "beleg.pdf");
  EXPECT_FALSE(doc.analysis_model);
  EXPECT_NE(doc.file_path.find("/privat/2026/12/SONSTIGES/"), std::string::npos);

  // Two things are wrong in this result: the type is unknown and the model call failed. The
  // unknown type maps to SONSTIGES instead of throwing, and the error keeps the model name out of
  // the row even though a result exists.
  analysis::AnalysisResult failed = analysis_with("KEIN_TYP", "2024-01-02");
  failed.llm_error = "unreachable";
  auto doc2 = file(request(working_file(), failed));
  EXPECT_EQ(doc2.document_type, db::DocumentType::SONSTIGES);
  EXPECT_FALSE(doc2.analysis_model);
}

TEST(KeywordTest, WholeWordRuleForShortAndCapitalKeywords) {
  struct Case {
    const char* keyword;
    const char* text;
    bool expected;
  };
  // Keywords of up to three characters, or in capitals throughout, must stand as whole words;
  // longer ones may match inside a word. Case is ignored for both, and Ärzte in ÄRZTEKAMMER needs
  // case folding beyond ASCII. Keywords are trimmed first, and one that ends up empty must be
  // rejected, since an empty string is contained in every text.
  const Case cases[] = {
      {"AG", "Rechnung der Muster AG vom 3. Mai", true},
      {"AG", "Vertrag", false},
      {"AG", "muster ag.", true},   // case-insensitive, still whole word
      {"AG", "AG_Konto", false},    // underscore counts as part of the word
      {"AG", "AG2", false},
      {"Praxis", "Zahnarztpraxis Dr. Weiß", true},
      {"ag", "Vertrag", false},     // three characters or fewer: whole word
      {"GmbH", "MusterGmbH", true}, // mixed case, longer than three: anywhere
      {"ABCD", "xABCDx", false},    // all capitals: whole word
      {"ABCD", "(ABCD)", true},
      {"Ärzte", "ÄRZTEKAMMER", true},
      {"Ärzte", "Zahnaerzte", false},
      {"  Strom  ", "Stromrechnung", true},
      {"   ", "irgendwas", false},
      {"a.b", "axb", false},        // the keyword is literal text, not a pattern
  };
  // EXPECT instead of ASSERT lets the remaining cases run after a failure, and the message names
  // the pair that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(keyword_matches(c.keyword, c.text), c.expected) << c.keyword << " in " << c.text;
  }
}

TEST(ScopeMatchTest, FirstApplicableRuleDecides) {
  // The order of this list decides ties. Strom belongs to both Privat and Wohnung so that a text
  // can hit two scopes equally often.
  const std::vector<ScopeRecord> scopes{
      scope("p", "Privat", "privat", {"Strom"}, true),
      scope("w", "Wohnung", "wohnung", {"Miete", "Nebenkosten", "Strom"}),
      scope("f", "Firma", "firma", {"AG", "Rechnung"}),
  };
  analysis::AnalysisResult none;

  // Most keyword hits wins; on equal counts the earlier scope.
  auto m = match_scope(scopes, std::string("Nebenkosten und Miete, Strom"), none, std::nullopt);
  EXPECT_EQ(m.scope_id, "w");
  EXPECT_EQ(m.source, "keyword");
  // One hit each for Privat and Wohnung, so the earlier entry, Privat, is taken.
  m = match_scope(scopes, std::string("Strom"), none, std::nullopt);
  EXPECT_EQ(m.scope_id, "p");
  // Firma gets two hits, AG and Rechnung, and beats the single Strom hit of both earlier scopes.
  // List order matters only on equal counts.
  m = match_scope(scopes, std::string("Muster AG Rechnung Strom"), none, std::nullopt);
  EXPECT_EQ(m.scope_id, "f");

  // A forced scope wins; a vanished one falls back to keyword matching.
  m = match_scope(scopes, std::string("Miete"), none, std::string("f"));
  EXPECT_EQ(m.scope_id, "f");
  EXPECT_EQ(m.source, "forced");
  // No scope has this id. A request may name a scope that has since been removed, and filing must
  // still find a place for the document.
  m = match_scope(scopes, std::string("Miete"), none, std::string("geloescht"));
  EXPECT_EQ(m.scope_id, "w");
  EXPECT_EQ(m.source, "keyword");

  // The model's choice from 0.7 on, names compared case-insensitively.
  analysis::AnalysisResult llm;
  // Blanks and lower case show that the name is trimmed before it is compared with Wohnung.
  llm.filing_scope = " wohnung ";
  llm.filing_scope_confidence = 0.7;
  m = match_scope(scopes, std::nullopt, llm, std::nullopt);
  EXPECT_EQ(m.scope_id, "w");
  EXPECT_EQ(m.source, "llm");
  // Just below the limit, so the choice is dropped and the default scope Privat is used. Nothing
  // is suggested as new, because a scope of that name exists.
  llm.filing_scope_confidence = 0.69;
  m = match_scope(scopes, std::nullopt, llm, std::nullopt);
  EXPECT_EQ(m.scope_id, "p");
  EXPECT_EQ(m.source, "default");
  EXPECT_FALSE(m.new_scope_suggestion);

  // Without a default flag the first scope is the fallback; without scopes nothing.
  std::vector<ScopeRecord> no_default{scope("a", "A", "a", {}), scope("b", "B", "b", {})};
  // Neither entry is flagged as default and there is no text to match, so the first one is chosen.
  EXPECT_EQ(match_scope(no_default, std::nullopt, none, std::nullopt).scope_id, "a");
  // With no scopes there is no id, and the source stays empty instead of saying "default". Callers
  // have to cope with a match that has no scope.
  auto empty = match_scope({}, std::string("Strom"), none, std::nullopt);
  EXPECT_FALSE(empty.scope_id);
  EXPECT_EQ(empty.source, "");
}

TEST(ScopeQuestionTest, NewScopeSuggestionAndUncertainChoice) {
  const std::vector<ScopeRecord> scopes{scope("p", "Privat", "privat", {}, true), scope("w", "Wohnung", "wohnung", {})};
  analysis::AnalysisResult verein;
  // No scope has this name, and the text holds no keyword. The document goes to the default scope,
  // and the name is kept as a suggestion for the user.
  verein.filing_scope = "Verein";
  verein.filing_scope_confidence = 0.4;
  auto m = match_scope(scopes, std::string("kein Treffer"), verein, std::nullopt);
  EXPECT_EQ(m.scope_id, "p");
  EXPECT_EQ(m.source, "default");
  EXPECT_EQ(m.new_scope_suggestion, "Verein");
  auto q = build_scope_question(m, verein, scopes);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->question, "Die KI schlägt einen neuen Ablagebereich 'Verein' vor. Soll dieser erstellt werden?");
  // Answers are joined with "|". The suggestion comes first with the prefix "NEU: ", which sets it
  // apart from the existing scopes that follow in list order.
  EXPECT_EQ(q->suggested_answers, "NEU: Verein|Privat|Wohnung");
  EXPECT_EQ(q->explanation, "Das Dokument passt zu keinem bestehenden Ablagebereich. Vorschlag: 'Verein'");
  EXPECT_EQ(q->question_type, "classification");
  EXPECT_EQ(q->field_affected, "filing_scope");
  EXPECT_EQ(q->priority, 8);

  analysis::AnalysisResult unsure;
  // This scope exists, but 0.5 is below the 0.7 limit. The user gets the plain choice between
  // existing scopes, with lower priority (5 instead of 8) and no explanation.
  unsure.filing_scope = "Wohnung";
  unsure.filing_scope_confidence = 0.5;
  m = match_scope(scopes, std::nullopt, unsure, std::nullopt);
  q = build_scope_question(m, unsure, scopes);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->question, "Zu welchem Ablagebereich gehört dieses Dokument?");
  EXPECT_EQ(q->suggested_answers, "Privat|Wohnung");
  EXPECT_EQ(q->priority, 5);
  EXPECT_FALSE(q->explanation);

  // Decided by keyword or forced, confident model, or no scopes: no question.
  ScopeMatch keyword{std::string("w"), std::string("wohnung"), std::nullopt, "keyword"};
  // The confidence is still 0.5 at this point, so it is the keyword source alone that suppresses
  // the question.
  EXPECT_FALSE(build_scope_question(keyword, unsure, scopes));
  unsure.filing_scope_confidence = 0.9;
  EXPECT_FALSE(build_scope_question(match_scope(scopes, std::nullopt, unsure, std::nullopt), unsure, scopes));
  // There is nothing to choose from without scopes, so even the Verein suggestion raises no
  // question.
  EXPECT_FALSE(build_scope_question(ScopeMatch{}, verein, {}));
}

// Runs the matching and question rules through real filing: the answers must list the scopes
// stored in the database, and the document must be marked for review.
TEST_F(FilingTest, UnknownScopeFromModelFilesUnderDefaultAndAsksNewScopeQuestion) {
  add_scope("Wohnung", {"Miete"});
  analysis::AnalysisResult a = analysis_with("RECHNUNG", "2024-05-01");
  a.filing_scope = "Verein";
  a.filing_scope_confidence = 0.4;
  auto doc = file(request(working_file(), a, "Mitgliedsbeitrag 2024"));
  EXPECT_EQ(doc.filing_scope_id, privat_id());
  EXPECT_NE(doc.file_path.find("/privat/2024/05/"), std::string::npos);
  EXPECT_EQ(doc.review_status, db::ReviewStatus::NEEDS_REVIEW);
  fx.db().run([&](db::Session& s) {
    auto qs = questions_of(s, doc.id);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].answers, "NEU: Verein|Privat|Wohnung");
    EXPECT_EQ(qs[0].priority, 8);
  });

  // A keyword of another scope in the text routes there.
  auto rent = file(request(working_file(), analysis_with("MIETVERTRAG", "2024-05-01"), "Miete Mai"));
  EXPECT_NE(rent.file_path.find("/wohnung/2024/05/MIETVERTRAG/"), std::string::npos) << rent.file_path;
}

TEST(WarrantyTest, EndDateAndFieldRules) {
  // One input and its expected warranty. An empty purchase means that no warranty is expected at
  // all; end and months are then not looked at.
  struct Case {
    Json info;
    std::optional<Date> document_date;
    std::optional<Date> purchase;
    std::optional<Date> end;
    int months;
  };
  // The last day of a long month shows how month arithmetic is clamped: one month after 2024-01-31
  // is 2024-02-29, the last day of February in a leap year.
  const Date jan31{2024y / January / 31};
  // Without a usable duration 24 months apply, so 2024-01-31 leads to 2026-01-31. In the third
  // case the given end date 2027-06-30 is kept while the duration stays at 24; it is not
  // recalculated from the dates. Without a purchase date the document date 2023-05-10 takes its
  // place, and with neither there is no warranty.
  const Case cases[] = {
      {{{"has_warranty", true}, {"purchase_date", "2024-01-31"}}, std::nullopt, jan31, Date{2026y / January / 31}, 24},
      {{{"has_warranty", true}, {"purchase_date", "2024-01-31"}, {"warranty_duration_months", 1}},
       std::nullopt, jan31, Date{2024y / February / 29}, 1},
      {{{"has_warranty", true}, {"purchase_date", "31.01.2024"}, {"warranty_end_date", "2027-06-30"}},
       std::nullopt, jan31, Date{2027y / June / 30}, 24},
      // An end date not after the purchase is replaced by purchase + duration.
      {{{"has_warranty", true}, {"purchase_date", "2024-01-31"}, {"warranty_end_date", "2024-01-31"},
        {"warranty_duration_months", 12}},
       std::nullopt, jan31, Date{2025y / January / 31}, 12},
      // Durations outside 1..600 are ignored.
      {{{"has_warranty", true}, {"purchase_date", "2024-01-31"}, {"warranty_duration_months", 601}},
       std::nullopt, jan31, Date{2026y / January / 31}, 24},
      {{{"has_warranty", true}, {"warranty_duration_months", 0}}, Date{2023y / May / 10}, Date{2023y / May / 10},
       Date{2025y / May / 10}, 24},
      {{{"has_warranty", true}}, std::nullopt, std::nullopt, std::nullopt, 0},
      {{{"has_warranty", false}, {"purchase_date", "2024-01-31"}}, std::nullopt, std::nullopt, std::nullopt, 0},
      {nullptr, Date{2023y / May / 10}, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto w = build_warranty(c.info, c.document_date, "doc");
    // Presence is checked first, so the dereferences of purchase and end below are reached only
    // for cases that define them.
    ASSERT_EQ(w.has_value(), c.purchase.has_value()) << c.info.dump();
    if (!w) continue;
    EXPECT_EQ(w->purchase_date, *c.purchase) << c.info.dump();
    EXPECT_EQ(w->warranty_end_date, *c.end) << c.info.dump();
    EXPECT_EQ(w->warranty_duration_months, c.months) << c.info.dump();
    EXPECT_EQ(w->product_name, "Unbekanntes Produkt");
    EXPECT_EQ(w->warranty_type, db::WarrantyType::LEGAL);
    EXPECT_FALSE(w->retailer);
  }

  // The name has 600 letters with blanks around them. Trimming has to come before the cut to 500:
  // cutting first would keep two leading blanks and leave only 498 letters.
  Json full{{"has_warranty", true}, {"purchase_date", "2024-01-31"}, {"warranty_type", "manufacturer"},
            {"product_name", "  " + std::string(600, 'x') + " "}, {"store_name", " Elektro Meier "}};
  auto w = build_warranty(full, std::nullopt, "doc");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->warranty_type, db::WarrantyType::MANUFACTURER);
  EXPECT_EQ(w->product_name, std::string(500, 'x'));
  EXPECT_EQ(w->retailer, "Elektro Meier");
  // An unknown type does not discard the warranty; it falls back to LEGAL, as a missing type does.
  full["warranty_type"] = "lifetime";
  EXPECT_EQ(build_warranty(full, std::nullopt, "doc")->warranty_type, db::WarrantyType::LEGAL);
}

TEST(TagNamesTest, TrimLowerDropEmptyAndRepeats) {
  // Names keep the order of their first appearance. The three spellings of Strom collapse into one
  // only because trimming and lower-casing come before the comparison.
  EXPECT_EQ(normalize_tag_names(std::vector<std::string>{"Strom", "strom ", "", " Haushalt", "STROM", "  "}),
            (std::vector<std::string>{"strom", "haushalt"}));
  // Lower-casing must cover umlauts too, otherwise these two would remain separate tags.
  EXPECT_EQ(normalize_tag_names(std::vector<std::string>{"Ärzte", "ärzte"}), std::vector<std::string>{"ärzte"});
  EXPECT_TRUE(normalize_tag_names(std::vector<std::string>{}).empty());
}

TEST(QuestionTest, TextAndStructuredEntries) {
  using analysis::StructuredQuestion;
  // Six entries, of which three survive: one plain text and two structured ones. An entry whose
  // question is blank is dropped, even when its other fields are filled as in the last one.
  std::vector<analysis::ReviewQuestion> questions{
      std::string("  Ist der Betrag korrekt?  "),
      std::string(""),
      std::string("   "),
      StructuredQuestion{" Welche Kategorie? ", "classification_with_a_long_name", "tax_category",
                         "Werbungskosten|Keine", "Weil.", 6},
      StructuredQuestion{"Text-Antworten?", std::nullopt, std::string(120, 'f'), "a|b", std::nullopt, 0},
      StructuredQuestion{"   ", "x", "y", "z", "w", 3},
  };
  auto qs = analysis_questions(questions);
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].question, "Ist der Betrag korrekt?");
  // A plain text has only its wording, so type and answers stay unset and the priority is 0.
  EXPECT_FALSE(qs[0].question_type);
  EXPECT_FALSE(qs[0].suggested_answers);
  EXPECT_EQ(qs[0].priority, 0);
  EXPECT_EQ(qs[1].question, "Welche Kategorie?");
  // The type is cut to 20 characters: 14 for "classification" and 6 for "_with_".
  EXPECT_EQ(qs[1].question_type, "classification_with_");
  EXPECT_EQ(qs[1].suggested_answers, "Werbungskosten|Keine");
  EXPECT_EQ(qs[1].explanation, "Weil.");
  EXPECT_EQ(qs[1].priority, 6);
  // The field name is cut to 100 of its 120 characters. The missing type of this entry does not
  // stop it from being kept.
  EXPECT_EQ(qs[2].field_affected, std::string(100, 'f'));
  EXPECT_EQ(qs[2].suggested_answers, "a|b");
  EXPECT_FALSE(qs[2].explanation);
}

TEST_F(FilingTest, TagsWarrantyQuestionsAndSplitProvenanceAreStored) {
  analysis::AnalysisResult a = analysis_with("KAUFVERTRAG", "2024-01-31");
  // These reduce to strom and haushalt. The split part below adds Haushalt again and Geräte, so
  // three tags are expected in the end.
  a.tags = {"Strom", "strom ", "", "Haushalt"};
  // No purchase date is given, so the warranty has to start on the document date 2024-01-31.
  a.warranty_info = Json{{"has_warranty", true}, {"product_name", "Waschmaschine"}};
  a.review_questions = {std::string("Stimmt der Händler?")};
  a.needs_review = true;
  a.tax_relevant = true;
  a.amount = Money::from_cents(49'999);
  a.currency = "EUR";
  a.sender = "Elektro Meier";
  // The batch id is still blank here and is filled in once the batch row exists. The part is
  // number 2 of 3, and its page list has a gap after page 3.
  SplitProvenance part{"", 2, 3, "1-3,5", "scan.pdf", {"Haushalt", "Geräte"}};
  auto req = request(working_file(), a);
  // The batch row is committed in a session of its own, so it is already stored when file() writes
  // a document that names it.
  fx.db().run([&](db::Session& s) {
    s.exec("INSERT INTO split_batches (id, origin, status, job_source, original_filename, file_path, file_hash, "
           "page_count) VALUES ('batch-1', 'MANUAL', 'DONE', 'UPLOAD', 'scan.pdf', '/x', 'h', 5)");
    s.commit();
  });
  part.batch_id = "batch-1";
  req.split_part = part;
  auto doc = file(req);

  EXPECT_EQ(doc.review_status, db::ReviewStatus::NEEDS_REVIEW);
  EXPECT_EQ(doc.amount->to_string(), "499.99");
  EXPECT_EQ(doc.currency, "EUR");
  EXPECT_EQ(doc.issuer, "Elektro Meier");
  EXPECT_EQ(doc.tax_year, 2024) << "derived from the document date";
  EXPECT_EQ(doc.split_batch_id, "batch-1");
  EXPECT_EQ(doc.split_part_index, 2);
  EXPECT_EQ(doc.source_pages, "1-3,5");
  fx.db().run([&](db::Session& s) {
    // Sorting by tag id shows the order in which the tags were created: those of the analysis
    // first, then the new one from the split part. The 1 after each name is its automatic flag.
    EXPECT_EQ(scalar(s, "SELECT group_concat(x, ',') FROM (SELECT t.name || ':' || t.is_auto_generated AS x "
                        "FROM tags t JOIN document_tags dt ON dt.tag_id = t.id WHERE dt.document_id = '" + doc.id +
                        "' ORDER BY t.id)"),
              "strom:1,haushalt:1,geräte:1");
    // The start is the document date, and the standard 24 months lead to 2026-01-31.
    EXPECT_EQ(scalar(s, "SELECT product_name || ' ' || purchase_date || ' ' || warranty_end_date || ' ' || "
                        "warranty_type || ' ' || warranty_duration_months FROM warranty_info WHERE document_id = '" +
                            doc.id + "'"),
              "Waschmaschine 2024-01-31 2026-01-31 LEGAL 24");
    EXPECT_EQ(questions_of(s, doc.id).at(0).question, "Stimmt der Händler?");
    // The readable text has an en dash in the page range, while source_pages keeps the plain
    // hyphen of the input. The entry comes in addition to the usual audit row, so the query
    // selects it by action.
    EXPECT_EQ(scalar(s, "SELECT details FROM audit_log WHERE action = 'SPLIT_CREATED' AND document_id = '" + doc.id + "'"),
              R"({"text":"Teil 2/3, Seiten 1–3,5 aus scan.pdf","split_batch_id":"batch-1","part":2,"parts":3,"source_pages":"1-3,5"})");
  });

  // A second filing of the same part of the batch is a duplicate.
  auto again = request(working_file(), analysis_with("KAUFVERTRAG", "2024-01-31"));
  // The working file has new content, so the file hash cannot cause the rejection. Batch id and
  // part index alone must identify the document filed before.
  again.split_part = part;
  // A try block is used because the test has to read existing_id() from the exception; FAIL covers
  // the case where nothing is thrown.
  try {
    file(again);
    FAIL() << "expected a duplicate";
  } catch (const DuplicateDocumentError& e) {
    EXPECT_EQ(e.existing_id(), doc.id);
  }
}

TEST_F(FilingTest, SameContentIsADuplicateUntilTheDocumentIsDeleted) {
  auto src = working_file("%PDF gleicher Inhalt");
  auto first = file(request(src, analysis_with("RECHNUNG", "2024-02-01")));
  // Same bytes under another name and path: the comparison goes by content, not by file name.
  auto copy = fx.dir().write("uploads/copy.pdf", "%PDF gleicher Inhalt");
  std::vector<std::string> created;
  try {
    file(request(copy, std::nullopt), &created);
    FAIL() << "expected a duplicate";
  } catch (const DuplicateDocumentError& e) {
    // The message names the title of the document already archived, so the user can find it. The
    // rejected request has no title of its own.
    EXPECT_STREQ(e.what(), "Diese Datei ist bereits archiviert („Quittung Baumarkt“).");
    EXPECT_EQ(e.existing_id(), first.id);
  }
  // A rejected duplicate leaves nothing for the caller to clean up.
  EXPECT_TRUE(created.empty());

  fx.db().run([&](db::Session& s) {
    // The row stays in the table and only its status changes, so the duplicate check has to look
    // at the status as well as the hash.
    s.exec("UPDATE documents SET status = 'DELETED' WHERE id = '" + first.id + "'");
    s.commit();
  });
  // The stored name is the same as for the first document, because the counter did not move. The
  // paths still differ: without analysis this one goes to 2026/12/SONSTIGES instead of
  // 2024/02/RECHNUNG.
  auto second = file(request(copy, std::nullopt));
  EXPECT_NE(second.id, first.id);
}

TEST_F(FilingTest, FailedCommitCopiesAreRemovable) {
  // Declared outside the session, because the list is needed after the session has ended without a
  // commit.
  std::vector<std::string> created;
  fx.db().run([&](db::Session& s) {
    (void)archive_document(request(working_file(), analysis_with("RECHNUNG", "2024-02-01")), fx.settings(), s, created,
                           nullptr);
    // no commit: the worker's commit failed
  });
  ASSERT_EQ(created.size(), 1u);
  // Ending the session discards the database rows but cannot undo the file copy. That is why the
  // caller must keep the list and remove the files.
  EXPECT_TRUE(fs::exists(created[0]));
  remove_created_files(created);
  remove_created_files(created);  // a missing file is fine
  EXPECT_FALSE(fs::exists(created[0]));
  fx.db().run([&](db::Session& s) { EXPECT_EQ(scalar(s, "SELECT count(*) FROM documents"), "0"); });
}

TEST_F(FilingTest, ExportRequestIsPlannedAndCopiedIntoTheSameLayout) {
  // The fixture leaves the export folder empty, so a test that wants an export must set it before
  // filing.
  fx.settings().EXPORT_DIR = (fx.dir() / "export").string();
  std::vector<ExportRequest> exports;
  auto req = request(working_file("%PDF export"), analysis_with("QUITTUNG", "2024-03-07"));
  auto doc = file(req, nullptr, &exports);
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].archive_path, doc.file_path);
  EXPECT_EQ(exports[0].scope_slug, "privat");
  // Filing only records what to copy; the copy itself is this separate call, made here after the
  // commit. A failed export therefore cannot undo the archived document.
  auto written = export_copy(exports[0], fx.settings());
  const fs::path expected = fx.dir() / "export" / "privat" / "2024" / "03" / "QUITTUNG" / req.stored_filename;
  ASSERT_EQ(written, expected.string());
  EXPECT_EQ(ordvena::test::read_file(expected), "%PDF export");

  // No export list passed: nothing planned.
  auto doc2 = file(request(working_file(), analysis_with("QUITTUNG", "2024-03-07")), nullptr, nullptr);
  EXPECT_FALSE(doc2.id.empty());

  // A network export path is refused on this platform; the document stays archived.
  ExportRequest net = exports[0];
  // Escaped in the source, this is a path with two leading backslashes. The form with forward
  // slashes below must be recognised as a share too.
  net.config.path = "\\\\nas\\export";
  EXPECT_FALSE(export_copy(net, fx.settings()));
  net.config.path = "//nas/export";
  EXPECT_FALSE(export_copy(net, fx.settings()));
  EXPECT_TRUE(fs::exists(doc.file_path));

  // A local folder that leads to a share through a link is refused as well.
  fs::create_symlink("\\\\nas\\scans", fx.dir() / "linked");
  // The link is a parent of the export path, not its last part, and "sub" does not exist. The
  // check must therefore follow links along the path instead of looking only at its text.
  net.config.path = (fx.dir() / "linked" / "sub").string();
  EXPECT_FALSE(export_copy(net, fx.settings()));

  // A copy failure is reported as none, never as an exception.
  fx.dir().write("blocked", "file where a folder must be");
  net.config.path = (fx.dir() / "blocked").string();
  EXPECT_FALSE(export_copy(net, fx.settings()));
}

TEST_F(FilingTest, NetworkExportGoesThroughTheShareLayerAndIsSkippedWhileItCannotConnect) {
  fx.settings().EXPORT_DIR = (fx.dir() / "export").string();
  // The key has to be set before encrypt_secret() is called with these settings further down.
  fx.settings().EMAIL_ENCRYPTION_KEY = fernet::generate_key();
  std::vector<ExportRequest> exports;
  auto doc = file(request(working_file("%PDF netz"), analysis_with("QUITTUNG", "2024-03-07")), nullptr, &exports);
  ASSERT_EQ(exports.size(), 1u);
  netshare::ConnectionRegistry registry(netshare::linux_platform());
  netshare::FolderStatusRegistry status;
  ManualClock clock;
  netshare::NetworkFolders folders(registry, status, clock);

  // With credentials: the connection is refused on this platform, the status says why.
  ExportRequest net = exports[0];
  net.config = {"\\\\192.0.2.10\\export", "scanner",
                netshare::encrypt_secret("Export-Passwort", fx.settings(), clock.now())};
  // Passing the folders object sends the export through the share layer. The previous test left it
  // out, and network paths were refused there as well.
  EXPECT_FALSE(export_copy(net, fx.settings(), &folders));
  // The status must exist before it is dereferenced. It is the only place that tells why the copy
  // failed, because export_copy() just returns nothing.
  ASSERT_TRUE(status.get(netshare::EXPORT));
  EXPECT_EQ(status.get(netshare::EXPORT)->state, "getrennt");
  EXPECT_EQ(status.get(netshare::EXPORT)->reason, netshare::UNSUPPORTED_MESSAGE);
  EXPECT_EQ(status.get(netshare::EXPORT)->user, "scanner");

  // The expert switch without credentials: the share cannot be reached here either, and the UNC text is
  // never taken for a local folder.
  fx.settings().ALLOW_NETWORK_FOLDERS = true;
  const fs::path cwd = fs::current_path();
  // A backslash is an ordinary file name character on Linux, so a share path taken for a local one
  // would create a folder of that name in the current directory. Moving into the temporary folder
  // makes such a folder easy to find and keeps it out of the source tree.
  fs::current_path(fx.dir().path());
  net.config = {"\\\\192.0.2.10\\export", "", ""};
  const auto written = export_copy(net, fx.settings(), &folders);
  const bool stray = fs::exists(fx.dir() / "\\\\192.0.2.10\\export");
  // The current directory belongs to the whole process, so it is put back before the results are
  // checked.
  fs::current_path(cwd);
  EXPECT_FALSE(written);
  EXPECT_FALSE(stray);
  EXPECT_TRUE(fs::exists(doc.file_path));
}

TEST_F(FilingTest, ExportPathFromRunTimeSettingsOverridesStaticSetting) {
  fx.settings().EXPORT_DIR = (fx.dir() / "static-export").string();
  fx.db().run([&](db::Session& s) {
    // The row takes precedence over the static setting, so filing has to read it from the database
    // at the time of the request.
    s.exec("INSERT INTO system_settings (key, value, updated_at) VALUES ('export_dir', '" +
           (fx.dir() / "ui-export").string() + "', '2026-01-01 00:00:00.000000')");
    s.commit();
  });
  std::vector<ExportRequest> exports;
  file(request(working_file(), analysis_with("QUITTUNG", "2024-03-07")), nullptr, &exports);
  ASSERT_EQ(exports.size(), 1u);
  // Only the planned path is compared; the test makes no export copy. The chosen folder travels
  // inside the request, so export_copy() gets it without a database session.
  EXPECT_EQ(exports[0].config.path, (fx.dir() / "ui-export").string());
}

TEST_F(FilingTest, CopyFailureLeavesNoPartialFileOrFolders) {
  // A regular file where the year folder must be created.
  fx.dir().write("data/archive/privat/2024", "kein Ordner");
  std::vector<std::string> created;
  // The path should become privat/2024/03, but 2024 is a file, so creating the folders fails and
  // the error reaches the caller. The exact exception type is left open.
  EXPECT_ANY_THROW(fx.db().run([&](db::Session& s) {
    (void)archive_document(request(working_file(), analysis_with("QUITTUNG", "2024-03-07")), fx.settings(), s,
                           created, nullptr);
  }));
  // The path must not be listed when the copy did not succeed, or a later cleanup would act on a
  // file that was never created.
  EXPECT_TRUE(created.empty());
  // The file that was in the way must survive the failure, as cleaning up may only touch what this
  // filing created.
  EXPECT_TRUE(fs::is_regular_file(fx.archive() / "privat" / "2024"));
  fx.db().run([&](db::Session& s) { EXPECT_EQ(scalar(s, "SELECT count(*) FROM documents"), "0"); });
}

}  // namespace
}  // namespace ordvena::archive::test
