#pragma once
// Reading a model's JSON answer tolerantly: models wrap objects in code fences or in prose. Pure.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace ordvena::analysis {

// The first of these candidates that parses as a JSON object: the whole answer; the content of the
// first fenced code block ("```", optionally "json", a line break, the content, a line break, "```");
// the stretch from the first "{" to the last "}". Nothing for an empty answer or when none parses.
[[nodiscard]] std::optional<Json> parse_json_object_tolerant(std::string_view answer);

}  // namespace ordvena::analysis
