#pragma once
// The contents of one tax package as plain values: the documents of a tax year copied out of the
// database, their categories in the fixed order, the ZIP folder and entry name of every document.
// Pure functions apart from the file-existence check of plan_package.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "db/models.hpp"

namespace ordvena::tax {

struct CategoryInfo {
  db::TaxCategory category;
  std::string_view value;   // stored value
  std::string_view label;   // German label
};

// The tax categories in their fixed order.
inline constexpr std::array<CategoryInfo, 7> TAX_CATEGORIES{{
    {db::TaxCategory::WERBUNGSKOSTEN, "Werbungskosten", "Werbungskosten"},
    {db::TaxCategory::SONDERAUSGABEN, "Sonderausgaben", "Sonderausgaben"},
    {db::TaxCategory::AUSSERGEWOEHNLICHE_BELASTUNGEN, "Aussergewoehnliche_Belastungen", "Außergewöhnliche Belastungen"},
    {db::TaxCategory::HANDWERKERLEISTUNGEN, "Handwerkerleistungen", "Handwerkerleistungen"},
    {db::TaxCategory::HAUSHALTSNAHE_DIENSTLEISTUNGEN, "Haushaltsnahe_Dienstleistungen", "Haushaltsnahe Dienstleistungen"},
    {db::TaxCategory::VORSORGEAUFWENDUNGEN, "Vorsorgeaufwendungen", "Vorsorgeaufwendungen"},
    {db::TaxCategory::KEINE, "Keine", "Sonstige steuerrelevante Belege"},
}};

inline constexpr std::string_view EXPORT_CURRENCY = "EUR";

// One document of a package, detached from the database.
struct TaxDocument {
  std::string id;
  std::string title;
  std::optional<std::string> issuer;
  std::optional<Money> amount;
  std::string currency = "EUR";            // normalised; "EUR" when the document has none
  std::optional<db::Date> document_date;
  std::string file_path;
  std::string file_type;
  std::string document_type;               // stored value as read (unknown values kept)
  db::TaxCategory category = db::TaxCategory::KEINE;
  bool needs_review = false;
};

struct PackageEntry {
  TaxDocument doc;
  std::string entry_name;  // file name inside the category folder
  bool file_missing = false;
};

struct PackageCategory {
  const CategoryInfo* info = nullptr;
  std::string folder;  // "Steuerpaket_2024/01_Werbungskosten"
  std::vector<PackageEntry> entries;
  Money eur_sum;       // EUR entries with an amount
};

struct Package {
  int year = 0;
  std::string root;  // "Steuerpaket_2024"
  std::vector<PackageCategory> categories;  // fixed order, only those with documents, numbered from 01
  [[nodiscard]] std::size_t document_count() const;
  [[nodiscard]] Money eur_total() const;
  [[nodiscard]] std::size_t missing_count() const;
};

// "2024-03-15_Stromrechnung_Stadtwerke_Musterstadt_123,45EUR.pdf" (without the uniqueness suffix).
[[nodiscard]] std::string entry_name(const TaxDocument& doc);

// Groups the documents (in the given order) by category and names the folders and entries; a name
// already used in the same folder (ignoring case) gets "_" and the first 8 characters of the id.
// Marks entries whose file is not an existing regular file (a blocking check).
[[nodiscard]] Package plan_package(const std::vector<TaxDocument>& docs, int year);

// The German label of a stored document type; unknown values as they are, empty when none.
[[nodiscard]] std::string document_type_text(std::string_view stored);

// Whether the path names an existing regular file (never throws).
[[nodiscard]] bool file_exists(const std::string& path) noexcept;

}  // namespace ordvena::tax
