#pragma once
// The scripted model's combined analysis answer that most suites file: an electricity bill, with
// every key of the answer schema set. A case changes only the keys it is about.
#include "core/json.hpp"

namespace ordvena::test {

[[nodiscard]] Json invoice_answer();

}  // namespace ordvena::test
