/*
 * Turns the tax-relevant documents of one year into JSON figures and a ZIP package.
 * load_tax_documents reads the rows into plain TaxDocument values, and summarize_documents,
 * validate_documents and build_tax_export_zip work from that vector without a session. For the
 * export, plan_package arranges the values in a Package from which write_zip fills the archive.
 * The state shared along the way is the file_missing flag of the entries: planning sets it first,
 * write_zip may set it later, and the CSV files, the list of missing files and the PDF read it.
 * Those parts must therefore be written after the documents they describe.
 */
#include "tax/export.hpp"


#include <cstdio>
#include <random>

#include <SQLiteCpp/Statement.h>

#include "analysis/normalize.hpp"
#include "core/log.hpp"
#include "core/zip_writer.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "tax/formats.hpp"
#include "tax/overview_pdf.hpp"

namespace ordvena::tax {
namespace {

namespace fs = std::filesystem;

// JSON carries amounts as a number in whole currency units, so 12345 cents become 123.45. Sums are
// built in Money and converted only here, which keeps rounding errors out of them.
Json money_json(Money m) { return Json(static_cast<double>(m.cents()) / 100.0); }

Json opt_money_json(const std::optional<Money>& m) { return m ? money_json(*m) : Json(nullptr); }

// The order must match csv_values. "Betrag" is at index 3, and category_csv and year_csv rely on
// that position for their raw column.
const std::vector<std::string> kCategoryColumns{"Datum",       "Titel",     "Aussteller", "Betrag",
                                                "Währung",     "Dokumenttyp", "Dateiname", "Hinweis"};

std::vector<std::string> csv_values(const PackageEntry& e) {
  const auto& d = e.doc;
  return {format_date_de(d.document_date),
          d.title,
          d.issuer.value_or(""),
          d.amount ? format_amount_csv(*d.amount) : "",
          d.currency,
          document_type_text(d.document_type),
          e.entry_name,
          e.file_missing ? "Datei fehlt" : ""};
}

// A new, empty file with a unique name in the temporary folder.
fs::path create_temp_zip(int year) {
  const fs::path dir = fs::temp_directory_path();
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Room for 16 hexadecimal digits and the terminating null.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
    const fs::path path = dir / ("Steuerpaket_" + std::to_string(year) + "_" + suffix + ".zip");
    // The "x" mode makes fopen fail when the file already exists, so success proves that this call
    // created it. A name clash just leads to another random suffix.
    if (std::FILE* f = std::fopen(path.c_str(), "wbx")) {
      std::fclose(f);
      return path;
    }
  }
  throw std::runtime_error("Temporaere Datei fuer das Steuerpaket nicht anlegbar in " + dir.string());
}

// The package is taken by non-const reference because a file that cannot be added is recorded in
// it while the archive is being written.
void write_zip(const fs::path& path, Package& pkg, bool include_pdf, bool include_csv, db::Date today) {
  auto log = logging::get("ordvena.tax");
  ZipWriter zip(path);
  std::vector<std::string> missing_lines;
  for (auto& cat : pkg.categories) {
    zip.add_dir(cat.folder + "/");
    for (auto& e : cat.entries) {
      const std::string name = cat.folder + "/" + e.entry_name;
      // An entry already marked as missing is not tried again. One that was present during
      // planning but fails now gets the flag here, so later parts of the package report it too.
      if (!e.file_missing && !zip.add_file(name, e.doc.file_path)) e.file_missing = true;
      if (e.file_missing) log->warn("Datei nicht gefunden: {}", e.doc.file_path);
    }
    // Written after the loop over the entries, so that the "Hinweis" column shows files that
    // failed just now.
    if (include_csv) zip.add_bytes(cat.folder + "/uebersicht.csv", category_csv(cat));
  }
  if (include_csv && pkg.document_count() > 0) zip.add_bytes(pkg.root + "/Gesamtuebersicht.csv", year_csv(pkg));
  if (std::string missing = missing_files_text(pkg); !missing.empty())
    zip.add_bytes(pkg.root + "/FEHLENDE_DATEIEN.txt", std::move(missing));
  if (include_pdf) {
    // The PDF is optional: an exception here is logged and the ZIP is still completed. An
    // exception from the other steps leaves write_zip and ends the export.
    try {
      zip.add_bytes(pkg.root + "/Uebersicht.pdf", render_overview_pdf(pkg, today));
    } catch (const std::exception& e) {
      log->warn("Uebersichts-PDF konnte nicht erstellt werden und fehlt im Steuerpaket: {}", e.what());
    }
  }
  zip.close();
}

}  // namespace

std::vector<TaxDocument> load_tax_documents(db::Session& s, int year, const std::optional<std::string>& scope) {
  // The column order is tied to the getColumn indexes 0 to 10 below. The comparison with 'DELETED'
  // also drops rows whose status is NULL, because SQL does not treat that result as true.
  std::string sql =
      "SELECT id, title, issuer, amount, currency, document_date, file_path, file_type, document_type, "
      "tax_category, review_status FROM documents WHERE tax_relevant = 1 AND tax_year = ? AND status != 'DELETED'";
  if (scope) sql += " AND filing_scope_id = ?";
  // The later sort keys break ties between documents of the same date. The order matters beyond
  // display: plan_package gives the plain name to the first of two documents with equal names and
  // a suffix to the second.
  sql += " ORDER BY tax_category, document_date, created_at, id";
  auto q = s.statement(sql);
  q.bind(1, year);
  if (scope) q.bind(2, *scope);
  std::vector<TaxDocument> out;
  while (q.executeStep()) {
    TaxDocument d;
    d.id = q.getColumn(0).getString();
    d.title = q.getColumn(1).getString();
    d.issuer = db::opt_string(q.getColumn(2));
    d.amount = db::opt_money(q.getColumn(3));
    const auto currency = db::opt_string(q.getColumn(4));
    // When normalisation yields no currency, the document counts as EUR, and its amount therefore
    // enters the EUR sums.
    d.currency = analysis::normalize_currency(currency ? std::optional<std::string_view>(*currency) : std::nullopt)
                     .value_or(std::string(EXPORT_CURRENCY));
    d.document_date = db::opt_date(q.getColumn(5));
    d.file_path = q.getColumn(6).getString();
    d.file_type = q.getColumn(7).getString();
    d.document_type = q.getColumn(8).getString();
    // A category that cannot be mapped to the enum becomes KEINE, so the document stays in the
    // package under the last category instead of being lost.
    d.category = db::opt_enum<db::TaxCategory>(q.getColumn(9)).value_or(db::TaxCategory::KEINE);
    d.needs_review = q.getColumn(10).getString() == db::to_db(db::ReviewStatus::NEEDS_REVIEW);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<int> tax_years(db::Session& s) {
  // NULL years are filtered out because SQLite would return them as the integer 0.
  auto q = s.statement(
      "SELECT DISTINCT tax_year FROM documents WHERE tax_relevant = 1 AND status != 'DELETED' "
      "AND tax_year IS NOT NULL ORDER BY tax_year DESC");
  std::vector<int> years;
  while (q.executeStep()) years.push_back(q.getColumn(0).getInt());
  return years;
}

Json summarize_documents(const std::vector<TaxDocument>& docs, int year) {
  struct Sum {
    std::size_t count = 0;
    Money total;
  };
  // Runs parallel to TAX_CATEGORIES: sums[i] belongs to TAX_CATEGORIES[i], which also fixes the
  // order of the output.
  std::array<Sum, TAX_CATEGORIES.size()> sums{};
  Money total;
  Json non_eur = Json::array();
  Json warnings = Json::array();
  for (const auto& d : docs) {
    // The search stops at the last index even without a match, so idx is a valid position and an
    // unmatched category is counted in the last one.
    std::size_t idx = 0;
    while (idx + 1 < TAX_CATEGORIES.size() && TAX_CATEGORIES[idx].category != d.category) ++idx;
    sums[idx].count++;
    // The document is counted before its amount is looked at. With 100,00 EUR, 50,00 USD and one
    // document without an amount in a category, its document_count is 3, its total_amount is
    // 100.0, and two warnings are added.
    if (!d.amount) {
      warnings.push_back("Dokument '" + d.title + "' hat keinen Betrag.");
    } else if (d.currency == EXPORT_CURRENCY) {
      sums[idx].total += *d.amount;
      total += *d.amount;
    } else {
      Json item = Json::object();
      item["id"] = d.id;
      item["title"] = d.title;
      item["document_date"] = d.document_date ? Json(db::date_to_db(*d.document_date)) : Json(nullptr);
      item["amount"] = opt_money_json(d.amount);
      item["currency"] = d.currency;
      non_eur.push_back(std::move(item));
      warnings.push_back("Dokument '" + d.title + "' lautet auf " + format_amount_de(*d.amount) + " " + d.currency +
                         " und ist nicht in der EUR-Summe enthalten (keine Währungsumrechnung).");
    }
    // Independent of the amount checks, so one document can produce two warnings.
    if (d.needs_review) warnings.push_back("Dokument '" + d.title + "' hat offene Rückfragen.");
  }
  Json categories = Json::array();
  for (std::size_t i = 0; i < TAX_CATEGORIES.size(); ++i) {
    if (sums[i].count == 0) continue;
    Json c = Json::object();
    c["category"] = std::string(TAX_CATEGORIES[i].value);
    c["label"] = std::string(TAX_CATEGORIES[i].label);
    c["document_count"] = sums[i].count;
    c["total_amount"] = money_json(sums[i].total);
    categories.push_back(std::move(c));
  }
  Json out = Json::object();
  out["year"] = year;
  out["total_documents"] = docs.size();
  out["total_amount"] = money_json(total);
  out["categories"] = std::move(categories);
  out["non_eur_documents"] = std::move(non_eur);
  out["warnings"] = std::move(warnings);
  return out;
}

Json get_tax_summary(db::Session& s, int year, const std::optional<std::string>& scope) {
  return summarize_documents(load_tax_documents(s, year, scope), year);
}

Json validate_documents(const std::vector<TaxDocument>& docs, int year) {
  Json warnings = summarize_documents(docs, year)["warnings"];
  for (const auto& d : docs) {
    if (!file_exists(d.file_path))
      warnings.push_back("Datei für Dokument '" + d.title + "' fehlt im Archiv und kann nicht exportiert werden.");
  }
  Json out = Json::object();
  out["year"] = year;
  out["total_documents"] = docs.size();
  out["warnings"] = std::move(warnings);
  // Warnings do not block an export; a single document is enough to be ready, even when its file
  // is missing.
  out["ready"] = !docs.empty();
  return out;
}

Json validate_export(db::Session& s, int year, const std::optional<std::string>& scope) {
  return validate_documents(load_tax_documents(s, year, scope), year);
}

std::string category_csv(const PackageCategory& category) {
  std::string out(UTF8_BOM);
  out += csv_line(kCategoryColumns);
  // Column 3 is the amount. It skips the formula guard because "-12,50" would otherwise get an
  // apostrophe and be read as text.
  for (const auto& e : category.entries) out += csv_line(csv_values(e), {3});
  return out;
}

std::string year_csv(const Package& pkg) {
  std::vector<std::string> header{"Kategorie"};
  header.insert(header.end(), kCategoryColumns.begin(), kCategoryColumns.end());
  std::string out(UTF8_BOM);
  out += csv_line(header);
  for (const auto& c : pkg.categories) {
    for (const auto& e : c.entries) {
      std::vector<std::string> values{std::string(c.info->label)};
      auto rest = csv_values(e);
      values.insert(values.end(), rest.begin(), rest.end());
      // The category label in front moves the amount from index 3 to index 4.
      out += csv_line(values, {4});
    }
  }
  return out;
}

std::string missing_files_text(const Package& pkg) {
  std::string lines;
  for (const auto& c : pkg.categories)
    for (const auto& e : c.entries)
      if (e.file_missing) lines += c.folder + "/" + e.entry_name + " — " + e.doc.title + "\r\n";
  if (lines.empty()) return {};
  return std::string(UTF8_BOM) +
         "Folgende Belege konnten nicht exportiert werden, weil die Datei im Archiv fehlt:\r\n\r\n" + lines;
}

fs::path build_tax_export_zip(const std::vector<TaxDocument>& docs, int year, bool include_pdf, bool include_csv,
                              db::Date today) {
  // Checked before the temporary file is created, so this error leaves nothing to clean up.
  if (docs.empty()) throw EmptyTaxExportError();
  Package pkg = plan_package(docs, year);
  const fs::path path = create_temp_zip(year);
  try {
    write_zip(path, pkg, include_pdf, include_csv, today);
  } catch (...) {
    // The ZipWriter in write_zip is already destroyed by the time this handler runs. The
    // error_code overload reports a failed removal without throwing, so the original exception is
    // the one passed on.
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
  return path;
}

}  // namespace ordvena::tax
