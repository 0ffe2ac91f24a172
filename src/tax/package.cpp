/*
 * Plans a package before anything is written: plan_package sorts the documents into categories,
 * gives them folder and entry names and adds up the EUR amounts. The counting methods of Package
 * walk the entries or category sums on each call, so missing_count follows flags that are changed
 * after planning.
 */
#include "tax/package.hpp"

#include <cstdio>
#include <filesystem>
#include <set>

#include "analysis/normalize.hpp"
#include "core/strings.hpp"
#include "tax/formats.hpp"

namespace ordvena::tax {

std::size_t Package::document_count() const {
  std::size_t n = 0;
  for (const auto& c : categories) n += c.entries.size();
  return n;
}

Money Package::eur_total() const {
  Money total;
  for (const auto& c : categories) total += c.eur_sum;
  return total;
}

std::size_t Package::missing_count() const {
  std::size_t n = 0;
  for (const auto& c : categories)
    for (const auto& e : c.entries) n += e.file_missing ? 1 : 0;
  return n;
}

// Parts without a value are left out, except the title, which falls back to "Dokument". A PDF with
// only an amount of 5 EUR becomes "Dokument_5,00EUR.pdf".
std::string entry_name(const TaxDocument& doc) {
  std::vector<std::string> parts;
  if (doc.document_date && doc.document_date->ok()) parts.push_back(db::date_to_db(*doc.document_date));
  std::string title = safe_filename(doc.title);
  parts.push_back(title.empty() ? "Dokument" : title);
  if (doc.issuer) {
    std::string issuer = safe_filename(*doc.issuer);
    if (!issuer.empty()) parts.push_back(issuer);
  }
  if (doc.amount) parts.push_back(format_amount_csv(*doc.amount) + doc.currency);
  return str::join(parts, "_") + "." + doc.file_type;
}

Package plan_package(const std::vector<TaxDocument>& docs, int year) {
  Package pkg;
  pkg.year = year;
  pkg.root = "Steuerpaket_" + std::to_string(year);
  int number = 0;
  for (const auto& info : TAX_CATEGORIES) {
    PackageCategory cat;
    // Points into the constant table, so it stays valid when the package is copied or moved.
    cat.info = &info;
    std::set<std::string> used;  // lower-cased names in this folder
    for (const auto& doc : docs) {
      if (doc.category != info.category) continue;
      PackageEntry entry{doc, entry_name(doc), false};
      // Names are compared in lower case because some file systems treat "A.pdf" and "a.pdf" as
      // one file. With the id "1234abcd-9", the second of them becomes "A_1234abcd.pdf".
      if (!used.insert(str::to_lower_ascii(entry.entry_name)).second) {
        const auto dot = entry.entry_name.rfind('.');
        const std::string stem = entry.entry_name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : entry.entry_name.substr(dot);
        entry.entry_name = stem + "_" + doc.id.substr(0, 8) + ext;
        used.insert(str::to_lower_ascii(entry.entry_name));
      }
      entry.file_missing = !file_exists(doc.file_path);
      if (doc.amount && doc.currency == EXPORT_CURRENCY) cat.eur_sum += *doc.amount;
      cat.entries.push_back(std::move(entry));
    }
    // Skipped before the counter moves on, so folder numbers have no gaps.
    if (cat.entries.empty()) continue;
    char nn[16];
    std::snprintf(nn, sizeof nn, "%02d", ++number);
    cat.folder = pkg.root + "/" + nn + "_" + safe_filename(info.label);
    pkg.categories.push_back(std::move(cat));
  }
  return pkg;
}

std::string document_type_text(std::string_view stored) {
  if (stored.empty()) return {};
  if (auto label = analysis::document_type_label(stored)) return std::string(*label);
  return std::string(stored);
}

bool file_exists(const std::string& path) noexcept {
  if (path.empty()) return false;
  // With an error code, a failed check counts as missing instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace ordvena::tax
