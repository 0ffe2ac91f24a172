// UtcTime, Money and slugs: the value rules every table relies on.
#include <gtest/gtest.h>

#include "core/money.hpp"
#include "core/slug.hpp"
#include "core/utc_time.hpp"
#include "core/regex.hpp"

namespace ordvena {

// The stored form is UTC with exactly six fractional digits and no offset. An offset is subtracted
// to get there, so 12:00 at +02:00 becomes 10:00, while 00:30 at -01:00 moves forward to 01:30.
TEST(UtcTime, ReadsStoredFormsAndConvertsOffsets) {
  struct Case {
    const char* in;
    const char* db;
  };
  const Case cases[] = {
      {"2026-10-17 12:00:00+02:00", "2026-10-17 10:00:00.000000"},
      {"2026-10-17T12:00:00+0200", "2026-10-17 10:00:00.000000"},
      {"2026-10-17 10:00:00", "2026-10-17 10:00:00.000000"},           // CURRENT_TIMESTAMP form, naive = UTC
      {"2026-10-17 10:00:00.000000", "2026-10-17 10:00:00.000000"},
      {"2026-10-17T10:00:00.5Z", "2026-10-17 10:00:00.500000"},
      {"2026-10-17T10:00:00.1234567", "2026-10-17 10:00:00.123456"},   // truncated to microseconds
      {"2026-01-01 00:30:00-01:00", "2026-01-01 01:30:00.000000"},
      {"2026-01-01 00:30:00+01:00", "2025-12-31 23:30:00.000000"},     // crosses the year
      {"2026-10-17", "2026-10-17 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    auto t = UtcTime::parse(c.in);
    // ASSERT leaves the test on a failed parse, before the next line dereferences an empty result.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->to_db(), c.db) << c.in;
  }
  // Range errors, calendar errors such as February 30th, a sign without digits and trailing text
  // all give an empty result instead of an exception.
  for (const char* bad : {"", "2026-13-01 00:00:00", "2026-02-30", "17.10.2026", "2026-10-17 25:00:00",
                          "2026-10-17 10:00:00+", "2026-10-17 10:00:00 junk"})
    EXPECT_FALSE(UtcTime::parse(bad)) << bad;
}

// The fraction is left out when it is zero and written with six digits otherwise.
TEST(UtcTime, ApiFormAlwaysCarriesUtcOffset) {
  EXPECT_EQ(UtcTime::parse_or_throw("2026-10-17 10:00:00").to_iso(), "2026-10-17T10:00:00+00:00");
  EXPECT_EQ(UtcTime::parse_or_throw("2026-10-17 12:00:00.250000+02:00").to_iso(), "2026-10-17T10:00:00.250000+00:00");
  EXPECT_THROW((void)UtcTime::parse_or_throw("gestern"), std::invalid_argument);
}

TEST(Money, ParseFormatAndRounding) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Exact halves go to the even cent: 12.345 gives 12.34 and 12.355 gives 12.36, but 12.3451 lies
  // past the half and gives 12.35. A value that rounds to zero loses its minus sign.
  const Case cases[] = {{"12", "12.00"},     {"12.3", "12.30"},   {"-12.34", "-12.34"}, {"0,5", "0.50"},
                        {"+7.05", "7.05"},   {".5", "0.50"},      {"12.345", "12.34"},  {"12.355", "12.36"},
                        {"12.3451", "12.35"}, {"-0.005", "0.00"}, {"19.99", "19.99"}};
  for (const auto& c : cases) {
    auto m = Money::parse(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(m->to_string(), c.out) << c.in;
  }
  for (const char* bad : {"", "abc", "1.2.3", "12 EUR", "-", ".", "1e5", "1234567890123456"})
    EXPECT_FALSE(Money::parse(bad)) << bad;
  // Sums stay exact where doubles drift (0.1 + 0.2).
  Money sum = *Money::parse("0.10") + *Money::parse("0.20");
  EXPECT_EQ(sum, *Money::parse("0.30"));
  EXPECT_EQ(Money::from_db_number(12.34).cents(), 1234);
  EXPECT_EQ(Money::from_db_number(1234.565 - 0.005).to_string(), "1234.56");
  // Dividing -5 cents by 100 gives 0 euros, so the sign has to be written separately from the
  // whole part.
  EXPECT_EQ((Money::from_cents(-5)).to_string(), "-0.05");
}

TEST(Slug, TransliterationAndSlugRules) {
  // Umlauts become two letters and é loses its accent. Characters without a mapping vanish, but
  // the space before them stays.
  EXPECT_EQ(transliterate_ascii("Ärzte Öl Übel ßẞ Café €😀漢"), "Aerzte Oel Uebel ssSS Cafe ");
  struct Case {
    const char* name;
    const char* slug;
  };
  // A run of blanks and punctuation becomes one hyphen, and none remains at either end. An
  // underscore disappears without leaving a hyphen.
  const Case cases[] = {{"Ärzte & Apotheke", "aerzte-apotheke"},
                        {"Ärzte & Gesundheit", "aerzte-gesundheit"},
                        {"  Haus -- Garten  ", "haus-garten"},
                        {"Privat!", "privat"},
                        {"Café", "cafe"},
                        {"Straße\tNr.\n5", "strasse-nr-5"},
                        {"-a_b-", "ab"}};
  for (const auto& c : cases) EXPECT_EQ(generate_slug(c.name), c.slug) << c.name;
  // When no usable character is left, the slug is the prefix plus eight hex digits. These differ
  // between two calls with the same name, so such a slug can't be recomputed from it.
  Regex fallback("^bereich-[0-9a-f]{8}$");
  EXPECT_TRUE(fallback.full_match(generate_slug("€€")));
  EXPECT_TRUE(fallback.full_match(generate_slug("😀")));
  EXPECT_NE(generate_slug("€"), generate_slug("€"));
}

}  // namespace ordvena
