#pragma once
// JSON everywhere in the program is nlohmann's ordered variant: answers keep the key order in which
// the code builds them.
#include <nlohmann/json.hpp>

namespace ordvena {
using Json = nlohmann::ordered_json;
}  // namespace ordvena
