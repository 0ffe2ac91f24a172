#pragma once
// Declarative request validation. Field rules are written once and used for JSON bodies and query
// strings alike; every violation becomes one 422 entry {"type", "loc", "msg", "ctx"?} without the
// submitted value.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "http/request.hpp"

namespace ordvena::http {

enum class FieldType { String, Int, Number, Bool, Object, Array, Any };

// Where a field's own conversion records why it rejected a value (one 422 entry each).
class FieldIssues {
public:
  FieldIssues(std::vector<ValidationIssue>& issues, std::string where, std::string field)
      : issues_(&issues), where_(std::move(where)), field_(std::move(field)) {}
  void add(const std::string& type, const std::string& msg, Json ctx = nullptr);
  // The "value_error" entry with a text of our own ("Value error, <text>").
  void value_error(const std::string& text);
  [[nodiscard]] const std::string& field() const noexcept { return field_; }

private:
  std::vector<ValidationIssue>* issues_;
  std::string where_;
  std::string field_;
};

// A field's own conversion: the stored form of a present, non-null value, or nullopt after recording
// the reason in `issues`. It replaces the type, length and range checks of the rule.
using FieldConvert = std::function<std::optional<Json>(const Json& value, FieldIssues& issues)>;

struct FieldRule {
  std::string name;
  FieldType type = FieldType::String;
  bool required = true;
  bool nullable = false;
  std::optional<std::size_t> min_length;  // strings: code points; arrays: items
  std::optional<std::size_t> max_length;
  std::optional<double> ge, le, gt, lt;
  std::vector<std::string> choices;  // allowed literal texts
  Json default_value = nullptr;      // used when an optional field is absent
  bool trim = false;                 // strings: surrounding white space removed before the checks
  bool blank_is_null = false;        // an empty or white-space string counts as null
  std::optional<std::string> null_error;  // null refused with this text instead of the type error
  FieldConvert convert;

  // Builders for readable rule tables.
  static FieldRule make(std::string name, FieldType type) {
    FieldRule r;
    r.name = std::move(name);
    r.type = type;
    return r;
  }
  static FieldRule string(std::string name) { return make(std::move(name), FieldType::String); }
  static FieldRule integer(std::string name) { return make(std::move(name), FieldType::Int); }
  static FieldRule number(std::string name) { return make(std::move(name), FieldType::Number); }
  static FieldRule boolean(std::string name) { return make(std::move(name), FieldType::Bool); }
  static FieldRule object(std::string name) { return make(std::move(name), FieldType::Object); }
  static FieldRule array(std::string name) { return make(std::move(name), FieldType::Array); }
  FieldRule& optional(Json def = nullptr) {
    required = false;
    default_value = std::move(def);
    return *this;
  }
  FieldRule& allow_null() {
    nullable = true;
    return *this;
  }
  FieldRule& length(std::optional<std::size_t> min, std::optional<std::size_t> max) {
    min_length = min;
    max_length = max;
    return *this;
  }
  FieldRule& range_ge(double v) {
    ge = v;
    return *this;
  }
  FieldRule& range_le(double v) {
    le = v;
    return *this;
  }
  FieldRule& range_gt(double v) {
    gt = v;
    return *this;
  }
  FieldRule& one_of(std::vector<std::string> values) {
    choices = std::move(values);
    return *this;
  }
  FieldRule& trimmed() {
    trim = true;
    return *this;
  }
  FieldRule& blank_as_null() {
    blank_is_null = true;
    nullable = true;
    return *this;
  }
  FieldRule& refuse_null(std::string text) {
    null_error = std::move(text);
    return *this;
  }
  FieldRule& converted(FieldConvert fn) {
    convert = std::move(fn);
    return *this;
  }
};

// Checks a parsed JSON body. Returns an object holding every declared field (absent optional fields
// with their default); unknown keys are dropped. Throws ValidationError listing all violations.
[[nodiscard]] Json validate_body(const Json& body, const std::vector<FieldRule>& rules);
// Checks a partial update: only the fields present in the body are checked and returned (in the body's
// key order); unknown keys are dropped. Throws ValidationError listing all violations.
[[nodiscard]] Json validate_patch(const Json& body, const std::vector<FieldRule>& rules);
// Parses and checks the request body as JSON against the rules.
[[nodiscard]] Json validate_json_body(const Request& request, const std::vector<FieldRule>& rules);
// Query parameters converted to their declared types; absent ones get the default.
[[nodiscard]] Json validate_query(const Request& request, const std::vector<FieldRule>& rules);
// A whole-number path parameter (422 "int_parsing" otherwise).
[[nodiscard]] long long path_int(const Request& request, const std::string& name);

}  // namespace ordvena::http
