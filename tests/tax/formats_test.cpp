/*
 * Pins the exact strings and years the tax code produces, mostly as tables of input and expected
 * output. Amounts, dates and counts are checked in German notation, then the cleaning of file
 * names and CSV cells, then the entry name that combines several of these. The last test covers
 * how a tax year is chosen and when it is written to a document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tax/formats.hpp"
#include "tax/package.hpp"
#include "tax/year.hpp"

namespace ordvena::tax {
namespace {

db::Date day(int y, unsigned m, unsigned d) {
  return db::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

TEST(TaxFormats, Amounts) {
  struct Case {
    std::int64_t cents;
    const char* text;
    const char* csv;
  };
  // The two notations differ only in the thousands point: 123450 cents is 1.234,50 for display and
  // 1234,50 for CSV. Small amounts keep their zero and sign, so -5 gives -0,05.
  const std::vector<Case> cases = {
      {123450, "1.234,50", "1234,50"},   {-123450, "-1.234,50", "-1234,50"}, {0, "0,00", "0,00"},
      {5, "0,05", "0,05"},               {-5, "-0,05", "-0,05"},             {99999, "999,99", "999,99"},
      {100000, "1.000,00", "1000,00"},   {123456789012, "1.234.567.890,12", "1234567890,12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_amount_de(Money::from_cents(c.cents)), c.text) << c.cents;
    EXPECT_EQ(format_amount_csv(Money::from_cents(c.cents)), c.csv) << c.cents;
  }
}

TEST(TaxFormats, DatesAndCounts) {
  EXPECT_EQ(format_date_de(day(2024, 3, 5)), "05.03.2024");
  EXPECT_EQ(format_date_de(std::nullopt), "");
  EXPECT_EQ(count_label(0), "0 Belege");
  EXPECT_EQ(count_label(1), "1 Beleg");
  EXPECT_EQ(count_label(2), "2 Belege");
}

TEST(TaxFormats, SafeFilename) {
  // Umlauts and ß are spelled out, and a run of unusable characters becomes one underscore,
  // dropped at either end. Input with nothing usable gives an empty string; 100 letters are cut to
  // 80.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Müll-Gebühr", "Muell-Gebuehr"},
      {"Stadtwerke Musterstadt", "Stadtwerke_Musterstadt"},
      {"  __Straße / Köln: 5€ __ ", "Strasse_Koeln_5"},
      {"=SUMME(A1)", "SUMME_A1"},
      {"Café\tNo. 7", "Cafe_No_7"},
      {"../../etc/passwd", "etc_passwd"},
      {"", ""},
      {"€€", ""},
      {std::string(100, 'a'), std::string(80, 'a')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_filename(in), out) << in;
}

TEST(TaxFormats, CsvFieldsGuardFormulasAndQuoteOnlyWhenNeeded) {
  EXPECT_EQ(csv_field("Strom"), "Strom");
  EXPECT_EQ(csv_field("=1+1"), "'=1+1");
  EXPECT_EQ(csv_field("+49 30"), "'+49 30");
  EXPECT_EQ(csv_field("-x"), "'-x");
  EXPECT_EQ(csv_field("@a"), "'@a");
  EXPECT_EQ(csv_field("\tx"), "'\tx");
  // With the guard off, a negative amount keeps its bare minus.
  EXPECT_EQ(csv_field("-20,00", false), "-20,00");
  EXPECT_EQ(csv_field("a;b"), "\"a;b\"");
  EXPECT_EQ(csv_field("sagt \"hallo\""), "\"sagt \"\"hallo\"\"\"");
  EXPECT_EQ(csv_field("zwei\nZeilen"), "\"zwei\nZeilen\"");
  // The apostrophe goes inside the quotes, before the first character.
  EXPECT_EQ(csv_field("\r\n=x"), "\"'\r\n=x\"");
  // {1} is the zero-based column exempt from the guard: -1,00 stays bare while =a gets its
  // apostrophe.
  EXPECT_EQ(csv_line({"=a", "-1,00", "b"}, {1}), "'=a;-1,00;b\r\n");
}

TEST(TaxFormats, EntryNames) {
  TaxDocument d;
  d.id = "0123456789";
  d.title = "Stromrechnung";
  d.issuer = "Stadtwerke Musterstadt";
  d.amount = Money::from_cents(12345);
  d.currency = "EUR";
  d.document_date = day(2024, 3, 15);
  d.file_type = "pdf";
  EXPECT_EQ(entry_name(d), "2024-03-15_Stromrechnung_Stadtwerke_Musterstadt_123,45EUR.pdf");
  // Title and issuer both clean down to nothing, so the title falls back to Dokument and the other
  // parts vanish with their separators.
  d.title = "!!!";
  d.issuer = "€";
  d.amount.reset();
  d.document_date.reset();
  EXPECT_EQ(entry_name(d), "Dokument.pdf");
}

TEST(TaxYear, Derivation) {
  const int now = 2026;
  struct Case {
    std::optional<db::Date> date;
    std::optional<UtcTime> created;
    int year;
  };
  const auto created_2023 = UtcTime::parse("2023-07-01 10:00:00");
  // The document date wins over the creation time, and that over the current year. The result is
  // held between 2000 and now + 1, so 2029 becomes 2027.
  const std::vector<Case> cases = {
      {day(2024, 12, 31), created_2023, 2024},
      {std::nullopt, created_2023, 2023},
      {std::nullopt, std::nullopt, 2026},
      {day(1995, 1, 1), std::nullopt, 2000},
      {day(2029, 1, 1), std::nullopt, 2027},
      {std::nullopt, UtcTime::parse("1990-01-01"), 2000},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_tax_year(c.date, c.created, now), c.year);

  db::Document doc;
  doc.created_at = created_2023;
  EXPECT_EQ(derive_tax_year_for(doc, std::nullopt, now), 2023);
  EXPECT_EQ(derive_tax_year_for(doc, day(2025, 2, 2), now), 2025);

  // Only tax-relevant documents without a year get one; an explicit year stays.
  EXPECT_FALSE(ensure_tax_year(doc, now));
  EXPECT_FALSE(doc.tax_year);
  doc.tax_relevant = true;
  EXPECT_TRUE(ensure_tax_year(doc, now));
  EXPECT_EQ(doc.tax_year, 2023);
  doc.tax_year = 2021;
  EXPECT_FALSE(ensure_tax_year(doc, now));
  EXPECT_EQ(doc.tax_year, 2021);
}

}  // namespace
}  // namespace ordvena::tax
