/*
 * Checks the parsers that turn a typed answer into an amount, a yes or no, or a document type. The
 * amount parser reports bad input by an AnswerError whose text is compared in full; the other two
 * return an empty optional and leave the message to their caller.
 */
#include <gtest/gtest.h>

#include "review/answers.hpp"

namespace ordvena::review {
namespace {

TEST(ParseUserAmount, GermanAndEnglishForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // With both separators present the later one marks the decimals. A dot alone before three digits
  // groups thousands, so "1.234" is 1234.00. Ten digits before the decimals are the most accepted,
  // leading zeros not counted.
  const Case cases[] = {
      {"1.234,56", "1234.56"}, {"12,50 €", "12.50"},     {"EUR 7", "7.00"},          {"1,234.56", "1234.56"},
      {"-3,10", "-3.10"},      {"1.234", "1234.00"},     {"7 euro", "7.00"},         {"€12", "12.00"},
      {"1\u00A0234,5", "1234.50"}, {"+0,05", "0.05"},    {",5", "0.50"},             {"12,", "12.00"},
      {"9.999.999.999,99", "9999999999.99"}, {"0000000000012,00", "12.00"}, {"1.234.567", "1234567.00"},
  };
  for (const auto& c : cases) {
    // Catching per case reports an unexpected rejection and lets the remaining cases run.
    try {
      EXPECT_EQ(parse_user_amount(c.text).to_string(), c.expected) << c.text;
    } catch (const AnswerError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

TEST(ParseUserAmount, RejectsWithTheFittingMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Unreadable text gets the message with an example; a readable number with too many digits gets
  // the short one.
  const Case cases[] = {
      {"zwölf", "„zwölf“ ist kein gültiger Betrag (Beispiel: 1.234,56)."},
      {"EUR", "„EUR“ ist kein gültiger Betrag (Beispiel: 1.234,56)."},
      {"1,2,x", "„1,2,x“ ist kein gültiger Betrag (Beispiel: 1.234,56)."},
      {"--5", "„--5“ ist kein gültiger Betrag (Beispiel: 1.234,56)."},
      {"12345678901,00", "„12345678901,00“ ist kein gültiger Betrag."},
      {"-12345678901", "„-12345678901“ ist kein gültiger Betrag."},
      {"99999999999999999999999999999999", "„99999999999999999999999999999999“ ist kein gültiger Betrag."},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_user_amount(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const AnswerError& e) {
      // Compares the characters; EXPECT_EQ would compare the two pointers.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Case and surrounding blanks do not matter, but the word must match as a whole: "ja!" is neither
// yes nor no.
TEST(ParseYesNo, Words) {
  for (const char* yes : {"1", "j", "y", "Ja", " JA ", "yes", "true", "Wahr"}) EXPECT_EQ(parse_yes_no(yes), true) << yes;
  for (const char* no : {"0", "n", "no", "Nein", "false", "FALSCH"}) EXPECT_EQ(parse_yes_no(no), false) << no;
  for (const char* other : {"", "vielleicht", "jein", "ja!"}) EXPECT_EQ(parse_yes_no(other), std::nullopt) << other;
}

TEST(ParseDocumentType, ValuesAndLabelsInAnyCase) {
  EXPECT_EQ(parse_document_type("arztrechnung"), db::DocumentType::ARZTRECHNUNG);
  // The label has no underscore while the stored value does, and both lead to the same type.
  EXPECT_EQ(parse_document_type("Handwerkerrechnung"), db::DocumentType::HANDWERKER_RECHNUNG);
  EXPECT_EQ(parse_document_type("handwerker_rechnung"), db::DocumentType::HANDWERKER_RECHNUNG);
  EXPECT_EQ(parse_document_type("Amtliches Schreiben"), db::DocumentType::AMTLICHES_SCHREIBEN);
  EXPECT_EQ(parse_document_type("Brief"), std::nullopt);
}

}  // namespace
}  // namespace ordvena::review
