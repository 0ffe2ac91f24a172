/*
 * Turns the JSON object a model answered with into an AnalysisResult, replacing whatever does not
 * fit with a default or nothing instead of failing. result_from_answer fetches each key and passes
 * it to a small rule for its kind: text, yes/no, year, list, share between 0 and 1, or amount.
 * Amounts take the longest path: the text is brought into plain decimal form, parsed to cents, and
 * then judged again on its unrounded digits. Rules that find something doubtful return a question,
 * which also sends the result to review.
 */
#include "analysis/rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <string_view>

#include "analysis/date_utils.hpp"
#include "analysis/normalize.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::analysis {

namespace {

// Compares plain ASCII, so the bytes of characters such as "€" do not count as digits, whatever
// the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest decimal text that reads back as the same double, without exponent.
std::string shortest_fixed(double d) {
  // Fixed notation can be long: the largest doubles have 309 digits before the point and the
  // smallest need over 320 characters. The buffer holds them all.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buf, end);
}

// Decimal text of a JSON number: integers as digits, fractional numbers like "1.5" or "2024.0".
std::string number_text(const Json& value) {
  // Integers do not pass through double, which would alter long ones: 9007199254740993 keeps its
  // last digit.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  const double d = value.get<double>();
  if (!std::isfinite(d)) return value.dump();
  std::string s = shortest_fixed(d);
  // to_chars writes 2024.0 as "2024"; the suffix restores the mark of a fractional number.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// "-?\d{1,3}(\.\d{3})+": dots as thousands separators.
bool dotted_thousands(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  std::size_t lead = 0;
  while (lead < s.size() && is_digit(s[lead])) ++lead;
  // Without a dot after the leading digits there is no grouping to detect, and more than three
  // leading digits rule it out: "1234.567" remains a decimal number.
  if (lead < 1 || lead > 3 || lead == s.size()) return false;
  std::size_t pos = lead;
  while (pos < s.size()) {
    // Each round needs a dot and three digits. In "1.234.567" the position moves from 1 to 5 to 9,
    // the end; "1.50" fails because only two digits follow.
    if (s[pos] != '.' || pos + 4 > s.size()) return false;
    for (std::size_t i = 1; i <= 3; ++i)
      if (!is_digit(s[pos + i])) return false;
    pos += 4;
  }
  return true;
}

std::optional<double> parse_double(std::string_view s) {
  s = str::trim_view(s);
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be a number, so "90%" and "0,9" are rejected instead of being read up to
  // the odd character.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

// Numbers are accepted because a model may write a reference number without quotes: 12345 becomes
// "12345". Booleans, null, lists and objects give nothing.
std::optional<std::string> text_rule(const Json& value) {
  if (value.is_number()) return number_text(value);
  if (!value.is_string()) return std::nullopt;
  std::string t = str::trim(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Any non-zero number is true. Texts are true only if they are one of the listed words, so "nein",
// "x" and an empty text are all false.
bool bool_rule(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string t = str::to_lower_ascii(str::trim(value.get_ref<const std::string&>()));
    return t == "1" || t == "ja" || t == "yes" || t == "true" || t == "wahr";
  }
  return false;
}

// Accepts integers, fractions and texts that begin with a year, and gives nothing outside 1900 to
// 2100. 2023.9 is cut to 2023.
std::optional<int> year_rule(const Json& value) {
  std::optional<long long> year;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Checked before the conversion, as a large unsigned value does not fit into long long.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 100000) return std::nullopt;
    year = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound must come before the cast: converting a double beyond the range of long long is
    // undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 100000.0) return std::nullopt;
    year = static_cast<long long>(std::trunc(d));
  } else if (value.is_string()) {
    // Only the first four characters count, so "2023-05-01" gives 2023. They must all belong to
    // the number: "23.5" is refused.
    const std::string head = uni::substr(str::trim(value.get_ref<const std::string&>()), 0, 4);
    std::string_view s = head;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    year = n;
  }
  if (!year || *year < 1900 || *year > 2100) return std::nullopt;
  return static_cast<int>(*year);
}

// Keeps the order of first appearance and drops blanks and repeats. Commas split only a value that
// is a single text; a list element containing a comma stays whole. With splitting, "Auto,
// Haus,Auto" gives "Auto" and "Haus".
std::vector<std::string> list_rule(const Json& value, bool split_commas) {
  std::vector<std::string> raw;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (split_commas) {
      raw = str::split(s, ',');
    } else {
      raw.push_back(s);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) {
        raw.push_back(item.get<std::string>());
      } else if (item.is_number()) {
        raw.push_back(number_text(item));
      }
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : raw) {
    std::string t = str::trim(r);
    // The set stores a copy, which leaves t intact for the move below. Repeats are matched after
    // trimming but with case, so "Auto" and "auto" both stay.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Anything unreadable becomes 0.0, the least confident value, so a confidence of "hoch" leads to
// review under any positive threshold. Numbers outside the interval are clamped to its ends.
double unit_interval(const Json& value) {
  std::optional<double> d;
  if (value.is_boolean()) {
    d = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    d = parse_double(value.get_ref<const std::string&>());
  }
  if (!d || std::isnan(*d)) return 0.0;
  return std::clamp(*d, 0.0, 1.0);
}

// Fractions go through their shortest decimal text, so 19.99 is parsed as "19.99" and not as the
// slightly different binary value.
std::optional<Money> money_from_json_number(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return Money::parse(value.dump());
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return Money::parse(shortest_fixed(d));
}

namespace {

// The decimal text of an amount string ("1.234,56 €" -> "1234.56"), as Money::parse reads it.
std::string normalized_amount_text(const std::string& text) {
  std::string s;
  for (char c : text)
    if (is_digit(c) || c == ',' || c == '.' || c == '-') s += c;
  const auto last_comma = s.rfind(',');
  const auto last_dot = s.rfind('.');
  if (last_comma != std::string::npos && last_dot != std::string::npos) {
    // When both marks occur, the later one is the decimal mark: "1.234,56" and "1,234.56" both
    // become "1234.56".
    if (last_comma > last_dot) {
      s = str::replace_all(s, ".", "");
      std::replace(s.begin(), s.end(), ',', '.');
    } else {
      s = str::replace_all(s, ",", "");
    }
  } else if (last_comma != std::string::npos) {
    // A comma without any dot is read as the decimal mark: "12,50" becomes "12.50".
    std::replace(s.begin(), s.end(), ',', '.');
  } else if (dotted_thousands(s)) {
    // Dots alone are ambiguous. "1.234" has a full group of three and becomes "1234", while
    // "12.50" does not and keeps its dot.
    s = str::replace_all(s, ".", "");
  }
  return s;
}

// Sign and size of the amount as written, before it is rounded to cents: "-0,004" is negative even
// though it rounds to 0,00, and 50.000,004 lies above the ceiling although it rounds onto it.
struct ExactAmount {
  bool negative = false;
  bool above_ceiling = false;
};

// Texts are compared digit by digit because converting to cents or to double could lose the very
// digits that decide. JSON numbers already are doubles and are compared as such.
ExactAmount exact_amount(const Json& value) {
  ExactAmount e;
  const double ceiling = static_cast<double>(AMOUNT_SANITY_CEILING.cents()) / 100.0;
  if (value.is_number()) {
    const double d = value.get<double>();
    e.negative = d < 0;
    e.above_ceiling = d > ceiling;
    return e;
  }
  if (!value.is_string()) return e;
  std::string s = normalized_amount_text(value.get_ref<const std::string&>());
  // Only a minus at the front makes the amount negative.
  const bool minus = !s.empty() && s.front() == '-';
  std::erase(s, '-');
  const auto dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
  std::erase_if(frac, [](char c) { return !is_digit(c); });
  // Leading zeros go so that lengths can be compared below. For a text of zeros the search finds
  // nothing, and the minimum limits the erasure to the whole text.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  // Keeps "-0,00" from counting as negative.
  const bool nonzero = !whole.empty() || frac.find_first_not_of('0') != std::string::npos;
  e.negative = minus && nonzero;
  if (minus) return e;
  const std::string ceiling_whole = std::to_string(AMOUNT_SANITY_CEILING.cents() / 100);
  std::string ceiling_frac = std::to_string(AMOUNT_SANITY_CEILING.cents() % 100);
  // The remainder of a ceiling ending in 5 cents would print as "5", which must be "05" to line up
  // with the fraction digits.
  if (ceiling_frac.size() < 2) ceiling_frac.insert(0, 1, '0');
  // Without leading zeros the longer number is the larger one, and equal lengths compare correctly
  // as text. Comparing text alone would put "9000" above "50000".
  if (whole.size() != ceiling_whole.size()) {
    e.above_ceiling = whole.size() > ceiling_whole.size();
  } else if (whole != ceiling_whole) {
    e.above_ceiling = whole > ceiling_whole;
  } else {
    const std::size_t n = std::max(frac.size(), ceiling_frac.size());
    // Padding to equal length makes the text comparison numeric. For 50.000,004 the fractions are
    // "004" and "000", so the amount is above the ceiling.
    frac.resize(n, '0');
    ceiling_frac.resize(n, '0');
    e.above_ceiling = frac > ceiling_frac;
  }
  return e;
}

}  // namespace

std::optional<Money> parse_amount(const Json& value) {
  if (value.is_number()) return money_from_json_number(value);
  if (!value.is_string()) return std::nullopt;
  return Money::parse(normalized_amount_text(value.get_ref<const std::string&>()));
}

// An unreadable amount gives neither amount nor question. A negative one is dropped and leaves
// only its question, whereas a very high one is kept and the user is asked to confirm it.
AmountCheck amount_rule(const Json& value) {
  AmountCheck check;
  check.amount = parse_amount(value);
  if (!check.amount) return check;
  // Sign and ceiling are judged on the exact value; only then does the rounded amount count.
  const ExactAmount exact = exact_amount(value);
  if (exact.negative || check.amount->cents() < 0) {
    check.amount.reset();
    check.question = std::string(NEGATIVE_AMOUNT_QUESTION);
  } else if (exact.above_ceiling || *check.amount > AMOUNT_SANITY_CEILING) {
    check.question = "Auffällig hoher Betrag: " + german_amount(*check.amount) +
                     ". Bitte prüfen Sie den Betrag — falls er korrekt ist, einfach bestätigen.";
  }
  return check;
}

std::string german_amount(Money amount) {
  const std::int64_t cents = amount.cents();
  // Negating the lowest 64-bit value directly would overflow; adding 1 first and restoring it
  // after the conversion to unsigned avoids this.
  const std::uint64_t abs_cents =
      cents < 0 ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  const std::string whole = std::to_string(abs_cents / 100);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A dot goes wherever the digits left are a multiple of three. For "1234567" that is before
    // index 1 and index 4, giving "1.234.567".
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  const unsigned frac = static_cast<unsigned>(abs_cents % 100);
  std::string out = cents < 0 ? "-" : "";
  out += grouped;
  out += ',';
  out += static_cast<char>('0' + frac / 10);
  out += static_cast<char>('0' + frac % 10);
  return out;
}

// The result can need review and still hold no question, which is the case
// ensure_at_least_one_question fills.
AnalysisResult result_from_answer(const Json& answer, double review_threshold, bool force_review) {
  // Static, so that the reference returned for a missing key stays valid. A missing key and an
  // explicit null are thus treated alike.
  static const Json kNull = nullptr;
  auto get = [&](const char* key) -> const Json& {
    auto it = answer.find(key);
    return it == answer.end() ? kNull : *it;
  };

  AnalysisResult r;
  // Only exact stored values count here; a label such as "Rechnung" leaves the default
  // "SONSTIGES".
  const Json& type = get("document_type");
  if (type.is_string() && VALID_DOCUMENT_TYPES.count(type.get_ref<const std::string&>()) > 0)
    r.document_type = type.get<std::string>();
  r.confidence = unit_interval(get("confidence"));
  // A confidence equal to the threshold passes. Later steps may switch the flag on but do not
  // clear it.
  r.needs_review = force_review || bool_rule(get("needs_review")) || r.confidence < review_threshold;
  // Questions are sentences and may contain commas, so a single text is not split.
  for (auto& q : list_rule(get("review_questions"), false)) r.review_questions.emplace_back(std::move(q));
  r.tax_category = normalize_tax_category(get("tax_category"));

  AmountCheck amount = amount_rule(get("amount"));
  r.amount = amount.amount;
  if (amount.question) {
    r.review_questions.emplace_back(std::move(*amount.question));
    r.needs_review = true;
  }
  r.currency = normalize_currency(get("currency"));
  // The default applies only beside an amount that survived amount_rule; if a negative amount was
  // dropped, a missing currency stays missing.
  if (!r.currency && r.amount) r.currency = std::string(DEFAULT_CURRENCY);

  r.title = text_rule(get("title"));
  r.sender = text_rule(get("sender"));
  r.recipient = text_rule(get("recipient"));
  r.reference_number = text_rule(get("reference_number"));
  r.summary = text_rule(get("summary"));
  r.filing_scope = text_rule(get("filing_scope"));

  // At most one of document_date and unreadable_date is set. A blank text or a value that is not
  // text leaves both empty.
  const Json& date = get("document_date");
  if (date.is_string()) {
    if (auto d = parse_date_lenient(date)) {
      r.document_date = iso_date(*d);
    } else if (const std::string text = uni::trim(date.get_ref<const std::string&>()); !text.empty()) {
      r.unreadable_date = text;  // kept for the date question at filing
    }
  }
  r.tags = list_rule(get("tags"), true);
  r.tax_relevant = bool_rule(get("tax_relevant"));
  r.tax_year = year_rule(get("tax_year"));
  const Json& warranty = get("warranty_info");
  if (warranty.is_object()) r.warranty_info = warranty;
  r.filing_scope_confidence = unit_interval(get("filing_scope_confidence"));
  r.llm_error = std::nullopt;
  return r;
}

}  // namespace ordvena::analysis
