#pragma once
// The previous search, list and counter implementations, for side-by-side timings (see baseline.cpp).
#include <chrono>

#include "core/json.hpp"
#include "db/database.hpp"
#include "documents/documents.hpp"
#include "search/search_service.hpp"

namespace ordvena::config {
struct Settings;
}

namespace ordvena::bench {

[[nodiscard]] Json baseline_search(db::Database& database, const search::SearchParams& p);
[[nodiscard]] Json baseline_list(db::Session& s, const documents::ListParams& p);
[[nodiscard]] Json baseline_stats(db::Session& s, const config::Settings& settings,
                                  std::chrono::system_clock::time_point now);

}  // namespace ordvena::bench
