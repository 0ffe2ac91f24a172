#pragma once
// Start-up helpers: data folders, version lookup, bundled OCR/PDF tools and the effective watch
// folder for the installer's scripts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::startup {

// A network path: after turning every "/" into "\", it begins with two backslashes.
[[nodiscard]] bool is_network_path(const std::string& path);

// Creates UPLOAD_DIR, WATCH_DIR, ARCHIVE_DIR, THUMBNAIL_DIR, split_dir and EXPORT_DIR (in this order,
// with parents; empty values skipped). A watch or export folder on a network path is never touched
// here. Returns the folders created or confirmed, in order.
std::vector<std::string> ensure_startup_dirs(const config::Settings& settings);

// The first non-empty, trimmed content of VERSION (working directory), data/.version (working
// directory), then <install>/VERSION in the installed build or VERSION at the source root; else "unknown".
[[nodiscard]] std::string read_app_version();

// The Tesseract program name on this platform.
#ifdef _WIN32
inline constexpr const char* TESSERACT_EXE_NAME = "tesseract.exe";
#else
inline constexpr const char* TESSERACT_EXE_NAME = "tesseract";
#endif

struct ToolLocation {
  std::optional<std::filesystem::path> tool_dir;  // none: the system search path is used
  std::optional<std::filesystem::path> tesseract_cmd;
  std::optional<std::filesystem::path> tessdata;
  std::optional<std::filesystem::path> poppler;
};

// Finds the bundled tool folder (<install>/bin in the installed build, else <source root>/bin; only a
// folder holding the Tesseract program counts) without changing anything.
[[nodiscard]] ToolLocation find_bundled_tools(const std::optional<std::filesystem::path>& install_dir,
                                              const std::filesystem::path& source_root);
// Applies a location to the process: PATH, TESSDATA_PREFIX, POPPLER_PATH and the log lines.
void apply_tool_location(const ToolLocation& location);
// Both steps for this process, once; later calls are harmless.
const ToolLocation& locate_tools();
// The Tesseract command to run ("tesseract" from the search path unless a bundled one was found).
[[nodiscard]] std::string tesseract_cmd();

// The effective watch folder: the database setting watch_dir if the database file exists and holds a
// non-empty value, else WATCH_DIR. Network paths come back unchanged, others as absolute paths.
[[nodiscard]] std::string read_watch_dir(const config::Settings& settings);

}  // namespace ordvena::startup
