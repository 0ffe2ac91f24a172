/*
 * Turns request input into a converted JSON object by running each value through one shared
 * checker. The body, patch and query entry points each build a Checker with their own location
 * prefix, pass it the values and collect the accepted results. A rejected value adds an entry to
 * the checker's issue list and the loop goes on, so one throw after the loop can report several
 * fields together. Custom conversions write to that same list through FieldIssues. Path integers
 * skip the checker and throw at the first failure.
 */
#include "http/validation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "core/errors.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::http {
namespace {

// Whole bounds print without a decimal part: 5.0 gives "5", while 0.5 goes through the stream and
// gives "0.5". The 1e15 limit keeps the cast well inside the range of long long; larger or
// infinite values also take the stream path.
std::string number_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::ostringstream out;
  out << v;
  return out.str();
}

// Applies the same split as number_text, so the number in an issue's ctx agrees with the one in
// its message: a bound of 5.0 is reported as the integer 5.
Json number_json(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return Json(static_cast<long long>(v));
  return Json(v);
}

// Accepts text only when the whole trimmed string is one integer: " 42 " gives 42, while "12abc"
// and "3.5" stop early and give nullopt. Overflow of long long and empty text give nullopt too.
std::optional<long long> parse_ll(std::string_view s) {
  auto t = str::trim_view(s);
  long long v = 0;
  const char* b = t.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here; a lone "+"
  // then leaves nothing to parse and fails.
  if (!t.empty() && t[0] == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// State of one validation run. The entry points initialise it as an aggregate, with an empty list
// and the first part of every location, so the order of the two fields matters.
struct Checker {
  std::vector<ValidationIssue> issues;
  std::string where;

  void add(const std::string& type, const std::string& field, const std::string& msg, Json ctx = nullptr) {
    issues.push_back(ValidationIssue{type, {Json(where), Json(field)}, msg, std::move(ctx)});
  }

  // Check one present value; returns the converted value or nullopt when it was rejected.
  std::optional<Json> check(const FieldRule& r, Json value, bool from_text) {
    // Must come before the null test, so that a blank string is then accepted or refused by the
    // same nullable and null_error rules as a real null.
    if (r.blank_is_null && value.is_string() && str::is_blank(value.get<std::string>())) value = nullptr;
    if (value.is_null()) {
      if (r.nullable) return value;
      if (r.null_error) {
        // This temporary sink writes straight into the checker's own list, so the entry stays
        // after the sink is gone.
        FieldIssues(issues, where, r.name).value_error(*r.null_error);
      } else {
        add(type_error(r, from_text), r.name, type_message(r, from_text));
      }
      return std::nullopt;
    }
    // Null has already been dealt with, so a conversion never sees it. For a query the conversion
    // receives the raw text as a JSON string. It must record an issue when it returns nullopt;
    // otherwise the field would be missing from the result without any error.
    if (r.convert) {
      FieldIssues sink(issues, where, r.name);
      return r.convert(value, sink);
    }
    switch (r.type) {
      case FieldType::String:
        if (!value.is_string()) {
          add("string_type", r.name, "Input should be a valid string");
          return std::nullopt;
        }
        // Trimming comes first, so length and choices apply to the text that is returned: "  ab "
        // with a minimum of 3 counts as 2 and is refused.
        if (r.trim) value = str::trim(value.get<std::string>());
        if (!check_length(r, uni::length(value.get<std::string>()), "String", "character")) return std::nullopt;
        if (!r.choices.empty()) {
          auto s = value.get<std::string>();
          if (std::find(r.choices.begin(), r.choices.end(), s) == r.choices.end()) {
            std::string expected;
            for (size_t i = 0; i < r.choices.size(); ++i) {
              // Joins the choices as a phrase: a, b and c give "'a', 'b' or 'c'", because " or "
              // is used only before the last one.
              if (i) expected += (i + 1 == r.choices.size()) ? " or " : ", ";
              expected += "'" + r.choices[i] + "'";
            }
            add("literal_error", r.name, "Input should be " + expected, Json{{"expected", expected}});
            return std::nullopt;
          }
        }
        return value;
      case FieldType::Int: {
        if (from_text && value.is_string()) {
          auto v = parse_ll(value.get<std::string>());
          if (!v) {
            add("int_parsing", r.name, "Input should be a valid integer, unable to parse string as an integer");
            return std::nullopt;
          }
          value = *v;
        } else if (value.is_number_float()) {
          // A float with no fractional part is stored as an integer, so 3.0 becomes 3, while 3.5
          // is refused.
          double d = value.get<double>();
          if (std::floor(d) != d) {
            add("int_from_float", r.name, "Input should be a valid integer, got a number with a fractional part");
            return std::nullopt;
          }
          value = static_cast<long long>(d);
        } else if (!value.is_number_integer()) {
          add("int_type", r.name, "Input should be a valid integer");
          return std::nullopt;
        }
        // Bounds are doubles, so the comparison uses a double copy; the returned value stays an
        // integer.
        if (!check_range(r, value.get<double>())) return std::nullopt;
        return value;
      }
      case FieldType::Number: {
        if (from_text && value.is_string()) {
          auto t = str::trim(value.get<std::string>());
          char* end = nullptr;
          double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
          // The empty test comes first because end is still null in that case. Comparing end with
          // the end of the text refuses trailing characters such as "1.5x", and the finite test
          // refuses "inf", "nan" and overflow such as "1e999", which strtod itself accepts.
          if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) {
            add("float_parsing", r.name, "Input should be a valid number, unable to parse string as a number");
            return std::nullopt;
          }
          value = d;
        } else if (!value.is_number()) {
          add("float_type", r.name, "Input should be a valid number");
          return std::nullopt;
        }
        if (!check_range(r, value.get<double>())) return std::nullopt;
        return value;
      }
      case FieldType::Bool: {
        if (value.is_boolean()) return value;
        // The word forms count only for query text; the string "yes" in a JSON body falls through
        // to bool_type.
        if (from_text && value.is_string()) {
          auto t = str::to_lower_ascii(str::trim(value.get<std::string>()));
          if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return Json(true);
          if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") return Json(false);
          add("bool_parsing", r.name, "Input should be a valid boolean, unable to interpret input");
          return std::nullopt;
        }
        // JSON integers 0 and 1 count as booleans, but 2 and the float 1.0 do not.
        if (value.is_number_integer() && (value.get<long long>() == 0 || value.get<long long>() == 1))
          return Json(value.get<long long>() == 1);
        add("bool_type", r.name, "Input should be a valid boolean");
        return std::nullopt;
      }
      case FieldType::Object:
        // Only the outer kind is checked; the members pass through as they are.
        if (!value.is_object()) {
          add("dict_type", r.name, "Input should be a valid dictionary");
          return std::nullopt;
        }
        return value;
      case FieldType::Array:
        if (!value.is_array()) {
          add("list_type", r.name, "Input should be a valid list");
          return std::nullopt;
        }
        // Counts the items without looking at their types or contents.
        if (!check_length(r, value.size(), "List", "item")) return std::nullopt;
        return value;
      case FieldType::Any:
        return value;
    }
    return value;
  }

  // Gives a refused null the same code that check uses for a JSON value of the wrong type. The
  // switch must be kept in step with FieldType and with type_message; the final return only serves
  // a value outside the enumerators.
  static std::string type_error(const FieldRule& r, bool) {
    switch (r.type) {
      case FieldType::String: return "string_type";
      case FieldType::Int: return "int_type";
      case FieldType::Number: return "float_type";
      case FieldType::Bool: return "bool_type";
      case FieldType::Object: return "dict_type";
      case FieldType::Array: return "list_type";
      case FieldType::Any: return "any_type";
    }
    return "type_error";
  }
  static std::string type_message(const FieldRule& r, bool) {
    switch (r.type) {
      case FieldType::String: return "Input should be a valid string";
      case FieldType::Int: return "Input should be a valid integer";
      case FieldType::Number: return "Input should be a valid number";
      case FieldType::Bool: return "Input should be a valid boolean";
      case FieldType::Object: return "Input should be a valid dictionary";
      case FieldType::Array: return "Input should be a valid list";
      case FieldType::Any: return "Input should be a value";
    }
    return "Invalid input";
  }

  // Records at most one issue, testing the minimum first. Both limits are inclusive: a maximum of
  // 3 accepts 3 and refuses 4.
  bool check_length(const FieldRule& r, std::size_t n, const char* what, const char* unit) {
    // The unit follows the limit and not the actual length: "at least 1 character", but "at least
    // 3 characters".
    auto plural = [&](std::size_t k) { return std::string(unit) + (k == 1 ? "" : "s"); };
    if (r.min_length && n < *r.min_length) {
      // Building a std::string makes this compare the text of the label, not two pointers. The
      // label "String" selects string_too_short, and any other label the list form.
      add(std::string(what == std::string("String") ? "string" : "list") + "_too_short", r.name,
          std::string(what) + " should have at least " + std::to_string(*r.min_length) + " " + plural(*r.min_length),
          Json{{"min_length", *r.min_length}});
      return false;
    }
    if (r.max_length && n > *r.max_length) {
      add(std::string(what == std::string("String") ? "string" : "list") + "_too_long", r.name,
          std::string(what) + " should have at most " + std::to_string(*r.max_length) + " " + plural(*r.max_length),
          Json{{"max_length", *r.max_length}});
      return false;
    }
    return true;
  }

  // Stops at the first broken bound, so a value gets at most one range issue. With ge set to 1, a
  // value of 0 yields "Input should be greater than or equal to 1" and ctx {"ge": 1}. The negated
  // comparisons make NaN fail whichever bound is set.
  bool check_range(const FieldRule& r, double v) {
    if (r.gt && !(v > *r.gt)) {
      add("greater_than", r.name, "Input should be greater than " + number_text(*r.gt), Json{{"gt", number_json(*r.gt)}});
      return false;
    }
    if (r.ge && !(v >= *r.ge)) {
      add("greater_than_equal", r.name, "Input should be greater than or equal to " + number_text(*r.ge),
          Json{{"ge", number_json(*r.ge)}});
      return false;
    }
    if (r.lt && !(v < *r.lt)) {
      add("less_than", r.name, "Input should be less than " + number_text(*r.lt), Json{{"lt", number_json(*r.lt)}});
      return false;
    }
    if (r.le && !(v <= *r.le)) {
      add("less_than_equal", r.name, "Input should be less than or equal to " + number_text(*r.le),
          Json{{"le", number_json(*r.le)}});
      return false;
    }
    return true;
  }
};

}  // namespace

// Appends to the list the sink was built on, which the sink does not own, so that list must
// outlive it.
void FieldIssues::add(const std::string& type, const std::string& msg, Json ctx) {
  issues_->push_back(ValidationIssue{type, {Json(where_), Json(field_)}, msg, std::move(ctx)});
}

void FieldIssues::value_error(const std::string& text) {
  // The text appears twice: with the prefix in the message and unchanged under "error" in ctx.
  add("value_error", "Value error, " + text, Json{{"error", text}});
}

// Walks the body instead of the rules, so required and default_value play no part here. A field
// sent as null is still present and goes through the null rules.
Json validate_patch(const Json& body, const std::vector<FieldRule>& rules) {
  if (!body.is_object()) {
    throw ValidationError("model_attributes_type", {Json("body")},
                          "Input should be a valid dictionary or object to extract fields from");
  }
  Checker c{{}, "body"};
  Json out = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const FieldRule& r) { return r.name == it.key(); });
    if (rule == rules.end()) continue;
    if (auto v = c.check(*rule, it.value(), false)) out[rule->name] = std::move(*v);
  }
  // Thrown only after the loop, so that every field has been checked; the partly filled result is
  // then discarded.
  if (!c.issues.empty()) throw ValidationError(std::move(c.issues));
  return out;
}

Json validate_body(const Json& body, const std::vector<FieldRule>& rules) {
  if (!body.is_object()) {
    throw ValidationError("model_attributes_type", {Json("body")},
                          "Input should be a valid dictionary or object to extract fields from");
  }
  Checker c{{}, "body"};
  Json out = Json::object();
  for (const auto& r : rules) {
    auto it = body.find(r.name);
    if (it == body.end()) {
      if (r.required) {
        c.add("missing", r.name, "Field required");
      } else {
        // The default is stored as it is, without any check or conversion, so it must already have
        // the form that callers expect.
        out[r.name] = r.default_value;
      }
      continue;
    }
    if (auto v = c.check(r, *it, false)) out[r.name] = std::move(*v);
  }
  if (!c.issues.empty()) throw ValidationError(std::move(c.issues));
  return out;
}

Json validate_json_body(const Request& request, const std::vector<FieldRule>& rules) {
  // A blank body is reported as a missing body at location ["body"], before any JSON parsing is
  // tried.
  if (str::is_blank(request.body)) {
    throw ValidationError("missing", {Json("body")}, "Field required");
  }
  return validate_body(request.json(), rules);
}

Json validate_query(const Request& request, const std::vector<FieldRule>& rules) {
  Checker c{{}, "query"};
  Json out = Json::object();
  for (const auto& r : rules) {
    auto raw = request.query(r.name);
    if (!raw) {
      if (r.required) {
        c.add("missing", r.name, "Field required");
      } else {
        out[r.name] = r.default_value;
      }
      continue;
    }
    // Query values are always text, so from_text is true and "5" can satisfy an Int rule, which it
    // could not do in a JSON body. Object and Array rules without a conversion refuse every query
    // value.
    if (auto v = c.check(r, Json(*raw), true)) out[r.name] = std::move(*v);
  }
  if (!c.issues.empty()) throw ValidationError(std::move(c.issues));
  return out;
}

// Uses the same parser as integer query fields, so both accept the same spellings; no range is
// checked, and callers must do that themselves.
long long path_int(const Request& request, const std::string& name) {
  auto v = parse_ll(request.param(name));
  if (!v) {
    throw ValidationError("int_parsing", {Json("path"), Json(name)},
                          "Input should be a valid integer, unable to parse string as an integer");
  }
  return *v;
}

}  // namespace ordvena::http
