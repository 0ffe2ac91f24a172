/*
 * Checks how the text of one page becomes comparable features: a page counter, hashed reference
 * numbers and sender identifiers, address and salutation flags, dates, header hashes and a margin
 * code. Text is first cut into cleaned lines, and the parsers are then tested one by one on such
 * line lists. Several of them look only at a top or bottom share of the page, so many inputs are
 * padded to put a line close to a region's edge. The closing tests run a whole letter through the
 * extraction and pin down the JSON form in which the results are stored and read back.
 */
#include "split/features.hpp"

#include <gtest/gtest.h>

namespace ordvena::split {
namespace {

using Lines = std::vector<std::string>;

// n filler lines (each with enough letters to count as a line).
Lines filler(size_t n) {
  // The padding holds no digit, no "seite" and no salutation, so it moves other lines to a chosen
  // index without matching a pattern itself.
  Lines out;
  for (size_t i = 0; i < n; ++i) out.push_back("Fliesstext Zeile");
  return out;
}

TEST(ShortHash, TwelveLowerHexOfSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(short_hash("abc"), "ba7816bf8f01");
  // Empty input is hashed like any other text, so the function has no special result for it.
  EXPECT_EQ(short_hash(""), "e3b0c44298fc");
  EXPECT_EQ(short_hash("Straße").size(), HASH_LEN);
}

TEST(TextLines, CleansAndFilters) {
  // Carriage return, form feed, vertical tab and U+2028 end a line just as a newline does. A line
  // survives only with at least two letters or digits: "A", "- x -" and "!!" are dropped, "12"
  // stays.
  EXPECT_EQ(text_lines("  Sehr   geehrte\tDamen  \r\nA\n\n12\r- x -\fzweite\u2028dritte Zeile\x0b!!"),
            (Lines{"Sehr geehrte Damen", "12", "zweite", "dritte Zeile"}));
  // Characters are counted, not bytes: "ß" takes two bytes in UTF-8 but is one letter and is
  // dropped, while "äö" has two letters and stays.
  EXPECT_EQ(text_lines("äö\n€ 1\nß"), (Lines{"äö"}));
  EXPECT_TRUE(text_lines(std::nullopt).empty());
  EXPECT_TRUE(text_lines("").empty());
}

TEST(TextLines, TopAndBottomShares) {
  // Ten lines make the shares fall between whole numbers. The top share rounds its line count up
  // and the bottom share rounds its start index down, so both regions take in the line on the
  // border.
  const Lines ten = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b0"};
  EXPECT_EQ(top_share(ten, 0.35).size(), 4u);               // ceil(3.5)
  EXPECT_EQ(top_share(ten, 0.25).size(), 3u);               // ceil(2.5)
  EXPECT_EQ(bottom_share(ten, 0.15), (Lines{"a9", "b0"}));  // from floor(8.5)
  // A single line belongs to both regions, as ceil(0.25) = 1 line from the top and floor(0.85) =
  // index 0 from the bottom. Only an empty page has empty regions.
  const Lines one = {"x1"};
  EXPECT_EQ(top_share(one, 0.25), one);
  EXPECT_EQ(bottom_share(one, 0.15), one);
  EXPECT_TRUE(top_share({}, 0.35).empty());
  EXPECT_TRUE(bottom_share({}, 0.15).empty());
}

TEST(ParseCounter, Table) {
  struct Case {
    Lines lines;
    std::optional<PageCounter> out;
  };
  // Puts the given text at index 9 of 10 lines, inside the bottom region that starts at floor(8.5)
  // = 8. Bare pairs such as "2 / 3" count only there.
  auto with_last = [](std::string last) {
    Lines l = filler(9);
    l.push_back(std::move(last));
    return l;
  };
  // The rows cover two ways to find a counter: a number after the word "Seite", and a bare pair
  // near the page bottom. Both need a page of at least 1 that does not exceed the total. A bare
  // pair must also stand apart from other numbers, so "1/2/3" and "3.1/2" fail, and "12/2023"
  // fails although 12 is below 2023.
  const Case cases[] = {
      {{"Seite 2 von 3"}, PageCounter{2, 3}},
      {{"Seite 2/3"}, PageCounter{2, 3}},
      {{"seite 2"}, PageCounter{2, std::nullopt}},
      {{"SEITE 4 VON 12 der Rechnung"}, PageCounter{4, 12}},
      {{"Webseite 2 von 3"}, std::nullopt},  // "Seite" must start at a word boundary
      {{"Seite 0 von 3"}, std::nullopt},
      {{"Seite 4 von 3"}, std::nullopt},
      {{"Seite 3", "Seite 1 von 3"}, PageCounter{1, 3}},  // first candidate with a total wins
      {{"Seite 3", "Seite 5"}, PageCounter{3, std::nullopt}},
      {with_last("12/2023"), std::nullopt},
      {with_last("2 / 3"), PageCounter{2, 3}},
      {with_last("3 / 2"), std::nullopt},
      {with_last("1/2/3"), std::nullopt},
      {with_last("3.1/2"), std::nullopt},
      {with_last("Blatt 2/3 seite"), std::nullopt},  // a line containing "seite" is never searched bare
      {with_last("Seite 2 von 5 und 1/2"), PageCounter{2, 5}},
      {[] {
         // The last line contains "Seite" but no number, so it gives no candidate and must not
         // stop the search from reaching the bare pair above it.
         Lines l = filler(8);
         l.push_back("2 / 3");  // index 8 of 10 lines: inside the bottom 15 % (from floor(8.5) = 8)
         l.push_back("Ende der Seite");
         return l;
       }(),
       PageCounter{2, 3}},
      {[] {
         Lines l = filler(7);
         l.push_back("2 / 3");  // index 7 of 10: above the bottom region
         l.push_back("Fusszeile");
         l.push_back("Fusszeile");
         return l;
       }(),
       std::nullopt},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parse_counter(cases[i].lines), cases[i].out) << "case " << i;
  }
}

TEST(ParseRefs, ReferenceLabelsAndValues) {
  // An empty value list means that the line must give no reference at all.
  struct Case {
    std::string line;
    std::vector<std::string> values;  // normalised values expected, hashed for the comparison
  };
  // Values are normalised by dropping separators and raising letters to upper case, so
  // "RE-2024/001" becomes RE2024001. A value may run over several tokens but ends at an ordinary
  // word, which is why "Bitte" is left out while the single "O" in "12 O 345/23" is kept. Short
  // values such as "12" are refused, and "Ihre Nummer" is no accepted label.
  const Case cases[] = {
      {"Kundennummer: 12 345 678 Bitte angeben", {"12345678"}},
      {"Kunden-Nr. AB", {}},
      {"Kunden-Nr. 12", {}},
      {"Rechnungs-Nr.: RE-2024/001", {"RE2024001"}},
      {"Rechnungsnummer # 2024-77", {"202477"}},
      {"Versicherungsschein-Nr. 123.456.789", {"123456789"}},
      {"Versicherungsscheinnummer 9988", {"9988"}},
      {"Policen Nr: ab 1234", {}},  // "ab" is an ordinary word: value stops before it
      {"Mitgliedsnummer (4711-08)", {"471108"}},
      {"Vertragsnr. 1 2 3 4 5 6 7", {"12345"}},  // at most 5 tokens
      {"Aktenzeichen: 12 O 345/23", {"12O34523"}},
      {"Steuernummer 123/456/78901", {"12345678901"}},
      {"(Kundennr. x9y8z7)", {"X9Y8Z7"}},
      {"Kundennummer: 123 Vertragsnummer: 987654", {"987654"}},
      {"Kundennummer 12€34", {}},
      {"Ihre Nummer 123456", {}},
  };
  for (const auto& c : cases) {
    // The rows hold clear values for readability, but the parser returns hashes, so they are
    // hashed here. The sort has an effect only once a row lists more than one value.
    std::vector<std::string> expected;
    for (const auto& v : c.values) expected.push_back(short_hash(v));
    std::sort(expected.begin(), expected.end());
    auto refs = parse_refs({c.line});
    EXPECT_EQ(refs.refs, expected) << c.line;
    EXPECT_TRUE(refs.ibans.empty()) << c.line;
  }
}

TEST(ParseRefs, SenderIdentifiers) {
  // The kind is hashed together with the value, as IBAN or UST in front of it. Both kinds share
  // one result list, and changing a prefix would make stored hashes stop matching new ones.
  const std::string iban = short_hash("IBAN" + std::string("DE89370400440532013000"));
  const std::string vat = short_hash("USTDE123456789");
  struct Case {
    std::string line;
    std::vector<std::string> ibans;
  };
  // Spacing and letter case must not change the hash, so differently written rows expect the same
  // value. The bank code after the second IBAN must not be drawn into it.
  const Case cases[] = {
      {"IBAN: DE89 3704 0044 0532 0130 00", {iban}},
      {"iban de89370400440532013000 BIC COBADEFFXXX", {iban}},
      {"IBAN: DE88 3704 0044 0532 0130 00", {}},  // wrong check digits
      {"USt-IdNr.: DE123456789", {vat}},
      {"Ust-ID: de 123 456 789", {vat}},
      {"USt.-Ident.-Nr. DE123456789", {vat}},
      {"UStId DE12345", {}},  // too short
  };
  for (const auto& c : cases) {
    auto refs = parse_refs({c.line});
    EXPECT_EQ(refs.ibans, c.ibans) << c.line;
    EXPECT_TRUE(refs.refs.empty()) << c.line;
  }
  // Sorted and distinct across lines.
  auto both = parse_refs({"USt-IdNr.: DE123456789", "IBAN DE89 3704 0044 0532 0130 00", "USt-IdNr.: DE123456789"});
  // The input order is tax number, IBAN, tax number again. Three lines must give two hashes,
  // ordered by hash value and not by position, so the expectation is sorted too.
  std::vector<std::string> expected{iban, vat};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both.ibans, expected);
}

// The check expects the compact form: a hyphen makes a correct number invalid, so separators have
// to be removed before the call. Changing the check digits from 89 to 88 fails the checksum, and
// 14 characters are one too few.
TEST(IbanValid, Iso13616Check) {
  EXPECT_TRUE(iban_valid("DE89370400440532013000"));
  EXPECT_TRUE(iban_valid("GB82WEST12345698765432"));
  EXPECT_TRUE(iban_valid("NO9386011117947"));  // 15 characters, the shortest
  EXPECT_FALSE(iban_valid("DE88370400440532013000"));
  EXPECT_FALSE(iban_valid("NO938601111794"));
  EXPECT_FALSE(iban_valid("DE89-370400440532013000"));
}

TEST(DetectAddressBlock, AddressAndSalutation) {
  struct Case {
    Lines lines;
    bool addr;
    bool salut;
  };
  // An address line must start with the five-digit code, with or without "D-", followed by a town
  // with a capital and then small letters. A salutation must end at a word boundary, so "Hallodri"
  // does not count as "hallo".
  const Case cases[] = {
      {{"12345 Musterstadt"}, true, false},
      {{"D-12345 Musterstadt"}, true, false},
      {{"D - 12345 Musterstadt"}, true, false},
      {{"80331 Über"}, true, false},
      {{"12345 musterstadt"}, false, false},
      {{"12345 MUSTERSTADT"}, false, false},
      {{"PLZ 12345 Musterstadt"}, false, false},
      {{"Sehr geehrte Damen und Herren"}, false, true},
      {{"sehr geehrter Herr Muster,"}, false, true},
      {{"Sehr   geehrtes Mitglied"}, false, true},
      {{"Guten Tag Frau Muster"}, false, true},
      {{"hallo zusammen"}, false, true},
      {{"Hallodri"}, false, false},
      {{"Sehr geehrtem"}, false, false},
  };
  for (const auto& c : cases) {
    auto r = detect_address_block(c.lines);
    EXPECT_EQ(r.addr, c.addr) << c.lines.front();
    EXPECT_EQ(r.salut, c.salut) << c.lines.front();
  }
  // Regions: the address within the top 35 %, the salutation within the top 65 % of the lines.
  Lines late = filler(3);
  late.push_back("12345 Musterstadt");  // index 3 of 10: ceil(3.5) = 4 lines -> inside
  late.push_back("Filler");
  late.push_back("Sehr geehrte Frau");  // index 5: ceil(6.5) = 7 lines -> inside
  for (auto& l : filler(4)) late.push_back(l);
  EXPECT_TRUE(detect_address_block(late).addr);
  EXPECT_TRUE(detect_address_block(late).salut);
  // The counterpart just outside both regions, again with 10 lines: the address at index 4 misses
  // the top 4 lines (0 to 3), and the salutation at index 7 misses the top 7 (0 to 6).
  Lines later = filler(4);
  later.push_back("12345 Musterstadt");
  later.push_back("Filler");
  later.push_back("Filler");
  later.push_back("Sehr geehrte Frau");
  for (auto& l : filler(2)) later.push_back(l);
  EXPECT_FALSE(detect_address_block(later).addr);
  EXPECT_FALSE(detect_address_block(later).salut);
}

TEST(CollectDates, TopRegionDistinctAtMostThree) {
  // Dates keep the order of the text, not of the calendar. Two-digit years split between 69 and
  // 70: 70 becomes 1970, while 69 becomes 2069 further down.
  EXPECT_EQ(collect_dates({"Datum: 02.06.2025, Leistung vom 1.2.25 bis 1.2.70"}),
            (std::vector<std::string>{"2025-06-02", "2025-02-01", "1970-02-01"}));
  // The impossible 31 February is skipped, and "2.6.2025" repeats "02.06.2025". Neither uses up
  // one of the three places, so 4 June still fits and 5 June is cut off.
  EXPECT_EQ(collect_dates({"31.02.2025 und 02.06.2025 und 2.6.2025 und 3.6.2025 und 4.6.2025 und 5.6.2025"}),
            (std::vector<std::string>{"2025-06-02", "2025-06-03", "2025-06-04"}));
  // A date touching a further digit on either side is refused as a whole, not trimmed to a valid
  // part.
  EXPECT_EQ(collect_dates({"102.06.2025 02.06.20255 1.1.69"}), (std::vector<std::string>{"2069-01-01"}));
  Lines late = filler(4);
  late.push_back("02.06.2025");  // index 4 of 5 lines: top 35 % is ceil(1.75) = 2 lines
  EXPECT_TRUE(collect_dates(late).empty());
}

TEST(HeaderLines, NormalisationAndRegion) {
  // Digits become "#" one for one, so letters with different invoice numbers share a header while
  // the length of the number still counts.
  EXPECT_EQ(normalize_header_line("Rechnung 1234"), normalize_header_line("Rechnung 5678"));
  EXPECT_EQ(normalize_header_line("Rechnung 1234"), "rechnung ####");
  EXPECT_EQ(normalize_header_line("Musterfirma GmbH · Hauptstr. 5, 12345 Köln"),
            "musterfirma gmbh hauptstr # ##### köln");
  // Four letters are enough for a header line, whereas the three of "Tel" below are not. Umlauts
  // and ß are kept in lower case, but other accented letters are dropped, as in "caf ren".
  EXPECT_EQ(normalize_header_line("ÄÖÜẞ"), "äöüß");
  EXPECT_EQ(normalize_header_line("Tel. 0221 / 12345"), std::nullopt);  // 3 letters
  EXPECT_EQ(normalize_header_line("Café René"), "caf ren");

  Lines lines = {"Musterfirma GmbH", "Rechnung 1234", "Musterfirma GmbH", "Tel 12"};
  for (auto& l : filler(4)) lines.push_back(l);  // 8 lines: region = top 25 % = 2 lines
  EXPECT_EQ(header_hashes(lines),
            (std::vector<std::string>{short_hash("musterfirma gmbh"), short_hash("rechnung ####")}));
  // Digits turn into "#", so the letter keeps the 25 lines of the region different (a to y for i =
  // 0 to 24). The result of 12 therefore comes from the cap and not from equal lines.
  Lines many;
  for (int i = 0; i < 100; ++i)
    many.push_back("Kopfzeile Nummer " + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
  EXPECT_EQ(header_hashes(many).size(), 12u);  // 25 lines in the region, capped at 12
}

TEST(ParseMarginCode, Table) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<MarginCode> out;
  };
  // A code is two numbers between slashes, the first at least 1 and not above the second. Spaces
  // and dots inside a field are ignored, so "1.0" reads as 10. A refused pair does not end the
  // search: "/0/3/" is passed over and "/2/3/" is taken.
  const Case cases[] = {
      {"0815/1/3/", MarginCode{1, 3}},  {"DV 123456/ 2 /  4/ 77", MarginCode{2, 4}},
      {"/1.0/2/", std::nullopt},  // digits 10 of 2
      {"/ 1 . /2 /", MarginCode{1, 2}}, {"/4/3/", std::nullopt},
      {"/1234/1/2/", MarginCode{1, 2}},  // codes may share their slashes
      {"/../2/", std::nullopt},         {"/0/3/ und /2/3/", MarginCode{2, 3}},
      {"keine Codes", std::nullopt},    {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parse_margin_code(cases[i].in), cases[i].out) << "case " << i;
  }
}

TEST(ExtractFeatures, WholeLetterAndStoredForm) {
  const std::string text =
      "Stadtwerke Musterstadt GmbH\n"
      "Frau Erika Mustermann\n"
      "Hauptstraße 5\n"
      "12345 Musterstadt\n"
      "Datum: 02.06.2025\n"
      "Kundennummer: 12 345 678\n"
      "Sehr geehrte Frau Mustermann,\n"
      "anbei Ihre Jahresabrechnung.\n"
      "Mit freundlichen Grüßen\n"
      "IBAN DE89 3704 0044 0532 0130 00\n"
      "USt-IdNr. DE123456789\n"
      "Seite 1 von 2\n";
  // With 12 lines, the header region is the top 3, the address region ceil(4.2) = 5 and the
  // salutation region ceil(7.8) = 8. The margin code comes in as a separate argument, not from the
  // page text.
  auto f = extract_features(text, "0815/1/2/");
  EXPECT_EQ(f.counter, (PageCounter{1, 2}));
  EXPECT_EQ(f.refs, std::vector<std::string>{short_hash("12345678")});
  EXPECT_EQ(f.ibans.size(), 2u);
  EXPECT_TRUE(f.addr);
  EXPECT_TRUE(f.salut);
  EXPECT_EQ(f.dates, std::vector<std::string>{"2025-06-02"});
  EXPECT_EQ(f.header, (std::vector<std::string>{short_hash("stadtwerke musterstadt gmbh"),
                                                short_hash("frau erika mustermann"), short_hash("hauptstraße #")}));
  EXPECT_EQ(f.margin, (MarginCode{1, 2}));

  Json j = f;
  EXPECT_EQ(j["counter"], Json::parse("[1,2]"));
  EXPECT_EQ(j["refs"][0], short_hash("12345678"));
  // The keys must come out in the order in which they were written, so the JSON type has to keep
  // insertion order and not sort by name.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"counter", "refs", "ibans", "addr", "salut", "dates", "header", "margin"}));
  EXPECT_EQ(j.get<PageFeatures>(), f);
  // "345" occurs in the customer number, the postcode and the tax number, so one search covers all
  // three.
  EXPECT_EQ(j.dump().find("345"), std::string::npos);  // no clear value in the record
  EXPECT_EQ(j.dump().find("DE89"), std::string::npos);

  // Missing input still gives a complete record: single values are null and lists are empty, but
  // no key is left out.
  auto empty = extract_features(std::nullopt, std::nullopt);
  EXPECT_EQ(Json(empty).dump(),
            R"({"counter":null,"refs":[],"ibans":[],"addr":false,"salut":false,"dates":[],"header":[],"margin":null})");
}

TEST(PageRecordJson, StoredFormAndTolerantReading) {
  PageRecord p;
  p.n = 3;
  p.w = 595.28;
  p.h = 841.89;
  p.rot = 90;
  p.ink = 0.01234;
  p.top_ink = 0.002;
  p.blank = false;
  p.source = "ocr";
  p.conf = 0.912;
  p.sig = PageFeatures{};
  p.sig->counter = PageCounter{3, std::nullopt};
  Json j = p;
  EXPECT_EQ(j.dump(),
            R"({"n":3,"w":595.28,"h":841.89,"rot":90,"ink":0.01234,"top_ink":0.002,"blank":false,"source":"ocr",)"
            R"("conf":0.912,"sig":{"counter":[3,null],"refs":[],"ibans":[],"addr":false,"salut":false,"dates":[],)"
            R"("header":[],"margin":null}})");
  auto back = j.get<PageRecord>();
  EXPECT_EQ(Json(back), j);
  // A skipped page lacks "rot", "ink", "top_ink" and "conf", and reading must accept that. A null
  // "sig" becomes an empty optional, not a default set of features.
  auto skipped =
      Json::parse(R"({"n":7,"w":612,"h":792,"blank":false,"source":"skipped","sig":null})").get<PageRecord>();
  EXPECT_EQ(skipped.n, 7);
  EXPECT_DOUBLE_EQ(skipped.w, 612.0);
  EXPECT_FALSE(skipped.sig.has_value());
}

}  // namespace
}  // namespace ordvena::split
