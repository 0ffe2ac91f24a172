#pragma once
// Row identifiers: random version-4 UUIDs in their 36-character text form.
#include <string>

namespace ordvena::db {

[[nodiscard]] std::string new_uuid();

}  // namespace ordvena::db
