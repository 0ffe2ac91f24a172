/*
 * Turns loosely written text or JSON into the exact stored spellings for document types, tax
 * categories and currency codes. The JSON variants settle the kind of the value first; those for
 * tax category and currency then hand the text to the text variants, so each of these rules exists
 * once. Input that fits nothing ends as an empty optional, except that a non-empty unknown
 * currency falls back to the default.
 */
#include "analysis/normalize.hpp"

#include <map>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::analysis {

// The label table lists the document types of the enum table, in its order.
static_assert([] {
  // Checked at compile time: a type added to only one table, or placed differently, stops the
  // build.
  const auto& types = db::EnumTable<db::DocumentType>::entries;
  if (types.size() != DOCUMENT_TYPE_LABELS.size()) return false;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i].stored != DOCUMENT_TYPE_LABELS[i].value) return false;
  return true;
}());

namespace {

// Keys are in upper case because normalize_currency converts its input before the lookup: "sFr."
// is searched as "SFR." and gives "CHF".
const std::map<std::string, std::string, std::less<>>& currency_aliases() {
  static const std::map<std::string, std::string, std::less<>> aliases{
      {"€", "EUR"}, {"EURO", "EUR"},  {"EUROS", "EUR"}, {"$", "USD"},   {"US$", "USD"},  {"DOLLAR", "USD"},
      {"£", "GBP"}, {"PFUND", "GBP"}, {"FR.", "CHF"},   {"SFR", "CHF"}, {"SFR.", "CHF"}, {"FRANKEN", "CHF"},
  };
  return aliases;
}

bool is_three_ascii_upper(std::string_view s) {
  if (s.size() != 3) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

std::optional<std::string_view> document_type_label(std::string_view value) noexcept {
  for (const auto& entry : DOCUMENT_TYPE_LABELS) {
    if (entry.value == value) return entry.label;
  }
  return std::nullopt;
}

std::optional<std::string> enum_value_json(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return json_text(value);
}

std::optional<std::string> document_type_from_label(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string trimmed = uni::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  std::string upper = uni::to_upper(trimmed);
  if (VALID_DOCUMENT_TYPES.contains(upper)) return upper;
  // Labels can differ from stored values by more than case: "Handwerkerrechnung" in upper case
  // lacks the underscore of HANDWERKER_RECHNUNG, so only this second comparison finds it.
  std::string folded = uni::casefold(trimmed);
  for (const auto& entry : DOCUMENT_TYPE_LABELS) {
    if (uni::casefold(entry.label) == folded) return std::string(entry.value);
  }
  return std::nullopt;
}

std::optional<std::string> normalize_tax_category(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  for (const auto& part : str::split(*text, '|')) {
    std::string candidate = uni::trim(part);
    // The comparison is case-sensitive. "Unbekannt| Sonderausgaben |Keine" skips the first part
    // and returns "Sonderausgaben".
    if (VALID_TAX_CATEGORIES.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_tax_category_json(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return normalize_tax_category(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<std::string> normalize_currency(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string code = uni::to_upper(uni::trim(*text));
  if (code.empty()) return std::nullopt;
  const auto& aliases = currency_aliases();
  if (auto it = aliases.find(code); it != aliases.end()) return it->second;
  // Only the form is tested, not whether the code exists: "usd" gives "USD", while "12 EUR" fails
  // here and takes the default.
  if (is_three_ascii_upper(code)) return code;
  return std::string(DEFAULT_CURRENCY);
}

std::optional<std::string> normalize_currency_json(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = json_text(value);
  return normalize_currency(std::string_view(text));
}

}  // namespace ordvena::analysis
