/*
 * Checks how loosely written values from text, JSON or enums are mapped to the stored forms of
 * document types, tax categories and currencies. The label table and the sets of valid values are
 * checked first, since they define what a stored form is. The normalizers are then run on near
 * misses, blanks and nulls, because they differ in strictness: unknown types and categories give
 * nothing, while unknown currency text becomes EUR.
 */
#include "analysis/normalize.hpp"

#include <gtest/gtest.h>

namespace ordvena::analysis {
namespace {

enum class Tax { Werbungskosten };
// Shares the namespace of Tax, so argument-dependent lookup can find it from a template that is
// handed a Tax.
std::string_view stored_value(Tax) { return "Werbungskosten"; }

TEST(DocumentTypeLabels, OrderAndSets) {
  // Front, tenth and last entry pin the order of the table, so moving or inserting entries shows
  // up here.
  EXPECT_EQ(DOCUMENT_TYPE_LABELS.front().value, "RECHNUNG");
  EXPECT_EQ(DOCUMENT_TYPE_LABELS[9].label, "Handwerkerrechnung");
  EXPECT_EQ(DOCUMENT_TYPE_LABELS.back().value, "SONSTIGES");
  // Size and membership belong together: the loop alone would miss extra entries in the set.
  EXPECT_EQ(VALID_DOCUMENT_TYPES.size(), DOCUMENT_TYPE_LABELS.size());
  for (const auto& entry : DOCUMENT_TYPE_LABELS) EXPECT_TRUE(VALID_DOCUMENT_TYPES.contains(entry.value));
  EXPECT_EQ(VALID_TAX_CATEGORIES.size(), 7u);
  EXPECT_TRUE(VALID_TAX_CATEGORIES.contains("Aussergewoehnliche_Belastungen"));
  EXPECT_FALSE(VALID_TAX_CATEGORIES.contains("AUSSERGEWOEHNLICHE_BELASTUNGEN"));
  EXPECT_EQ(document_type_label("AMTLICHES_SCHREIBEN"), "Amtliches Schreiben");
  // The lookup takes the stored value, so the readable label "Rechnung" finds nothing.
  EXPECT_EQ(document_type_label("Rechnung"), std::nullopt);
}

TEST(EnumValue, MembersTextsAndNull) {
  EXPECT_EQ(enum_value(Tax::Werbungskosten), "Werbungskosten");
  EXPECT_EQ(enum_value(std::optional<Tax>{}), std::nullopt);
  EXPECT_EQ(enum_value(Json(nullptr)), std::nullopt);
  // JSON text must come back without its quotation marks, and the number 3 below as the text "3".
  EXPECT_EQ(enum_value(Json("RECHNUNG")), "RECHNUNG");
  EXPECT_EQ(enum_value(Json(3)), "3");
}

TEST(DocumentTypeFromLabel, Table) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // Both the stored value and the readable label lead to the type, whatever the case:
  // "handwerker_rechnung" and "Handwerkerrechnung" give HANDWERKER_RECHNUNG. Outer blanks are
  // dropped, but an inner one is not, so "Handwerker Rechnung" fails.
  const Case cases[] = {
      {"arztrechnung", "ARZTRECHNUNG"},
      {"  rechnung  ", "RECHNUNG"},
      {"Handwerker Rechnung", std::nullopt},
      {"handwerker_rechnung", "HANDWERKER_RECHNUNG"},
      {"Handwerkerrechnung", "HANDWERKER_RECHNUNG"},
      {"amtliches schreiben", "AMTLICHES_SCHREIBEN"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"Brief", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_type_from_label(c.in), c.out) << (c.in ? *c.in : "<null>");
  }
}

TEST(NormalizeTaxCategory, Table) {
  // Text is read as parts between bars and the first valid part wins: "Foo" is passed over here,
  // and "Sonderausgaben|Keine" gives "Sonderausgaben". Case must match exactly, unlike for
  // document types.
  EXPECT_EQ(normalize_tax_category("Foo | Werbungskosten"), "Werbungskosten");
  EXPECT_EQ(normalize_tax_category(" Keine "), "Keine");
  EXPECT_EQ(normalize_tax_category("Sonderausgaben|Keine"), "Sonderausgaben");
  EXPECT_EQ(normalize_tax_category("werbungskosten"), std::nullopt);
  EXPECT_EQ(normalize_tax_category("WERBUNGSKOSTEN"), std::nullopt);
  EXPECT_EQ(normalize_tax_category(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_tax_category(Json(3)), std::nullopt);
  EXPECT_EQ(normalize_tax_category(Json(nullptr)), std::nullopt);
  EXPECT_EQ(normalize_tax_category(Json("x|Vorsorgeaufwendungen")), "Vorsorgeaufwendungen");
  EXPECT_EQ(normalize_tax_category(Tax::Werbungskosten), "Werbungskosten");
}

TEST(NormalizeCurrency, Table) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  // Text with content that matches no known currency still gives EUR, as "ÄÖÜ" shows; blank or
  // absent text gives nothing.
  const Case cases[] = {
      {"€", "EUR"},          {"Euro", "EUR"},    {"euros", "EUR"},
      {"chf", "CHF"},        {"Dollar", "USD"},  {"sFr.", "CHF"},
      {"Fr.", "CHF"},        {"SFR", "CHF"},     {"Franken", "CHF"},
      {"US$", "USD"},        {"$", "USD"},       {"£", "GBP"},
      {"Pfund", "GBP"},      {" usd ", "USD"},   {"Eu", "EUR"},
      {"EURO2", "EUR"},      {"ÄÖÜ", "EUR"},     {"12€", "EUR"},
      {"   ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_currency(c.in), c.out) << (c.in ? *c.in : "<null>");
  }
  EXPECT_EQ(normalize_currency(Json(nullptr)), std::nullopt);
  EXPECT_EQ(normalize_currency(Json(12)), "EUR");
  EXPECT_EQ(normalize_currency(Json("gbp")), "GBP");
}

}  // namespace
}  // namespace ordvena::analysis
