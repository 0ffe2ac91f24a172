#pragma once
// The machine-readable API description built from the registered routes, and the two
// documentation pages (/docs and /redoc) that render it.
#include <string>

#include "core/json.hpp"

namespace ordvena::http {

class Router;

[[nodiscard]] Json build_openapi(const Router& router, const std::string& version);
// Registers /openapi.json, /docs and /redoc (call only when ENABLE_API_DOCS is on).
void register_api_docs(Router& router, std::string version);

}  // namespace ordvena::http
