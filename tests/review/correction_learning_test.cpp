/*
 * Checks how corrections made by users are counted as mappings and later rewrite new analysis
 * results, and how a document's tag links and audit events combine into decisions about added and
 * removed tags. The fixture helpers reach the database through with_db, and those that write
 * commit before returning, so the next helper sees the rows. A correction test stores mappings,
 * either through record_correction or by direct insert with a chosen count, and then passes an
 * analysis result to apply, which changes it in place and returns the names of the changed fields.
 */
#include <gtest/gtest.h>

#include "analysis/result.hpp"
#include "analysis/analyzer.hpp"
#include "review/correction_learning.hpp"
#include "review_fixture.hpp"

namespace ordvena::review {
namespace {

// A row of correction_mappings without id and field; the comparison lets a whole list be checked
// at once, counts and flags included.
struct Mapping {
  std::string original;
  std::string corrected;
  int count;
  bool auto_apply;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

class CorrectionLearning : public ::testing::Test, protected test::DbFixture {
protected:
  void record(const std::string& field, const std::string& original, const std::string& corrected) {
    with_db([&](db::Session& s) {
      record_correction(s, field, original, corrected);
      s.commit();
    });
  }
  std::vector<Mapping> mappings(const std::string& field) {
    return with_db([&](db::Session& s) {
      std::vector<Mapping> out;
      // Rows with equal counts come in no fixed order, so a list compared as a whole should hold
      // distinct counts.
      auto q = s.statement("SELECT original_value, corrected_value, occurrence_count, auto_apply FROM "
                           "correction_mappings WHERE field = ? ORDER BY occurrence_count DESC");
      q.bind(1, field);
      while (q.executeStep())
        out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                       q.getColumn(3).getInt() != 0});
      return out;
    });
  }
  // Writes the row directly, so a count such as 3 or 7 needs no repeated record calls. The flag
  // follows from the count and AUTO_APPLY_THRESHOLD.
  void add_mapping(const std::string& field, const std::string& original, const std::string& corrected, int count) {
    exec("INSERT INTO correction_mappings (id, field, original_value, corrected_value, occurrence_count, auto_apply) "
         "VALUES (lower(hex(randomblob(16))), '" + field + "', '" + original + "', '" + corrected + "', " +
         std::to_string(count) + ", " + (count >= AUTO_APPLY_THRESHOLD ? "1" : "0") + ")");
  }
  // Nothing is committed here: the tests look at the returned field names and at the changed
  // result.
  std::vector<std::string> apply(analysis::AnalysisResult& a) {
    return with_db([&](db::Session& s) { return apply_auto_corrections(s, a); });
  }
};

TEST(ComparisonForm, CollapsesBlanksAndFoldsCase) {
  EXPECT_EQ(comparison_form("  Stadtwerke \t  MÜNCHEN\n"), "stadtwerke münchen");
  // Lower-casing character by character would leave ß and ss different; the two are equal only
  // under full case folding.
  EXPECT_EQ(comparison_form("Straße"), comparison_form("STRASSE"));
  EXPECT_EQ(comparison_form("   "), "");
}

TEST_F(CorrectionLearning, RecordsOnlyRealChangesExactlyAsWritten) {
  record("issuer", "Telekom", "TELEKOM");      // case only
  record("issuer", "Telekom", " telekom  ");   // spacing and case only
  record("issuer", "", "Telekom");             // nothing to learn from
  record("issuer", "Telekom", "");
  EXPECT_TRUE(mappings("issuer").empty());

  // The double blank has to survive: folding decides whether there is a change, but the texts are
  // stored as given.
  record("issuer", "Deutsche  Telekom", "Telekom Deutschland GmbH");
  EXPECT_EQ(mappings("issuer"), (std::vector<Mapping>{{"Deutsche  Telekom", "Telekom Deutschland GmbH", 1, false}}));
}

TEST_F(CorrectionLearning, ThirdOccurrenceTurnsAutomaticAndSecondIsAnExampleOnly) {
  record("title", "Rechnung", "Stromrechnung Januar");
  record("title", "Rechnung", "Stromrechnung Januar");
  EXPECT_EQ(mappings("title"), (std::vector<Mapping>{{"Rechnung", "Stromrechnung Januar", 2, false}}));
  // At a count of 2 the mapping is already offered as an example, while apply still leaves the
  // title alone.
  auto examples = with_db([](db::Session& s) { return analysis::load_correction_examples(s); });
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].corrected_value, "Stromrechnung Januar");
  analysis::AnalysisResult a;
  a.title = "Rechnung";
  EXPECT_TRUE(apply(a).empty());
  EXPECT_EQ(a.title, "Rechnung");

  // Two more calls bring the count to 4 with the flag set, and the same result object, untouched
  // so far, is now rewritten.
  record("title", "Rechnung", "Stromrechnung Januar");
  record("title", "Rechnung", "Stromrechnung Januar");
  EXPECT_EQ(mappings("title"), (std::vector<Mapping>{{"Rechnung", "Stromrechnung Januar", 4, true}}));
  EXPECT_EQ(apply(a), std::vector<std::string>{"title"});
  EXPECT_EQ(a.title, "Stromrechnung Januar");
}

TEST_F(CorrectionLearning, AppliesToMatchingValuesOnlyAndNeverToFailedAnalyses) {
  add_mapping("issuer", "Stadtwerke", "Stadtwerke München GmbH", 3);
  add_mapping("recipient", "Max", "Max Mustermann", 3);
  add_mapping("tags", "strom", "energie", 7);  // not a correctable field

  analysis::AnalysisResult a;
  // The mapping field issuer corresponds to the member sender, and blanks and case do not prevent
  // the match.
  a.sender = "  stadtwerke ";
  // Begins with the mapped original "Max", yet whole values are compared, so it stays.
  a.recipient = "Maximilian";
  // Equals the original of the tags mapping, which must not reach another field.
  a.title = "strom";
  const auto before_failed = [] {
    analysis::AnalysisResult f;
    f.sender = "Stadtwerke";
    // The sender would match exactly; the error alone keeps the mapping away.
    f.llm_error = "timeout";
    return f;
  }();
  EXPECT_EQ(apply(a), std::vector<std::string>{"issuer"});
  EXPECT_EQ(a.sender, "Stadtwerke München GmbH");
  EXPECT_EQ(a.recipient, "Maximilian");
  EXPECT_EQ(a.title, "strom");

  auto failed = before_failed;
  EXPECT_TRUE(apply(failed).empty());
  EXPECT_EQ(failed, before_failed);

  analysis::AnalysisResult empty;  // absent values are never "corrected"
  EXPECT_TRUE(apply(empty).empty());
  EXPECT_FALSE(empty.sender.has_value());
}

TEST_F(CorrectionLearning, MostFrequentMappingOfAFieldWins) {
  add_mapping("issuer", "Amazon", "Amazon EU S.à r.l.", 3);
  // Inserted second with the higher count, so 5 beats 3 by frequency and not by insertion order.
  add_mapping("issuer", "Amazon", "Amazon.de", 5);
  analysis::AnalysisResult a;
  a.sender = "AMAZON";
  EXPECT_EQ(apply(a), std::vector<std::string>{"issuer"});
  EXPECT_EQ(a.sender, "Amazon.de");
}

TEST_F(CorrectionLearning, FilingScopeMappingMakesTheScopeCertain) {
  add_mapping("filing_scope", "Privat", "Auto", 3);
  add_mapping("summary", "Rechnung", "Rechnung für Strom", 4);
  analysis::AnalysisResult a;
  a.filing_scope = "privat";
  a.filing_scope_confidence = 0.3;
  a.summary = "Rechnung";
  // The order of the names is checked too: summary comes first although its mapping was inserted
  // last.
  EXPECT_EQ(apply(a), (std::vector<std::string>{"summary", "filing_scope"}));
  EXPECT_EQ(a.filing_scope, "Auto");
  EXPECT_DOUBLE_EQ(a.filing_scope_confidence, 1.0);
  EXPECT_EQ(a.summary, "Rechnung für Strom");
}

// ---- tag decisions ----

class TagDecisionsTest : public ::testing::Test, protected test::DbFixture {
protected:
  static std::string tag_json(const std::string& name) { return R"({"tag": ")" + name + R"("})"; }
  std::map<std::string, TagDecisions> load(const std::vector<std::string>& ids) {
    return with_db([&](db::Session& s) { return load_tag_decisions(s, ids); });
  }
};

TEST_F(TagDecisionsTest, FollowsTheLastEventPerTag) {
  add_document("d1");
  // Added by the user through the API, later removed.
  add_tag("d1", "steuer", false);
  add_event("d1", "TAG_ADDED", tag_json("steuer"));
  remove_tag("d1", "steuer");
  add_event("d1", "TAG_REMOVED", tag_json("steuer"));
  // Auto-generated, removed and added again by the user (event name with blanks and capitals).
  add_tag("d1", "strom", true);
  add_event("d1", "TAG_REMOVED", tag_json("strom"));
  add_event("d1", "TAG_ADDED", tag_json("  Strom "));
  // Auto-generated without events; user-created without events.
  add_tag("d1", "rechnung", true);
  add_tag("d1", "garten", false);
  // Removed although the tag no longer exists at all; unreadable details are ignored.
  add_event("d1", "TAG_REMOVED", tag_json("alt"));
  add_event("d1", "TAG_ADDED", std::string("kein json"));
  add_event("d1", "TAG_ADDED", std::nullopt);
  add_event("d1", "TAG_ADDED", R"({"tag": 5})");
  // Names a real tag, but the action is no tag event, so rechnung ends up in neither set.
  add_event("d1", "UPDATED", tag_json("rechnung"));

  // The repeated id gives one entry and the unknown id an empty one, hence a size of 2. The size
  // is checked before operator[] could add entries.
  auto d = load({"d1", "unbekannt", "d1"});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d["d1"].added, (std::set<std::string>{"garten", "strom"}));
  EXPECT_EQ(d["d1"].removed, (std::set<std::string>{"alt", "steuer"}));
  EXPECT_EQ(d["unbekannt"], TagDecisions{});

  EXPECT_EQ(with_db([](db::Session& s) { return manual_tag_names(s, "d1"); }),
            (std::vector<std::string>{"garten", "strom"}));
}

TEST_F(TagDecisionsTest, ReadsEveryChunkOfManyIds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back("doc-" + std::to_string(i));
  // The three stored documents lie far apart in the list, so that a lost or overwritten chunk
  // would show.
  for (const char* id : {"doc-3", "doc-777", "doc-1100"}) {
    add_document(id);
    add_tag(id, std::string("tag-") + id, false);
    add_event(id, "TAG_REMOVED", tag_json(std::string("weg-") + id));
  }
  auto d = load(ids);
  // The 1197 ids without a document get empty entries as well.
  EXPECT_EQ(d.size(), 1200u);
  for (const char* id : {"doc-3", "doc-777", "doc-1100"}) {
    EXPECT_EQ(d[id].added, (std::set<std::string>{std::string("tag-") + id})) << id;
    EXPECT_EQ(d[id].removed, (std::set<std::string>{std::string("weg-") + id})) << id;
  }
  EXPECT_EQ(d["doc-500"], TagDecisions{});
}

}  // namespace
}  // namespace ordvena::review
