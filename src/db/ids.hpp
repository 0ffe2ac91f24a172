#pragma once
// Row identifiers: random version-4 UUIDs in their 36-character text form.
#include <string>
#include <string_view>

namespace ordvena::db {

[[nodiscard]] std::string new_uuid();

// Exactly the 8-4-4-4-12 form with lower-case hexadecimal digits (ids that may name a folder).
[[nodiscard]] bool is_lower_uuid(std::string_view id) noexcept;

}  // namespace ordvena::db
