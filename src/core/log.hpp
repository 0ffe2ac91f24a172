#pragma once
// Named loggers ("ordvena", "ordvena.archive", ...) writing one line per entry:
//   2026-12-15 10:00:00,123 [WARNING] ordvena.archive: message
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace ordvena::logging {

// The logger with this name, created on first use. All loggers share one set of sinks.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(const std::string& name);

// Set the level from its name (DEBUG, INFO, WARNING, ERROR, CRITICAL; case-insensitive, unknown
// means INFO) and mark logging as configured.
void configure(std::string_view level_name);
[[nodiscard]] bool is_configured();

// Extra sinks, used by tests to read what was logged.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace ordvena::logging
