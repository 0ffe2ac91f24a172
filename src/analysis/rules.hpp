#pragma once
// The rules that turn a model's JSON answer (combined or merged from the sequential steps) into an
// AnalysisResult: text, boolean, year, list and amount rules, and the amount questions. Whatever the
// model writes, only these cleaned values reach the result. Pure functions.
#include <optional>
#include <string>
#include <vector>

#include "analysis/result.hpp"
#include "core/json.hpp"
#include "core/money.hpp"

namespace ordvena::analysis {

// Amounts above this get the "auffällig hoher Betrag" question (exactly 50000.00 passes).
inline constexpr Money AMOUNT_SANITY_CEILING = Money::from_cents(5'000'000);

// null, booleans and other kinds give null; numbers give their decimal text; texts are trimmed and an
// empty text gives null.
[[nodiscard]] std::optional<std::string> text_rule(const Json& value);
// Booleans as they are; numbers are true when not 0; texts when, trimmed and lower-cased, they are
// "1", "ja", "yes", "true" or "wahr"; anything else false.
[[nodiscard]] bool bool_rule(const Json& value);
// null and booleans give null; a text gives the whole number of its first four characters after
// trimming; a number is truncated; kept only within 1900..2100.
[[nodiscard]] std::optional<int> year_rule(const Json& value);
// A single text is split at commas (split_commas) or kept whole; a list keeps its texts and numbers;
// items trimmed, empty ones dropped, repeats kept once in first-seen order; anything else is empty.
[[nodiscard]] std::vector<std::string> list_rule(const Json& value, bool split_commas);
// A number converted to a double (texts parsed), clamped to 0..1; unconvertible gives 0.
[[nodiscard]] double unit_interval(const Json& value);

// A JSON number as an exact decimal: integers as they are, fractional numbers by their shortest
// round-trip decimal text (so 1190.0 and 60000.5 keep their digits). Nothing when it does not fit.
[[nodiscard]] std::optional<Money> money_from_json_number(const Json& value);

// The amount as read from the answer, before the sign and ceiling checks: null and booleans give
// nothing; numbers as they are; texts by the separator rules ("1.190,00 €" -> 1190.00,
// "1.234" -> 1234.00, "12.50" -> 12.50, "1,190.00" -> 1190.00, "119,00" -> 119.00).
[[nodiscard]] std::optional<Money> parse_amount(const Json& value);

struct AmountCheck {
  std::optional<Money> amount;          // dropped when negative
  std::optional<std::string> question;  // negative or above the ceiling
};
// parse_amount plus the sign rule and the sanity ceiling.
[[nodiscard]] AmountCheck amount_rule(const Json& value);

// German notation with two decimals: 60000.5 -> "60.000,50", -3 -> "-3,00".
[[nodiscard]] std::string german_amount(Money amount);

// The result rules: `answer` is a JSON object; review is forced for the sequential fallback.
[[nodiscard]] AnalysisResult result_from_answer(const Json& answer, double review_threshold, bool force_review);

}  // namespace ordvena::analysis
