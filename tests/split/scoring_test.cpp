/*
 * Checks how a stack of scanned pages is split into letters, from page records to the stored
 * proposal. Scoring looks at the transition between two neighbouring pages, adds weighted terms to
 * a base of -2.0, turns the sum into a probability with the sigmoid and that into "cut",
 * "uncertain" or "none". Blank runs are then reduced to one live transition, and build_proposal
 * adds duplex detection and the tail without text recognition on top. Small builders make the page
 * records, so a test changes only the field it is about. Reason texts and their order are compared
 * exactly, so changing a wording or a weight breaks tests here.
 */
#include "split/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "split/weights.hpp"

namespace ordvena::split {
namespace {

// A4 in points. The format cases swap these two values or move the width by a few points, so they
// depend on both pages starting from the same size.
constexpr double A4_W = 595.28;
constexpr double A4_H = 841.89;

// Neutral page: with the default argument the features are present but empty, which is not the
// same as an absent sig. Two such pages have equal size and no signals, so their transition keeps
// the bare base score of -2.0.
PageRecord text_page(int n, PageFeatures sig = {}) {
  PageRecord p;
  p.n = n;
  p.w = A4_W;
  p.h = A4_H;
  p.source = "ocr";
  p.conf = 0.9;
  p.sig = std::move(sig);
  return p;
}

// Starts from a text page, so the size matches its neighbours and no format term slips in. The
// features stay present but empty; the blank flag is what sets this page apart for the scoring.
PageRecord blank_page(int n) {
  PageRecord p = text_page(n);
  p.blank = true;
  p.source = "none";
  return p;
}

// An empty y stands for a page that prints its number without a total, such as a lone 'Seite 3'.
PageFeatures counter(int x, std::optional<int> y) {
  PageFeatures f;
  f.counter = PageCounter{x, y};
  return f;
}

// Address and salutation together are worth +3.0. The address alone gives +1.5 and the salutation
// alone nothing, as the content cases show, so tests that want a strong letter start need both
// flags.
PageFeatures letter_start() {
  PageFeatures f;
  f.addr = true;
  f.salut = true;
  return f;
}

using Reasons = std::vector<std::string>;

// The large arguments guard against overflow in the exponential: a quotient of two infinities
// would be NaN, and NaN compares false with both thresholds. The last value is the cut limit seen
// from the other side, since ln 4 maps to 0.8.
TEST(Sigmoid, ValuesAndExtremes) {
  EXPECT_DOUBLE_EQ(sigmoid(0.0), 0.5);
  EXPECT_NEAR(sigmoid(-2.0), 0.119202922, 1e-9);
  EXPECT_EQ(sigmoid(-1000.0), 0.0);
  EXPECT_EQ(sigmoid(1000.0), 1.0);
  EXPECT_FALSE(std::isnan(sigmoid(-1e308)));
  EXPECT_NEAR(sigmoid(std::log(4.0)), 0.8, 1e-12);
}

// Both limits are inclusive on the outer side: 0.8 is already a cut and 0.25 is still none. In
// score terms, 1.39 gives about 0.8006 and 1.38 about 0.7990, while -1.09 gives about 0.2516 and
// -1.1 about 0.2497.
TEST(DecisionFor, Thresholds) {
  EXPECT_EQ(decision_for(0.8), "cut");
  EXPECT_EQ(decision_for(0.95), "cut");
  EXPECT_EQ(decision_for(0.7999), "uncertain");
  EXPECT_EQ(decision_for(0.2501), "uncertain");
  EXPECT_EQ(decision_for(0.25), "none");
  EXPECT_EQ(decision_for(0.0), "none");
  EXPECT_EQ(decision_for(sigmoid(1.39)), "cut");  // above ln 4
  EXPECT_EQ(decision_for(sigmoid(1.38)), "uncertain");
  EXPECT_EQ(decision_for(sigmoid(-1.09)), "uncertain");  // above -ln 3
  EXPECT_EQ(decision_for(sigmoid(-1.1)), "none");
}

// Stored probabilities keep four decimals and the duplex confidence three. 0.125 and 0.375 are
// exact in binary and so are real ties: they go to the even digits 12 and 38, where rounding half
// up would give 0.13 for the first.
TEST(RoundTo, StoredRounding) {
  EXPECT_EQ(round_to(0.119202922, 4), 0.1192);
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // exact tie: to even
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.675 is stored slightly below
  EXPECT_EQ(round_to(-6.0, 2), -6.0);
  EXPECT_EQ(round_to(0.66666, 3), 0.667);
}

// The worked examples: each row is a batch and the expected first (or named) transition.
TEST(ScoreBoundaries, WorkedExamples) {
  {  // two text pages without any signal
    auto r = score_boundaries({text_page(1), text_page(2)});
    ASSERT_EQ(r.boundaries.size(), 1u);
    const auto& b = r.boundaries[0];
    EXPECT_EQ(b.after_page, 1);
    // Scores can be compared exactly because the terms are multiples of 0.5, which binary floating
    // point adds without error. The probability is compared after rounding: sigmoid(-2) is 0.11920
    // and is stored as 0.1192.
    EXPECT_EQ(b.score, -2.0);
    EXPECT_EQ(b.score_without_counter, -2.0);
    EXPECT_EQ(b.p, 0.1192);
    EXPECT_EQ(b.decision, "none");
    EXPECT_TRUE(b.reasons.empty());
    EXPECT_FALSE(b.llm);
    EXPECT_EQ(b.inside_counter, std::nullopt);
  }
  {  // 'Seite 1 von 2' then 'Seite 2 von 2'
    auto r = score_boundaries({text_page(1, counter(1, 2)), text_page(2, counter(2, 2))});
    const auto& b = r.boundaries[0];
    // Base -2.0 and -4.0 for the running counter. The score without the counter drops that term
    // again and is back at the base.
    EXPECT_EQ(b.score, -6.0);
    EXPECT_EQ(b.p, 0.0025);
    EXPECT_EQ(b.decision, "none");
    EXPECT_EQ(b.score_without_counter, -2.0);
    // Holds the counter read on the later page when the run continues over this transition, and is
    // empty otherwise.
    EXPECT_EQ(b.inside_counter, (PageCounter{2, 2}));
    EXPECT_EQ(b.reasons, Reasons{"Seitenzähler läuft weiter (Seite 1 → 2)"});
  }
  {  // 'Seite 2 von 2' then 'Seite 1 von 3' with address and salutation
    PageFeatures next = letter_start();
    next.counter = PageCounter{1, 3};
    auto r = score_boundaries({text_page(1, counter(1, 2)), text_page(2, counter(2, 2)), text_page(3, next)});
    // The second transition is the one of interest; the first is only the running counter from 1
    // to 2.
    const auto& b = r.boundaries[1];
    EXPECT_EQ(b.after_page, 2);
    // -2.0 + 4.0 (counter restarts) + 2.0 (previous page was the last) + 3.0 (address and
    // salutation) = 7.0. The value without the counter loses both counter terms, the restart and
    // the last page, which leaves 1.0.
    EXPECT_EQ(b.score, 7.0);
    EXPECT_EQ(b.score_without_counter, 1.0);
    EXPECT_EQ(b.p, 0.9991);
    EXPECT_EQ(b.decision, "cut");
    EXPECT_EQ(b.reasons, (Reasons{"Seitenzähler beginnt neu: Seite 1", "Vorherige Seite ist die letzte (Seite 2 von 2)",
                                  "Anschrift und Anrede auf Seite 3"}));
    EXPECT_EQ(b.inside_counter, std::nullopt);
  }
  {  // a lone 'Seite 3' continues from [2, 5]: a missing total agrees
    auto r = score_boundaries({text_page(1, counter(2, 5)), text_page(2, counter(3, std::nullopt))});
    EXPECT_EQ(r.boundaries[0].score, -6.0);
    EXPECT_EQ(r.boundaries[0].inside_counter, (PageCounter{3, std::nullopt}));
  }
  {  // totals that disagree stop the run
    auto r = score_boundaries({text_page(1, counter(2, 5)), text_page(2, counter(3, 4))});
    // Neither a continuation nor a restart: 3 follows 2 but the totals 5 and 4 differ, and the new
    // counter is not at 1. The transition stays at the base score.
    EXPECT_EQ(r.boundaries[0].score, -2.0);
  }
}

// Each case pairs two otherwise neutral pages, so the distance of the expected score from -2.0 is
// the weight of the term under test. Cases that stay at -2.0 with no reasons mark where a term
// must not apply.
TEST(ScoreBoundaries, ContentTerms) {
  // Builds a feature set inside the table row, so a case names only the fields it sets and the
  // rest stay empty.
  auto with = [](auto&& fill) {
    PageFeatures f;
    fill(f);
    return f;
  };
  struct Case {
    const char* name;
    PageRecord a;
    PageRecord b;
    double score;
    Reasons reasons;
  };
  PageRecord landscape = text_page(2);
  landscape.w = A4_H;
  landscape.h = A4_W;
  // The stored widths are equal here, so the term can come only from taking the rotation into
  // account: a quarter turn swaps the shown orientation.
  PageRecord rotated = text_page(2);
  rotated.rot = 90;  // portrait stored, shown landscape
  // Both pages show as portrait, yet the case expects a format change, because the stored widths
  // of 841.89 and 595.28 points differ. Shown orientation and stored width therefore count
  // separately, and either is enough.
  PageRecord rotated_landscape = text_page(2);
  rotated_landscape.w = A4_H;
  rotated_landscape.h = A4_W;
  rotated_landscape.rot = 270;  // landscape stored, shown portrait
  // Brackets the width tolerance: 3.5 points of difference count as another format, 2.9 points do
  // not.
  PageRecord narrow = text_page(2);
  narrow.w = A4_W - 3.5;
  PageRecord almost = text_page(2);
  almost.w = A4_W - 2.9;
  PageRecord no_sig = text_page(2);
  // No feature set at all, unlike the empty one text_page gives. Scoring must cope with that and
  // add no content term, even though the page before has an address and a salutation.
  no_sig.sig.reset();

  const Case cases[] = {
      {"address only",
       text_page(1),
       text_page(2, with([](auto& f) { f.addr = true; })),
       -0.5,
       {"Anschrift auf Seite 2"}},
      {"salutation alone adds nothing", text_page(1), text_page(2, with([](auto& f) { f.salut = true; })), -2.0, {}},
      {"same reference",
       text_page(1, with([](auto& f) {
                   // One shared number is enough for the same-reference term; r1 has no partner on
                   // the next page and does not turn this into different references.
                   f.refs = {"r1", "r2"};
                 })),
       text_page(2, with([](auto& f) { f.refs = {"r2"}; })),
       -5.0,
       {"Gleiche Referenznummer wie auf der vorherigen Seite"}},
      {"different references",
       text_page(1, with([](auto& f) { f.refs = {"r1"}; })),
       text_page(2, with([](auto& f) { f.refs = {"r2"}; })),
       1.0,
       {"Andere Referenznummern als auf der vorherigen Seite"}},
      {"reference on one side only", text_page(1, with([](auto& f) { f.refs = {"r1"}; })), text_page(2), -2.0, {}},
      {"same IBAN",
       text_page(1, with([](auto& f) { f.ibans = {"i1"}; })),
       text_page(2, with([](auto& f) { f.ibans = {"i1"}; })),
       -2.0,
       {}},
      {"different IBANs",
       text_page(1, with([](auto& f) { f.ibans = {"i1"}; })),
       text_page(2, with([](auto& f) { f.ibans = {"i2"}; })),
       0.5,
       {"Bankverbindung oder USt-ID wechselt"}},
      {"header overlap below 0.4",
       text_page(1, with([](auto& f) {
                   // One line of three distinct ones is shared, an overlap of 1/3. That is too
                   // little for similar headers, but the sets are not disjoint either, so neither
                   // header term applies.
                   f.header = {"h1", "h2"};
                 })),
       text_page(2, with([](auto& f) {
                   f.header = {"h2", "h3"};
                 })),
       -2.0,
       {}},
      {"similar headers 0.5",
       text_page(1, with([](auto& f) {
                   // Two shared lines of four distinct ones give 0.5, which is enough for the -1.5
                   // of similar headers.
                   f.header = {"h1", "h2"};
                 })),
       text_page(2, with([](auto& f) {
                   f.header = {"h1", "h2", "h3", "h4"};
                 })),
       -3.5,
       {"Ähnliche Kopfzeilen"}},
      {"disjoint headers",
       text_page(1, with([](auto& f) { f.header = {"h1"}; })),
       text_page(2, with([](auto& f) { f.header = {"h2"}; })),
       -1.0,
       {"Keine gemeinsamen Kopfzeilen"}},
      {"disjoint headers with a counter",
       text_page(1, with([](auto& f) {
                   f.header = {"h1"};
                   // A counter on the earlier page is enough to suppress the +1.0 for disjoint
                   // headers. The later page has no counter, so no counter term takes its place.
                   f.counter = PageCounter{5, 9};
                 })),
       text_page(2, with([](auto& f) { f.header = {"h2"}; })),
       -2.0,
       {}},
      {"date gap 32 days",
       text_page(1, with([](auto& f) {
                   // The closest pair of dates decides: 2025-01-01 to 2025-02-02 is 32 days,
                   // although 2025-06-01 lies much further away. The next case, at exactly 31
                   // days, adds nothing.
                   f.dates = {"2025-01-01", "2025-06-01"};
                 })),
       text_page(2, with([](auto& f) { f.dates = {"2025-02-02"}; })),
       -1.0,
       {"Datum liegt mehr als einen Monat auseinander"}},
      {"date gap 31 days",
       text_page(1, with([](auto& f) { f.dates = {"2025-01-01"}; })),
       text_page(2, with([](auto& f) { f.dates = {"2025-02-01"}; })),
       -2.0,
       {}},
      {"format landscape", text_page(1), landscape, 0.0, {"Seitenformat wechselt"}},
      {"format rotated", text_page(1), rotated, 0.0, {"Seitenformat wechselt"}},
      {"format rotated back", text_page(1), rotated_landscape, 0.0, {"Seitenformat wechselt"}},
      {"format width", text_page(1), narrow, 0.0, {"Seitenformat wechselt"}},
      {"format within tolerance", text_page(1), almost, -2.0, {}},
      {"margin codes",
       text_page(1, with([](auto& f) {
                   // The second numbers, 2 and 4, differ, which adds +3.0. When they agree, as in
                   // the next case, a change in the first number alone adds nothing.
                   f.margin = MarginCode{2, 2};
                 })),
       text_page(2, with([](auto& f) {
                   f.margin = MarginCode{1, 4};
                 })),
       1.0,
       {"Anderer Sendungscode im Rand"}},
      {"same margin total",
       text_page(1, with([](auto& f) {
                   f.margin = MarginCode{1, 2};
                 })),
       text_page(2, with([](auto& f) {
                   f.margin = MarginCode{2, 2};
                 })),
       -2.0,
       {}},
      {"page without features", text_page(1, letter_start()), no_sig, -2.0, {}},
  };
  // The expected decision is derived from the unrounded sigmoid of the expected score, so the
  // table need not repeat it. The size check aborts first because indexing an empty list would be
  // undefined.
  for (const auto& c : cases) {
    auto r = score_boundaries({c.a, c.b});
    ASSERT_EQ(r.boundaries.size(), 1u) << c.name;
    EXPECT_EQ(r.boundaries[0].score, c.score) << c.name;
    EXPECT_EQ(r.boundaries[0].reasons, c.reasons) << c.name;
    EXPECT_EQ(r.boundaries[0].decision, decision_for(sigmoid(c.score))) << c.name;
  }
}

// Fixes the order in which reasons are listed. The disjoint headers h1 and h2 leave no reason,
// because the counters suppress that term.
TEST(ScoreBoundaries, AllTermsInOrder) {
  PageFeatures a;
  a.counter = PageCounter{3, 3};
  a.refs = {"r1"};
  a.ibans = {"i1"};
  a.header = {"h1"};
  a.dates = {"2024-01-01"};
  a.margin = MarginCode{1, 1};
  PageFeatures b = letter_start();
  b.counter = PageCounter{1, 2};
  b.refs = {"r2"};
  b.ibans = {"i2"};
  b.header = {"h2"};
  b.dates = {"2025-01-01"};
  b.margin = MarginCode{1, 2};
  PageRecord pb = text_page(2, b);
  // 612 against 595.28 points is well past the width tolerance, so the format term joins the
  // others.
  pb.w = 612;
  auto r = score_boundaries({text_page(1, a), pb});
  const auto& bd = r.boundaries[0];
  EXPECT_EQ(bd.reasons,
            (Reasons{"Seitenzähler beginnt neu: Seite 1", "Vorherige Seite ist die letzte (Seite 3 von 3)",
                     "Anschrift und Anrede auf Seite 2", "Andere Referenznummern als auf der vorherigen Seite",
                     "Bankverbindung oder USt-ID wechselt", "Datum liegt mehr als einen Monat auseinander",
                     "Seitenformat wechselt", "Anderer Sendungscode im Rand"}));
  // The sum is 18.5, and 12.5 without the restart and last-page terms. Sigmoid of 18.5 is short of
  // 1 by about 1e-8, which rounding to four decimals removes.
  EXPECT_EQ(bd.score, -2.0 + 4 + 2 + 3 + 3 + 2.5 + 1 + 2 + 3);
  EXPECT_EQ(bd.score_without_counter, -2.0 + 3 + 3 + 2.5 + 1 + 2 + 3);
  EXPECT_EQ(bd.p, 1.0);
}

TEST(Boilerplate, ShareAndMinimum) {
  auto page = [](int n, std::vector<std::string> header) {
    PageFeatures f;
    f.header = std::move(header);
    return text_page(n, f);
  };
  // 3 of 5 text pages: needed max(3, ceil(1.5)) = 3.
  EXPECT_EQ(
      boilerplate_lines({page(1, {"kopf", "a"}), page(2, {"kopf"}), page(3, {"kopf"}), page(4, {"b"}), page(5, {"c"})}),
      (std::set<std::string>{"kopf"}));
  // 2 of 4 is not enough.
  EXPECT_TRUE(boilerplate_lines({page(1, {"kopf"}), page(2, {"kopf"}), page(3, {"b"}), page(4, {"c"})}).empty());
  // 14 text pages need ceil(4.2) = 5.
  std::vector<PageRecord> many;
  // The first four pages share the line and the others get one of their own, so "kopf" stands one
  // page below the required five.
  for (int i = 1; i <= 14; ++i) many.push_back(page(i, {i <= 4 ? "kopf" : "x" + std::to_string(i)}));
  EXPECT_TRUE(boilerplate_lines(many).empty());
  // Index 4 is page 5: now five of fourteen pages carry the line and the limit is met.
  many[4].sig->header = {"kopf"};
  EXPECT_EQ(boilerplate_lines(many), (std::set<std::string>{"kopf"}));
  // Blank pages and pages without header lines do not count.
  auto blank = page(6, {"kopf"});
  blank.blank = true;
  // Three pages carry "kopf", but the blank one is left out, so two remain and the minimum of
  // three is missed.
  EXPECT_TRUE(boilerplate_lines({page(1, {"kopf"}), page(2, {"kopf"}), blank, page(4, {})}).empty());
  EXPECT_TRUE(boilerplate_lines({}).empty());
}

TEST(ScoreBoundaries, BoilerplateIgnoredInHeaderComparison) {
  auto page = [](int n, std::vector<std::string> header) {
    PageFeatures f;
    f.header = std::move(header);
    return text_page(n, f);
  };
  // "kopf" stands on 3 of 3 pages: only the remaining lines are compared (disjoint -> +1.0).
  auto r = score_boundaries({page(1, {"kopf", "a"}), page(2, {"kopf", "b"}), page(3, {"kopf"})});
  // -2.0 + 1.0. With "kopf" still included the overlap would be 1/3 and no header term would
  // apply.
  EXPECT_EQ(r.boundaries[0].score, -1.0);
  EXPECT_EQ(r.boundaries[0].reasons, Reasons{"Keine gemeinsamen Kopfzeilen"});
  // Without the removal, "kopf" would be one shared line of two, an overlap of 0.5, and this
  // transition would wrongly count as similar headers with -3.5.
  EXPECT_EQ(r.boundaries[1].score, -2.0);  // page 3 has no header left
}

// Pages are taken in pairs as front and back of a sheet. Duplex needs the heights within pairs to
// match and enough sheet changes to differ; matching alone is no proof, as a uniform stack matches
// everywhere. The confidence is the share of matching pairs, but stays 0.0 when too few sheet
// changes differ.
TEST(DetectDuplex, Table) {
  auto batch = [](std::vector<double> heights) {
    std::vector<PageRecord> pages;
    for (size_t i = 0; i < heights.size(); ++i) {
      auto p = text_page(static_cast<int>(i) + 1);
      p.h = heights[i];
      pages.push_back(p);
    }
    return pages;
  };
  struct Case {
    std::vector<double> heights;
    bool duplex;
    double conf;
  };
  // A difference of 0.5 points, as in the first row, still counts as equal height. The last two
  // rows bracket the pair share: 2 of 3 is too little, 4 of 5 is enough.
  const Case cases[] = {
      {{842, 842, 841.5, 841.5}, false, 0.0},
      {{842, 842, 830, 830}, true, 1.0},
      {{842, 842, 830, 830, 777}, true, 1.0},                 // odd last page left out
      {{842, 842}, false, 0.0},                               // one pair only
      {{842, 842, 842, 842, 842, 842}, false, 0.0},           // equal heights prove nothing
      {{842, 842, 830, 830, 830, 830, 842, 842}, true, 1.0},  // 2 of 3 sheet changes differ
      {{842, 842, 842, 842, 842, 842, 830, 830, 830, 830, 830, 830, 830, 830}, false, 0.0},  // 1 of 6 < 0.3
      {{842, 800, 830, 830, 842, 842}, false, 0.667},                                        // 2 of 3 pairs match
      {{842, 842, 830, 830, 842, 842, 830, 830, 842, 700}, true, 0.8},
  };
  for (const auto& c : cases) {
    auto r = detect_duplex(batch(c.heights));
    EXPECT_EQ(r.duplex, c.duplex) << c.heights.size();
    EXPECT_EQ(r.confidence, c.conf) << c.heights.size();
  }
}

// The heights form two sheets of 842 and 830 points, so the pairs match and the single sheet
// change differs.
TEST(BuildProposal, DuplexTermOnOddPages) {
  std::vector<PageRecord> pages;
  for (double h : {842.0, 842.0, 830.0, 830.0}) {
    pages.push_back(text_page(static_cast<int>(pages.size()) + 1));
    pages.back().h = h;
  }
  auto p = build_proposal(pages, std::nullopt);
  EXPECT_TRUE(p.duplex);
  EXPECT_EQ(p.duplex_conf, 1.0);
  ASSERT_EQ(p.boundaries.size(), 3u);
  // Pages 1 and 2 are two sides of one sheet, which costs -3.0; the same holds for pages 3 and 4.
  // The transition between them lies between sheets and gets no such term.
  EXPECT_EQ(p.boundaries[0].score, -5.0);
  EXPECT_EQ(p.boundaries[0].reasons, Reasons{"Würde Vorder- und Rückseite eines Blatts trennen"});
  // The height drops by 12 points here and still no format term appears: that term looks at
  // orientation and width.
  EXPECT_EQ(p.boundaries[1].score, -2.0);
  EXPECT_EQ(p.boundaries[2].score, -5.0);
  // Below the minimum confidence the term is not added.
  auto r = score_boundaries(pages, 0.79);
  EXPECT_EQ(r.boundaries[0].score, -2.0);
}

// Neighbours are compared across the blank page, so both transitions see the counter go from 1 to
// 2. The extra -2.0 for an empty back side is added only at the transition into the blank page:
// -2.0 - 4.0 - 2.0 = -8.0.
TEST(ScoreBoundaries, BlankBackSide) {
  // 'Seite 1 von 3', blank, 'Seite 2 von 3'
  auto r = score_boundaries({text_page(1, counter(1, 3)), blank_page(2), text_page(3, counter(2, 3))});
  ASSERT_EQ(r.boundaries.size(), 2u);
  EXPECT_EQ(r.boundaries[0].score, -8.0);
  // The blank term stays in this value although it relies on the counter; only the -4.0 is taken
  // out.
  EXPECT_EQ(r.boundaries[0].score_without_counter, -4.0);
  EXPECT_EQ(r.boundaries[0].reasons, (Reasons{"Seitenzähler läuft weiter (Seite 1 → 2)",
                                              "Leere Rückseite – der Seitenzähler läuft über sie weiter"}));
  EXPECT_EQ(r.boundaries[0].inside_counter, (PageCounter{2, 3}));
  EXPECT_EQ(r.boundaries[1].score, -6.0);
  EXPECT_EQ(r.boundaries[0].decision, "none");
  EXPECT_EQ(r.boundaries[1].decision, "none");
  EXPECT_EQ(r.blank_kinds, (BlankKinds{{2, "back"}}));
  // A step of 1 + blank pages continues too ('Seite 3 von 3' after the blank back side).
  auto r3 = score_boundaries({text_page(1, counter(1, 3)), blank_page(2), text_page(3, counter(3, 3))});
  EXPECT_EQ(r3.boundaries[0].score, -8.0);
  EXPECT_EQ(r3.blank_kinds, (BlankKinds{{2, "back"}}));
}

// Content terms come from pages 1 and 4 for all three transitions. Those leading into a blank page
// also get +2.5 as a possible separator: -2.0 + 3.0 + 2.5 = 3.5, while the last one stays at 1.0.
// Only the first keeps its decision, so the run is not cut several times.
TEST(ScoreBoundaries, SeparatorSheetsOneCutPerBlankRun) {
  // Letter A, two blank pages, letter B with address and salutation.
  auto r = score_boundaries({text_page(1), blank_page(2), blank_page(3), text_page(4, letter_start())});
  ASSERT_EQ(r.boundaries.size(), 3u);
  const auto& b1 = r.boundaries[0];
  const auto& b2 = r.boundaries[1];
  const auto& b3 = r.boundaries[2];
  EXPECT_EQ(b1.score, 3.5);
  EXPECT_EQ(b2.score, 3.5);
  EXPECT_EQ(b3.score, 1.0);
  EXPECT_EQ(b1.decision, "cut");
  EXPECT_EQ(b1.reasons, (Reasons{"Anschrift und Anrede auf Seite 4", "Leerseite als Trennblatt?"}));
  EXPECT_EQ(b2.decision, "none");
  EXPECT_EQ(b2.reasons, (Reasons{"Anschrift und Anrede auf Seite 4", "Leerseite als Trennblatt?",
                                 "Schnitt nach Seite 1 vorgeschlagen"}));
  EXPECT_EQ(b3.decision, "none");
  EXPECT_EQ(b3.reasons, (Reasons{"Anschrift und Anrede auf Seite 4", "Schnitt nach Seite 1 vorgeschlagen"}));
  EXPECT_EQ(b3.p, 0.7311);  // the probability stays; only the decision changes
  EXPECT_EQ(r.blank_kinds, (BlankKinds{{2, "separator"}, {3, "separator"}}));

  // A restarting counter also marks a separator; without either signal there is no blank term.
  auto restart = score_boundaries({text_page(1), blank_page(2), text_page(3, counter(1, 2))});
  EXPECT_EQ(restart.blank_kinds, (BlankKinds{{2, "separator"}}));
  auto plain = score_boundaries({text_page(1), blank_page(2), text_page(3)});
  EXPECT_TRUE(plain.blank_kinds.empty());
  EXPECT_EQ(plain.boundaries[0].score, -2.0);
}

// A group lists the transitions of one blank run by the page they follow, including the one into
// the run and the one out of it. The transition from page 4 to 5 belongs to no group.
TEST(BlankGaps, Groups) {
  EXPECT_EQ(
      blank_gaps({text_page(1), blank_page(2), blank_page(3), text_page(4), text_page(5), blank_page(6), text_page(7)}),
      (std::vector<std::vector<int>>{{1, 2, 3}, {5, 6}}));
  // Leading and trailing blank pages have no text page on one side.
  EXPECT_TRUE(blank_gaps({blank_page(1), blank_page(2), text_page(3), blank_page(4), blank_page(5)}).empty());
  EXPECT_TRUE(blank_gaps({text_page(1), text_page(2)}).empty());
}

// Works on hand-made transitions in place, so decisions and scores can be combined freely.
// Decision ranks first, then score, then position. Losers that were still live become "none" and
// name the winning page in their reasons.
TEST(ResolveBlankGaps, RankingAndTies) {
  const std::vector<PageRecord> pages{text_page(1), blank_page(2), blank_page(3), text_page(4)};
  auto make = [](int after, std::optional<double> score, std::string decision) {
    Boundary b;
    b.after_page = after;
    b.score = score;
    b.decision = std::move(decision);
    return b;
  };
  {  // a cut beats a higher-scored uncertain transition
    std::vector<Boundary> bs{make(1, 1.0, "uncertain"), make(2, 0.5, "cut"), make(3, 5.0, "uncertain")};
    resolve_blank_gaps(bs, pages);
    EXPECT_EQ(bs[0].decision, "none");
    EXPECT_EQ(bs[1].decision, "cut");
    EXPECT_EQ(bs[2].decision, "none");
    EXPECT_EQ(bs[0].reasons, Reasons{"Schnitt nach Seite 2 vorgeschlagen"});
  }
  {  // higher score wins; a null score counts as 0.0
    // The missing score counts as 0.0 and so beats -0.5; read as lowest, it would lose to the
    // second transition.
    std::vector<Boundary> bs{make(1, std::nullopt, "uncertain"), make(2, -0.5, "uncertain"), make(3, 0.0, "none")};
    resolve_blank_gaps(bs, pages);
    EXPECT_EQ(bs[0].decision, "uncertain");
    EXPECT_EQ(bs[1].decision, "none");
    EXPECT_TRUE(bs[2].reasons.empty());  // already "none": untouched
  }
  {  // a tie keeps the earliest; a single live transition is left alone
    std::vector<Boundary> bs{make(1, 2.0, "cut"), make(2, 2.0, "cut"), make(3, 2.0, "none")};
    resolve_blank_gaps(bs, pages);
    EXPECT_EQ(bs[0].decision, "cut");
    EXPECT_EQ(bs[1].decision, "none");
    std::vector<Boundary> one{make(1, -3.0, "none"), make(2, 2.0, "cut"), make(3, -3.0, "none")};
    resolve_blank_gaps(one, pages);
    EXPECT_EQ(one[1].decision, "cut");
    EXPECT_TRUE(one[1].reasons.empty());
  }
}

// Page 7 is the first without text recognition. The transition after page 6 already touches it, so
// scores end with the transition after page 5.
TEST(ScoreBoundaries, UnscoredTail) {
  std::vector<PageRecord> pages;
  for (int n = 1; n <= 10; ++n) pages.push_back(text_page(n));
  for (int n = 7; n <= 10; ++n) {
    pages[n - 1].source = "skipped";
    pages[n - 1].sig.reset();
  }
  auto p = build_proposal(pages, 7);
  ASSERT_EQ(p.boundaries.size(), 9u);
  for (int after = 1; after <= 5; ++after) EXPECT_EQ(p.boundaries[after - 1].score, -2.0) << after;
  for (int after = 6; after <= 9; ++after) {
    const auto& b = p.boundaries[after - 1];
    EXPECT_EQ(b.after_page, after);
    // Empty rather than 0.0: a zero would read as a real score and a probability of one half.
    EXPECT_EQ(b.score, std::nullopt);
    EXPECT_EQ(b.score_without_counter, std::nullopt);
    EXPECT_EQ(b.p, std::nullopt);
    EXPECT_EQ(b.decision, "none");
    EXPECT_EQ(b.reasons, Reasons{"Ab Seite 7 ohne Texterkennung"});
  }
  EXPECT_EQ(p.partial_from, 7);
  // Compared as text, so the key order and the explicit nulls are part of the stored form.
  EXPECT_EQ(Json(p.boundaries[5]).dump(),
            R"({"after_page":6,"score":null,"score_without_counter":null,"p":null,"decision":"none",)"
            R"("reasons":["Ab Seite 7 ohne Texterkennung"],"llm":false,"inside_counter":null})");
}

TEST(ScoreBoundaries, PagesOutOfOrderAndTiny) {
  // Pages are ordered by their number, not by position in the list. Otherwise the letter start
  // would be the earlier page and its +3.0 would be lost.
  auto r = score_boundaries({text_page(2, letter_start()), text_page(1)});
  ASSERT_EQ(r.boundaries.size(), 1u);
  EXPECT_EQ(r.boundaries[0].after_page, 1);
  EXPECT_EQ(r.boundaries[0].score, 1.0);
  EXPECT_TRUE(score_boundaries({text_page(1)}).boundaries.empty());
  EXPECT_TRUE(score_boundaries({}).boundaries.empty());
  // All pages blank: no text pages around any transition.
  auto blank = score_boundaries({blank_page(1), blank_page(2), blank_page(3)});
  EXPECT_EQ(blank.boundaries[0].score, -2.0);
  EXPECT_TRUE(blank.blank_kinds.empty());
}

// Counters are stored as pairs and blank_kinds has page numbers as string keys. Sigmoid(-8) is
// about 0.000335 and is stored as 0.0003.
TEST(ProposalJson, StoredForm) {
  auto p = build_proposal({text_page(1, counter(1, 3)), blank_page(2), text_page(3, counter(2, 3))}, std::nullopt);
  Json j = p;
  EXPECT_EQ(
      j.dump(),
      R"j({"boundaries":[{"after_page":1,"score":-8.0,"score_without_counter":-4.0,"p":0.0003,"decision":"none",)j"
      R"j("reasons":["Seitenzähler läuft weiter (Seite 1 → 2)","Leere Rückseite – der Seitenzähler läuft über sie weiter"],)j"
      R"j("llm":false,"inside_counter":[2,3]},{"after_page":2,"score":-6.0,"score_without_counter":-2.0,"p":0.0025,)j"
      R"j("decision":"none","reasons":["Seitenzähler läuft weiter (Seite 1 → 2)"],"llm":false,"inside_counter":[2,3]}],)j"
      R"j("duplex":false,"duplex_conf":0.0,"partial_from":null,"blank_kinds":{"2":"back"}})j");
  // Reading back and writing again must give the same JSON. llm_unavailable is absent from the
  // dump above and appears once it is set.
  auto back = j.get<Proposal>();
  EXPECT_EQ(Json(back), j);
  back.llm_unavailable = true;
  EXPECT_EQ(Json(back)["llm_unavailable"], true);
  EXPECT_EQ(Json(back).get<Proposal>().llm_unavailable, true);
}

}  // namespace
}  // namespace ordvena::split

namespace ordvena::split {
namespace {

// From page texts to a proposal: two letters of two and one page.
TEST(BuildProposal, FromPageTexts) {
  const char* texts[] = {
      "Stadtwerke Musterstadt GmbH\nFrau Erika Mustermann\nHauptstraße 5\n12345 Musterstadt\n"
      "Datum: 02.06.2025\nKundennummer: 12 345 678\nSehr geehrte Frau Mustermann,\nanbei Ihre Abrechnung.\n"
      "Verbrauch und Kosten im Überblick\nSeite 1 von 2",
      "Stadtwerke Musterstadt GmbH\nFrau Erika Mustermann\nDatum: 02.06.2025\nKundennummer: 12 345 678\n"
      "Grundpreis und Arbeitspreis\nMit freundlichen Grüßen\nIhre Stadtwerke\nSeite 2 von 2",
      "Zahnarztpraxis Dr. Beispiel\nDatum: 15.09.2025\nErika Mustermann, Hauptstraße 5\n12345 Musterstadt\n"
      "Rechnungsnummer: 2025-0815\nSehr geehrte Frau Mustermann,\nfür die Behandlung\nberechnen wir Ihnen\n"
      "Mit freundlichen Grüßen\nZahlbar bis Monatsende",
  };
  std::vector<PageRecord> pages;
  // Runs the real feature extraction instead of hand-set features, so a change there can shift the
  // scores below. The page number comes from the list size before the new page is added.
  for (const char* t : texts)
    pages.push_back(text_page(static_cast<int>(pages.size()) + 1, extract_features(t, std::nullopt)));
  auto p = build_proposal(pages, std::nullopt);
  ASSERT_EQ(p.boundaries.size(), 2u);
  // 1|2: counter runs on (-4), same reference (-3), similar headers (-1.5).
  EXPECT_EQ(p.boundaries[0].score, -10.5);
  EXPECT_EQ(p.boundaries[0].decision, "none");
  EXPECT_EQ(p.boundaries[0].reasons,
            (Reasons{"Seitenzähler läuft weiter (Seite 1 → 2)", "Gleiche Referenznummer wie auf der vorherigen Seite",
                     "Ähnliche Kopfzeilen"}));
  // 2|3: last page (+2), address and salutation (+3), other references (+3), date gap (+1). The header
  // lines differ, but page 2 has a counter, so no "Keine gemeinsamen Kopfzeilen".
  EXPECT_EQ(p.boundaries[1].score, 7.0);
  // Only the +2.0 for the last page is taken out; page 3 has no counter, so there is no restart
  // term to remove.
  EXPECT_EQ(p.boundaries[1].score_without_counter, 5.0);
  EXPECT_EQ(p.boundaries[1].decision, "cut");
  EXPECT_EQ(
      p.boundaries[1].reasons,
      (Reasons{"Vorherige Seite ist die letzte (Seite 2 von 2)", "Anschrift und Anrede auf Seite 3",
               "Andere Referenznummern als auf der vorherigen Seite", "Datum liegt mehr als einen Monat auseinander"}));
  EXPECT_FALSE(p.duplex);
  EXPECT_TRUE(p.blank_kinds.empty());
}

}  // namespace
}  // namespace ordvena::split
