#pragma once
// The stored texts of an enum, in the order of its table: the one list for validation rules, filters
// and answer checks.
#include <string>
#include <vector>

#include "db/models.hpp"

namespace ordvena::db {

template <class E>
[[nodiscard]] const std::vector<std::string>& stored_values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> out;
    for (const auto& entry : EnumTable<E>::entries) out.emplace_back(entry.stored);
    return out;
  }();
  return values;
}

}  // namespace ordvena::db
