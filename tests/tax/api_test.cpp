/*
 * Tests the tax package over HTTP: the list of years, the summary, the validation and the ZIP
 * export. Documents are seeded straight into the database along with small archive files, and then
 * the routes of a test server are called. Its clock is frozen in June 2026, which settles the
 * accepted years and the date printed in the PDF. Exports are unpacked with libzip and the PDF is
 * read back with poppler, so the checks work on what a user would open. A derived fixture adds six
 * documents, with awkward titles, a name clash and a missing file, for the full package.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "startup/application.hpp"
#include "db/database.hpp"
#include "support/app/test_server.hpp"
#include "support/frozen_clock.hpp"
#include "tax/routes.hpp"

namespace ordvena::tax {
namespace {

namespace fs = std::filesystem;

// 2026-06-15 10:00 UTC.
const Clock::WallTime kNow{std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours{10}};

// The defaults describe a live, reviewed invoice that counts for 2025, so a test names just what
// differs. Designated initialisers must follow the order of these fields.
struct Doc {
  std::string id;
  std::string title = "Beleg";
  std::optional<std::string> category{};
  std::optional<double> amount{};
  std::string currency = "EUR";
  std::optional<std::string> date{};
  std::optional<std::string> issuer{};
  // When false, the row still points to its archive path but no file is written there.
  bool with_file = true;
  std::string file_type = "pdf";
  std::optional<int> tax_year = 2025;
  bool tax_relevant = true;
  std::string status = "ACTIVE";
  std::string review_status = "OK";
  std::string document_type = "RECHNUNG";
  std::optional<std::string> scope{};
  std::string created_at = "2025-01-01 10:00:00.000000";
};

// Entries of a ZIP file with their contents.
std::map<std::string, std::string> unzip(const std::string& bytes, const fs::path& where) {
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before zip_open reads it.
  std::ofstream(where, std::ios::binary) << bytes;
  int err = 0;
  zip_t* za = zip_open(where.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << "kein ZIP";
  // The map sorts by entry name, which lets a test compare the names with a sorted list.
  std::map<std::string, std::string> out;
  // EXPECT_NE records the failure but does not stop, so the null archive has to be caught here.
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // Folder entries end in a slash and are exempt; other entries must be compressed.
    EXPECT_TRUE(std::string(st.name).back() == '/' || st.comp_method == ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // Folder entries have no bytes to read and end up in the map with an empty string.
    if (st.size > 0) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

std::string pdf_text(const std::string& bytes) {
  // poppler reads from the caller's buffer without copying it, so bytes must outlive the document.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  // A readable marker instead of an error: the text searches of the caller then fail and show it.
  if (!doc) return "<kein PDF>";
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    auto raw = page->text().to_utf8();
    text += std::string(raw.begin(), raw.end()) + " ";
  }
  // Line breaks of wrapped paragraphs read as blanks.
  std::string flat;
  for (char c : text) {
    const bool space = c == '\n' || c == '\r' || c == ' ' || c == '\t';
    // Runs of white space shrink to one blank: in "keine \nWährung" the blank is kept and the line
    // break after it is skipped. White space at the very start is dropped.
    if (space && (flat.empty() || flat.back() == ' ')) continue;
    flat += space ? ' ' : c;
  }
  return flat;
}

// The UTF-8 byte order mark, expected at the start of the exported CSV and text files.
const std::string BOM = "\xEF\xBB\xBF";

class TaxApi : public ::testing::Test {
protected:
  TaxApi() {
    // The archive lies inside the server's own folder, so tests do not share files.
    files = server.dir() / "archiv";
    fs::create_directories(files);
  }
  // Clears away the ZIP files that the export requests of this test may have left behind.
  ~TaxApi() override { remove_sent_export_files(); }

  void seed(const Doc& d) {
    // The name is built from id and type, so a test can find, remove or replace the file later,
    // for example "spende.pdf".
    const fs::path path = files / (d.id + "." + d.file_type);
    if (d.with_file) std::ofstream(path, std::ios::binary) << "Inhalt von " << d.id;
    server.app().db().run([&](db::Session& s) {
      if (d.scope) {
        // Several documents may share a scope; OR IGNORE lets the second one pass when the scope
        // row already exists.
        SQLite::Statement sc(s.db(), "INSERT OR IGNORE INTO filing_scopes (id, name, slug) VALUES (?, ?, ?)");
        sc.bind(1, *d.scope);
        sc.bind(2, "Test " + *d.scope);
        sc.bind(3, "test-" + *d.scope);
        sc.exec();
      }
      SQLite::Statement q(s.db(),
                          "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                          "file_size_bytes, file_hash, title, tax_category, amount, currency, document_date, issuer, "
                          "tax_year, tax_relevant, status, review_status, document_type, filing_scope_id, created_at) "
                          "VALUES (?, 'x', 'x', ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      // The running index must follow the order of the placeholders, not of the columns: both 'x'
      // names and the size 1 are literals and take no index. A missing value still uses one, as
      // bind() without a value stores NULL.
      int i = 1;
      q.bind(i++, d.id);
      q.bind(i++, path.string());
      q.bind(i++, d.file_type);
      // Derived from the id, so that different documents get different hashes.
      q.bind(i++, "hash-" + d.id);
      q.bind(i++, d.title);
      if (d.category) q.bind(i++, *d.category); else q.bind(i++);
      if (d.amount) q.bind(i++, *d.amount); else q.bind(i++);
      q.bind(i++, d.currency);
      if (d.date) q.bind(i++, *d.date); else q.bind(i++);
      if (d.issuer) q.bind(i++, *d.issuer); else q.bind(i++);
      if (d.tax_year) q.bind(i++, *d.tax_year); else q.bind(i++);
      q.bind(i++, d.tax_relevant ? 1 : 0);
      q.bind(i++, d.status);
      q.bind(i++, d.review_status);
      q.bind(i++, d.document_type);
      if (d.scope) q.bind(i++, *d.scope); else q.bind(i++);
      q.bind(i++, d.created_at);
      q.exec();
      // Without the commit the server's own sessions would not see the rows.
      s.commit();
    });
  }

  ::ordvena::test::TestResponse export_zip(const Json& body) { return server.post_json("/api/tax/export", body); }

  ::ordvena::test::TestServer server{{}, std::make_shared<::ordvena::test::FrozenClock>(kNow)};
  // The folder that the file_path of the seeded rows points into.
  fs::path files;
};

TEST_F(TaxApi, YearsOutsideTheRangeAreRefused) {
  // With the clock in 2026 the accepted years run from 2000 to 2027, so these are the nearest ones
  // outside. All three routes must refuse them alike.
  for (int year : {1999, 2028}) {
    const std::string y = std::to_string(year);
    for (const auto& r : {server.get("/api/tax/summary/" + y), server.get("/api/tax/validate/" + y),
                          export_zip(Json{{"year", year}})}) {
      EXPECT_EQ(r.status, 400) << y;
      EXPECT_EQ(r.body, R"({"detail":"Ungültiges Jahr"})");
    }
  }
  for (int year : {2000, 2027}) {
    auto r = server.get("/api/tax/validate/" + std::to_string(year));
    ASSERT_EQ(r.status, 200);
    // A year without documents is a valid question, but there is nothing to export, hence ready is
    // false.
    EXPECT_EQ(r.json(), (Json{{"year", year}, {"total_documents", 0}, {"warnings", Json::array()}, {"ready", false}}));
  }
  // Text that is no number fails while the path is parsed, with 422 and not the 400 of a year out
  // of range.
  EXPECT_EQ(server.get("/api/tax/summary/zwanzig").status, 422);
}

TEST_F(TaxApi, YearsListsTaxRelevantLiveDocumentsDescending) {
  // 2025 has two documents but is listed once. The deleted one, the one not relevant for tax and
  // the one without a year add nothing.
  seed({.id = "a", .tax_year = 2024});
  seed({.id = "b", .tax_year = 2025});
  seed({.id = "c", .tax_year = 2025});
  seed({.id = "d", .tax_year = 2023, .status = "DELETED"});
  seed({.id = "e", .tax_year = 2022, .tax_relevant = false});
  seed({.id = "f", .tax_year = std::nullopt});
  auto r = server.get("/api/tax/years");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"years":[2025,2024]})");
}

TEST_F(TaxApi, SummarySumsOnlyEuroAndWarns) {
  seed({.id = "spende", .title = "Spende", .category = "Sonderausgaben", .amount = 50.0, .date = "2025-02-01"});
  seed({.id = "hotel", .title = "Hotel New York", .category = "Sonderausgaben", .amount = 100.0, .currency = "USD",
        .date = "2025-03-01"});
  seed({.id = "vers", .title = "Versicherung", .category = "Vorsorgeaufwendungen", .date = "2025-01-10",
        .review_status = "NEEDS_REVIEW"});
  seed({.id = "ohne", .title = "Ohne Kategorie", .amount = 10.1, .date = "2025-05-01"});
  seed({.id = "weg", .title = "Gelöscht", .category = "Sonderausgaben", .amount = 999.0, .status = "DELETED"});
  seed({.id = "alt", .title = "Vorjahr", .category = "Sonderausgaben", .amount = 999.0, .tax_year = 2024});

  // Four of the six documents count; the deleted one and the one for 2024 drop out. The total is
  // 50.0 + 10.1 = 60.1: the hotel in USD counts as a document but not in the sums, and the
  // insurance has no amount and adds 0. The document without a category is grouped under "Keine".
  auto r = server.get("/api/tax/summary/2025");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json expected = Json::parse(R"({
    "year": 2025, "total_documents": 4, "total_amount": 60.1,
    "categories": [
      {"category": "Sonderausgaben", "label": "Sonderausgaben", "document_count": 2, "total_amount": 50.0},
      {"category": "Vorsorgeaufwendungen", "label": "Vorsorgeaufwendungen", "document_count": 1, "total_amount": 0.0},
      {"category": "Keine", "label": "Sonstige steuerrelevante Belege", "document_count": 1, "total_amount": 10.1}
    ],
    "non_eur_documents": [
      {"id": "hotel", "title": "Hotel New York", "document_date": "2025-03-01", "amount": 100.0, "currency": "USD"}
    ],
    "warnings": [
      "Dokument 'Hotel New York' lautet auf 100,00 USD und ist nicht in der EUR-Summe enthalten (keine Währungsumrechnung).",
      "Dokument 'Versicherung' hat keinen Betrag.",
      "Dokument 'Versicherung' hat offene Rückfragen."
    ]})");
  EXPECT_EQ(r.json(), expected);

  // Validation: the same warnings, then the missing file.
  fs::remove(files / "spende.pdf");
  // Removing the file changes the validation, which looks at the archive as well as at the rows.
  auto v = server.get("/api/tax/validate/2025");
  ASSERT_EQ(v.status, 200);
  Json warnings = expected["warnings"];
  warnings.push_back("Datei für Dokument 'Spende' fehlt im Archiv und kann nicht exportiert werden.");
  // Warnings do not block the export: ready stays true although a file is missing.
  EXPECT_EQ(v.json(), (Json{{"year", 2025}, {"total_documents", 4}, {"warnings", warnings}, {"ready", true}}));
}

TEST_F(TaxApi, FilingScopeNarrowsThePackage) {
  seed({.id = "p", .category = "Werbungskosten", .amount = 1.0, .scope = "privat"});
  seed({.id = "f", .category = "Werbungskosten", .amount = 2.0, .scope = "firma"});
  auto r = server.get("/api/tax/summary/2025?filing_scope_id=firma");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["total_documents"], 1);
  EXPECT_EQ(r.json()["total_amount"], 2.0);
  // An empty parameter means no filter, so both scopes are counted.
  EXPECT_EQ(server.get("/api/tax/summary/2025?filing_scope_id=").json()["total_documents"], 2);
  // An unknown scope gets the same answer as a year without documents.
  auto none = export_zip(Json{{"year", 2025}, {"filing_scope_id", "niemand"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"detail":"Keine steuerrelevanten Dokumente für dieses Jahr"})");
}

// A document file that turned into a link (or something other than a regular file) is never followed:
// it goes on the missing-files list like a vanished one.
TEST_F(TaxApi, LinkedDocumentFileIsListedAsMissingNotFollowed) {
  seed({.id = "echt", .title = "Echt", .category = "Sonderausgaben", .date = "2025-02-01"});
  seed({.id = "verlinkt", .title = "Verlinkt", .category = "Sonderausgaben", .date = "2025-03-01"});
  const fs::path secret = server.dir() / "geheim.txt";
  std::ofstream(secret) << "GEHEIM";
  fs::remove(files / "verlinkt.pdf");
  // The link replaces a seeded file and its target exists, so simply opening the path would
  // succeed and put the foreign text into the ZIP.
  fs::create_symlink(secret, files / "verlinkt.pdf");
  // A folder stands where the document's file should be; with_file is false below because seed()
  // could not write a file over it.
  fs::create_directory(files / "ordner.pdf");
  seed({.id = "ordner", .title = "Ordner", .category = "Sonderausgaben", .date = "2025-04-01", .with_file = false});

  auto r = export_zip(Json{{"year", 2025}, {"include_overview_pdf", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto zip = unzip(r.body, server.dir() / "paket.zip");
  const std::string folder = "Steuerpaket_2025/01_Sonderausgaben/";
  EXPECT_EQ(zip.at(folder + "2025-02-01_Echt.pdf"), "Inhalt von echt");
  // Searches all entries, so the text would be noticed under any name.
  for (const auto& [name, data] : zip) EXPECT_EQ(data.find("GEHEIM"), std::string::npos) << name;
  EXPECT_EQ(zip.at("Steuerpaket_2025/FEHLENDE_DATEIEN.txt"),
            BOM + "Folgende Belege konnten nicht exportiert werden, weil die Datei im Archiv fehlt:\r\n\r\n" + folder +
                "2025-03-01_Verlinkt.pdf — Verlinkt\r\n" + folder + "2025-04-01_Ordner.pdf — Ordner\r\n");
}

class TaxExport : public TaxApi {
protected:
  TaxExport() {
    // Umlauts in title and issuer show how file names are transliterated while the CSV keeps the
    // original spelling.
    seed({.id = "s1", .title = "Müll-Gebühr", .category = "Sonderausgaben", .amount = 123.45, .date = "2025-03-15",
          .issuer = "Stadt Köln"});
    // A title that begins like a spreadsheet formula, and a negative amount that lowers the sum.
    seed({.id = "s2", .title = "=SUMME(A1)", .category = "Sonderausgaben", .amount = -20.0, .date = "2025-04-01",
          .file_type = "jpg", .document_type = "QUITTUNG"});
    // This document and the next would get the same file name. They differ in id and creation
    // time; the earlier one keeps the plain name and the later one gets the first eight characters
    // of its id appended.
    seed({.id = "aaaaaaaa-1111", .title = "Parkticket", .category = "Vorsorgeaufwendungen", .amount = 5.0,
          .date = "2025-05-05", .issuer = "Parkhaus", .created_at = "2025-05-05 08:00:00.000000"});
    seed({.id = "bbbbbbbb-2222", .title = "Parkticket", .category = "Vorsorgeaufwendungen", .amount = 5.0,
          .date = "2025-05-05", .issuer = "Parkhaus", .created_at = "2025-05-05 09:00:00.000000"});
    // Not in EUR, without a file, and of a type that has no label, so the type is printed as it
    // stands.
    seed({.id = "hotel", .title = "Hotel New York", .category = "Vorsorgeaufwendungen", .amount = 100.0,
          .currency = "USD", .date = "2025-06-01", .with_file = false, .document_type = "FANTASIE"});
    // Neither date nor amount, so the file name consists of the title alone; the semicolon and the
    // quotes call for CSV quoting.
    seed({.id = "beitrag", .title = "Beitrag; \"Kranken\"kasse", .category = "Vorsorgeaufwendungen",
          .document_type = "SONSTIGES"});
  }
  static constexpr const char* S = "Steuerpaket_2025/01_Sonderausgaben/";
  static constexpr const char* V = "Steuerpaket_2025/02_Vorsorgeaufwendungen/";
};

TEST_F(TaxExport, FullPackage) {
  auto r = export_zip(Json{{"year", 2025}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_NE(r.header("content-disposition").find("filename=\"Steuerpaket_2025.zip\""), std::string::npos);
  const auto zip = unzip(r.body, server.dir() / "paket.zip");

  std::vector<std::string> names;
  for (const auto& [name, data] : zip) names.push_back(name);
  const std::string s(S), v(V);
  // File names join date, title, issuer and amount with underscores and leave out missing parts:
  // "=SUMME(A1)" with -20.0 and no issuer becomes "2025-04-01_SUMME_A1_-20,00EUR.jpg". The folders
  // are entries too, and the hotel is absent because its file is missing.
  std::vector<std::string> expected = {
      s,
      s + "2025-03-15_Muell-Gebuehr_Stadt_Koeln_123,45EUR.pdf",
      s + "2025-04-01_SUMME_A1_-20,00EUR.jpg",
      s + "uebersicht.csv",
      v,
      v + "2025-05-05_Parkticket_Parkhaus_5,00EUR.pdf",
      v + "2025-05-05_Parkticket_Parkhaus_5,00EUR_bbbbbbbb.pdf",
      v + "Beitrag_Kranken_kasse.pdf",
      v + "uebersicht.csv",
      "Steuerpaket_2025/FEHLENDE_DATEIEN.txt",
      "Steuerpaket_2025/Gesamtuebersicht.csv",
      "Steuerpaket_2025/Uebersicht.pdf",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(zip.at(s + "2025-03-15_Muell-Gebuehr_Stadt_Koeln_123,45EUR.pdf"), "Inhalt von s1");
  EXPECT_EQ(zip.at(v + "2025-05-05_Parkticket_Parkhaus_5,00EUR_bbbbbbbb.pdf"), "Inhalt von bbbbbbbb-2222");

  // The apostrophe before "=SUMME(A1)" makes a spreadsheet take it as text; the negative amount
  // must stay a plain number without one.
  EXPECT_EQ(zip.at(s + "uebersicht.csv"),
            BOM + "Datum;Titel;Aussteller;Betrag;Währung;Dokumenttyp;Dateiname;Hinweis\r\n"
                  "15.03.2025;Müll-Gebühr;Stadt Köln;123,45;EUR;Rechnung;"
                  "2025-03-15_Muell-Gebuehr_Stadt_Koeln_123,45EUR.pdf;\r\n"
                  "01.04.2025;'=SUMME(A1);;-20,00;EUR;Quittung;2025-04-01_SUMME_A1_-20,00EUR.jpg;\r\n");
  // The row without a date comes first, with its inner quotes doubled. The hotel is listed under
  // the name its file would have had, with a note in the last column.
  EXPECT_EQ(zip.at(v + "uebersicht.csv"),
            BOM + "Datum;Titel;Aussteller;Betrag;Währung;Dokumenttyp;Dateiname;Hinweis\r\n"
                  ";\"Beitrag; \"\"Kranken\"\"kasse\";;;EUR;Sonstiges;Beitrag_Kranken_kasse.pdf;\r\n"
                  "05.05.2025;Parkticket;Parkhaus;5,00;EUR;Rechnung;2025-05-05_Parkticket_Parkhaus_5,00EUR.pdf;\r\n"
                  "05.05.2025;Parkticket;Parkhaus;5,00;EUR;Rechnung;"
                  "2025-05-05_Parkticket_Parkhaus_5,00EUR_bbbbbbbb.pdf;\r\n"
                  "01.06.2025;Hotel New York;;100,00;USD;FANTASIE;2025-06-01_Hotel_New_York_100,00USD.pdf;"
                  "Datei fehlt\r\n");
  const std::string& all = zip.at("Steuerpaket_2025/Gesamtuebersicht.csv");
  // rfind with position 0 can match at the very start alone, so this tests how the file begins.
  EXPECT_EQ(all.rfind(BOM + "Kategorie;Datum;Titel;Aussteller;Betrag;Währung;Dokumenttyp;Dateiname;Hinweis\r\n"
                            "Sonderausgaben;15.03.2025;Müll-Gebühr;",
                      0),
            0u)
      << all;
  // The leading line break ties the match to the start of a row.
  EXPECT_NE(all.find("\r\nSonderausgaben;01.04.2025;'=SUMME(A1);;-20,00;EUR;"), std::string::npos);
  EXPECT_NE(all.find("\r\nVorsorgeaufwendungen;01.06.2025;Hotel New York;;100,00;USD;FANTASIE;"), std::string::npos);

  EXPECT_EQ(zip.at("Steuerpaket_2025/FEHLENDE_DATEIEN.txt"),
            BOM + "Folgende Belege konnten nicht exportiert werden, weil die Datei im Archiv fehlt:\r\n\r\n" + v +
                "2025-06-01_Hotel_New_York_100,00USD.pdf — Hotel New York\r\n");

  // The sums are 123.45 - 20.00 = 103.45 and 5.00 + 5.00 = 10.00, together 113.45 EUR. The hotel
  // is among the 6 documents but its 100.00 USD is left out.
  const std::string text = pdf_text(zip.at("Steuerpaket_2025/Uebersicht.pdf"));
  for (const std::string part :
       {"Steuerbelege 2025", "Anzahl: 6 Belege | Gesamtbetrag: 113,45 EUR",
        "Hinweis: Folgende Belege lauten nicht auf EUR und sind in den Summen nicht enthalten (keine "
        "Währungsumrechnung): Hotel New York (100,00 USD)",
        "Hinweis: Für 1 Beleg fehlt die Datei im Archiv (siehe FEHLENDE_DATEIEN.txt).",
        "Sonderausgaben (2 Belege, 103,45 EUR)", "Vorsorgeaufwendungen (4 Belege, 10,00 EUR)", "Datum", "Aussteller",
        "15.03.2025", "Müll-Gebühr", "-20,00 EUR", "Hotel New York (Datei fehlt)", "Erstellt am 15.06.2026 mit Ordvena"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n in: " << text;
  }
}

TEST_F(TaxExport, WithoutCsvAndPdfTheMissingListStays) {
  auto r = export_zip(Json{{"year", 2025}, {"include_csv", false}, {"include_overview_pdf", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto zip = unzip(r.body, server.dir() / "paket.zip");
  for (const auto& [name, data] : zip) EXPECT_EQ(name.find(".csv"), std::string::npos) << name;
  EXPECT_TRUE(zip.count("Steuerpaket_2025/FEHLENDE_DATEIEN.txt"));
  EXPECT_FALSE(zip.count("Steuerpaket_2025/Uebersicht.pdf"));
  // The full package has twelve entries; without the three CSV files and the PDF eight remain,
  // among them both folders and the list of missing files.
  EXPECT_EQ(zip.size(), 8u);
}

TEST_F(TaxExport, SentFilesAreRemovedAndAFailedBuildAnswers500) {
  // A temporary folder of this test's own, so that parallel runs do not see each other's files.
  const fs::path tmp = server.dir() / "tmp";
  fs::create_directories(tmp);
  auto temp_zips = [&] {
    std::size_t n = 0;
    // Counts the entries whose name starts with the export's prefix, so other temporary files do
    // not disturb the check.
    for (const auto& e : fs::directory_iterator(tmp))
      n += e.path().filename().string().rfind("Steuerpaket_2025_", 0) == 0 ? 1 : 0;
    return n;
  };
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The server runs inside the test process, so it sees the TMPDIR set just above.
  const auto ok = export_zip(Json{{"year", 2025}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_LE(temp_zips(), 1u);  // 0 once the server removes files after sending them
  remove_sent_export_files();
  // Whatever the server had not yet removed by itself must be gone after the explicit call.
  EXPECT_EQ(temp_zips(), 0u);

  ::setenv("TMPDIR", (server.dir() / "kein-ordner").c_str(), 1);
  // TMPDIR now names a folder that does not exist, so the ZIP file cannot be created and the build
  // fails.
  auto r = export_zip(Json{{"year", 2025}});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Export fehlgeschlagen"})");
}

}  // namespace
}  // namespace ordvena::tax
