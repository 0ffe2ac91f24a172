#pragma once
// The error hierarchy shared by every area. Errors carry what the client may see (a fixed German
// text or a JSON detail) apart from what is logged. HTTP status numbers are plain data here; only the
// HTTP layer turns an error into an answer.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace ordvena {

// An error with a client-visible status and detail. `extra` holds additional top-level keys of the
// error body (for example "task" for task conflicts or "code" for split errors).
class ApiError : public std::runtime_error {
public:
  ApiError(int status, std::string detail, Json extra = Json::object())
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)), extra_(std::move(extra)) {}
  ApiError(int status, Json detail, Json extra)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status), detail_(std::move(detail)), extra_(std::move(extra)) {}

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const Json& detail() const noexcept { return detail_; }
  [[nodiscard]] const Json& extra() const noexcept { return extra_; }

private:
  int status_;
  Json detail_;
  Json extra_;
};

// One entry of a 422 answer: {"type", "loc", "msg", "ctx"?}. The submitted value is never echoed.
struct ValidationIssue {
  std::string type;            // e.g. "missing", "int_parsing", "string_too_long", "value_error"
  std::vector<Json> loc;       // e.g. {"body", "name"} or {"query", "limit"}
  std::string msg;
  Json ctx = nullptr;          // optional context object
};

class ValidationError : public std::runtime_error {
public:
  explicit ValidationError(std::vector<ValidationIssue> issues)
      : std::runtime_error("Validierungsfehler"), issues_(std::move(issues)) {}
  ValidationError(std::string type, std::vector<Json> loc, std::string msg, Json ctx = nullptr)
      : std::runtime_error(msg), issues_{ValidationIssue{std::move(type), std::move(loc), std::move(msg), std::move(ctx)}} {}

  [[nodiscard]] const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }
  [[nodiscard]] Json to_json() const;

private:
  std::vector<ValidationIssue> issues_;
};

// Shorthands for the common handler errors.
[[nodiscard]] inline ApiError not_found(std::string detail) { return ApiError(404, std::move(detail)); }
[[nodiscard]] inline ApiError bad_request(std::string detail) { return ApiError(400, std::move(detail)); }
[[nodiscard]] inline ApiError conflict(std::string detail) { return ApiError(409, std::move(detail)); }

// "Interner Fehler (<type name>) — Details im Server-Log." for errors stored in jobs, tasks and run
// items: the raw message of an unexpected exception never reaches a stored text.
[[nodiscard]] std::string internal_error_message(const std::exception& e);

// The readable type name of an exception (demangled, without namespaces).
[[nodiscard]] std::string exception_type_name(const std::exception& e);

}  // namespace ordvena
