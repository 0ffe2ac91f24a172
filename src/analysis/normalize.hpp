#pragma once
// Value rules shared by everything that stores what a language model or a user wrote: enumeration
// values as text, German document-type labels, tax categories and currency codes. Pure functions.
//
// Document types and tax categories are handled here by their stored texts ("RECHNUNG",
// "Werbungskosten"); the data layer's enumerations convert to and from these texts.
#include <array>
#include <concepts>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.hpp"
#include "db/enum_values.hpp"

namespace ordvena::analysis {

struct DocumentTypeLabel {
  std::string_view value;  // stored value of the document type
  std::string_view label;  // German label shown to people
};

// In this order wherever labels are listed (answer options, failure questions, export columns).
inline constexpr std::array<DocumentTypeLabel, 15> DOCUMENT_TYPE_LABELS{{
    {"RECHNUNG", "Rechnung"},
    {"QUITTUNG", "Quittung"},
    {"KAUFVERTRAG", "Kaufvertrag"},
    {"GARANTIESCHEIN", "Garantieschein"},
    {"VERSICHERUNGSPOLICE", "Versicherungspolice"},
    {"KONTOAUSZUG", "Kontoauszug"},
    {"LOHNABRECHNUNG", "Lohnabrechnung"},
    {"STEUERBESCHEID", "Steuerbescheid"},
    {"MIETVERTRAG", "Mietvertrag"},
    {"HANDWERKER_RECHNUNG", "Handwerkerrechnung"},
    {"ARZTRECHNUNG", "Arztrechnung"},
    {"REZEPT", "Rezept"},
    {"AMTLICHES_SCHREIBEN", "Amtliches Schreiben"},
    {"BEDIENUNGSANLEITUNG", "Bedienungsanleitung"},
    {"SONSTIGES", "Sonstiges"},
}};

// The German label of a stored document-type value; nothing for an unknown value.
[[nodiscard]] std::optional<std::string_view> document_type_label(std::string_view value) noexcept;

// Stored values of the document types (the values of DOCUMENT_TYPE_LABELS) and of the tax categories
// (stored by their values such as "Werbungskosten", not by member names).
inline const std::set<std::string, std::less<>> VALID_DOCUMENT_TYPES{db::stored_values<db::DocumentType>().begin(),
                                                                     db::stored_values<db::DocumentType>().end()};
inline const std::set<std::string, std::less<>> VALID_TAX_CATEGORIES{"Werbungskosten",
                                                                     "Sonderausgaben",
                                                                     "Aussergewoehnliche_Belastungen",
                                                                     "Handwerkerleistungen",
                                                                     "Haushaltsnahe_Dienstleistungen",
                                                                     "Vorsorgeaufwendungen",
                                                                     "Keine"};

inline constexpr std::string_view DEFAULT_CURRENCY = "EUR";

// An enumeration type takes part in the value rules by offering `stored_value(e)` (found by
// argument-dependent lookup) that returns its stored text.
template <typename E>
concept StoredEnum = std::is_enum_v<E> && requires(E e) {
  { stored_value(e) } -> std::convertible_to<std::string_view>;
};

// enum_value: the stored value of an enumeration member as text; any other value as its text form;
// null stays null. Used wherever an enumeration is written into texts, JSON or audit details.
template <StoredEnum E>
[[nodiscard]] std::string enum_value(E e) {
  return std::string(std::string_view(stored_value(e)));
}
template <StoredEnum E>
[[nodiscard]] std::optional<std::string> enum_value(const std::optional<E>& e) {
  if (!e) return std::nullopt;
  return enum_value(*e);
}
// Arguments of JSON type only (a template so that texts never convert to JSON implicitly).
template <typename J>
concept JsonValue = std::same_as<std::remove_cvref_t<J>, Json>;

std::optional<std::string> enum_value_json(const Json& value);
template <JsonValue J>
[[nodiscard]] std::optional<std::string> enum_value(const J& value) {
  return enum_value_json(value);
}

// A document-type value from a stored value or a German label, any case; nothing when neither fits.
[[nodiscard]] std::optional<std::string> document_type_from_label(std::optional<std::string_view> text);

// A valid tax category value or null. A text is split at "|" and the first part that, trimmed, is
// exactly a valid value wins; other values (numbers, lists ...) give null.
[[nodiscard]] std::optional<std::string> normalize_tax_category(std::optional<std::string_view> text);
std::optional<std::string> normalize_tax_category_json(const Json& value);
template <JsonValue J>
[[nodiscard]] std::optional<std::string> normalize_tax_category(const J& value) {
  return normalize_tax_category_json(value);
}
template <StoredEnum E>
[[nodiscard]] std::optional<std::string> normalize_tax_category(E e) {
  return enum_value(e);
}

// A three-letter currency code or null: aliases ("€", "Euro", "sFr." ...) become their code, a text
// of exactly three letters A-Z is the code, anything else non-empty becomes "EUR".
[[nodiscard]] std::optional<std::string> normalize_currency(std::optional<std::string_view> text);
std::optional<std::string> normalize_currency_json(const Json& value);
template <JsonValue J>
[[nodiscard]] std::optional<std::string> normalize_currency(const J& value) {
  return normalize_currency_json(value);
}

}  // namespace ordvena::analysis
