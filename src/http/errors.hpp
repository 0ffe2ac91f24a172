#pragma once
// The one place where exceptions become JSON error answers.
#include <exception>

#include "http/request.hpp"

namespace ordvena::http {

inline constexpr const char* INTERNAL_SERVER_ERROR_DETAIL = "Interner Serverfehler";

// ApiError -> its status and {"detail": ..., extra keys}; ValidationError -> 422 with the entries;
// anything else -> 500 {"detail": "Interner Serverfehler"} and the log line with the details.
[[nodiscard]] Response error_response(std::exception_ptr error, const Request& request);

// {"detail": text} with the given status.
[[nodiscard]] Response detail_response(int status, const std::string& detail);

}  // namespace ordvena::http
