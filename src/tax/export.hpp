#pragma once
// The tax package of one year (optionally of one filing scope): yearly summary, readiness check,
// the years that have tax documents, and the ZIP export with a folder per category, CSV files and
// an overview PDF.
//
// Every function here blocks (SQLite, files, ZIP writing); call it on a worker thread. The export is
// split so that no database object reaches the ZIP writer: load_tax_documents copies the records into
// plain values inside a session, build_tax_export_zip writes the ZIP from those values.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/models.hpp"
#include "tax/package.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::tax {

inline constexpr const char* INVALID_YEAR_DETAIL = "Ungültiges Jahr";
inline constexpr const char* EMPTY_EXPORT_DETAIL = "Keine steuerrelevanten Dokumente für dieses Jahr";
inline constexpr const char* EXPORT_FAILED_DETAIL = "Export fehlgeschlagen";

// No document matches the requested package.
class EmptyTaxExportError : public std::runtime_error {
public:
  EmptyTaxExportError() : std::runtime_error(EMPTY_EXPORT_DETAIL) {}
};

// The package's documents: tax relevant, of `year`, not deleted, of the scope when given; ordered
// by tax category value, then document date.
[[nodiscard]] std::vector<TaxDocument> load_tax_documents(db::Session& s, int year,
                                                          const std::optional<std::string>& filing_scope_id);

// Every distinct tax year of tax-relevant, not deleted documents, descending.
[[nodiscard]] std::vector<int> tax_years(db::Session& s);

// TaxYearSummary {"year", "total_documents", "total_amount", "categories", "non_eur_documents", "warnings"}.
[[nodiscard]] Json summarize_documents(const std::vector<TaxDocument>& docs, int year);
[[nodiscard]] Json get_tax_summary(db::Session& s, int year, const std::optional<std::string>& filing_scope_id);

// TaxExportValidation {"year", "total_documents", "warnings", "ready"}: the summary's warnings plus
// one for every document whose file is missing.
[[nodiscard]] Json validate_documents(const std::vector<TaxDocument>& docs, int year);
[[nodiscard]] Json validate_export(db::Session& s, int year, const std::optional<std::string>& filing_scope_id);

// Writes the ZIP into a new temporary file "Steuerpaket_{year}_<random>.zip" in the system's temporary
// folder, streaming each document from disk, and returns its path; the caller deletes it after use.
// Throws EmptyTaxExportError for no documents; on any other failure the temporary file is removed
// and the error propagates.
[[nodiscard]] std::filesystem::path build_tax_export_zip(const std::vector<TaxDocument>& docs, int year,
                                                         bool include_pdf, bool include_csv, db::Date today);

// The CSV files' contents (with byte-order mark), for the ZIP and for tests.
[[nodiscard]] std::string category_csv(const PackageCategory& category);
[[nodiscard]] std::string year_csv(const Package& pkg);
// "FEHLENDE_DATEIEN.txt", or empty when no file is missing.
[[nodiscard]] std::string missing_files_text(const Package& pkg);

}  // namespace ordvena::tax
