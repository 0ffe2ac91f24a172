#pragma once
// Declarative request validation. Field rules are written once and used for JSON bodies and query
// strings alike; every violation becomes one 422 entry {"type", "loc", "msg", "ctx"?} without the
// submitted value.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/request.hpp"

namespace ordvena::http {

enum class FieldType { String, Int, Number, Bool, Object, Array, Any };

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
};

// Checks a parsed JSON body. Returns an object holding every declared field (absent optional fields
// with their default); unknown keys are dropped. Throws ValidationError listing all violations.
[[nodiscard]] Json validate_body(const Json& body, const std::vector<FieldRule>& rules);
// Parses and checks the request body as JSON against the rules.
[[nodiscard]] Json validate_json_body(const Request& request, const std::vector<FieldRule>& rules);
// Query parameters converted to their declared types; absent ones get the default.
[[nodiscard]] Json validate_query(const Request& request, const std::vector<FieldRule>& rules);
// A whole-number path parameter (422 "int_parsing" otherwise).
[[nodiscard]] long long path_int(const Request& request, const std::string& name);

}  // namespace ordvena::http
