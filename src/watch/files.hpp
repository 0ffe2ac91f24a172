#pragma once
// File rules of the watch folder: which files are candidates, file signatures, the link test and
// moving a file aside into "verarbeitet" or "rejected" without overwriting. All functions block.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::watch {

inline constexpr const char* REJECTED_DIR = "rejected";
inline constexpr const char* PROCESSED_DIR = "verarbeitet";
inline constexpr std::array<std::string_view, 6> IGNORED_SUFFIXES = {".tmp",      ".part",     ".partial",
                                                                     ".crdownload", ".download", ".filepart"};

// Size and modification time (nanoseconds), read without following links.
struct FileSignature {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// None when the file is gone (or is no longer a regular file).
[[nodiscard]] std::optional<FileSignature> read_signature(const std::filesystem::path& path);

// A symbolic link (examined without following it). Windows junctions and symbolic-link reparse
// points count as links there; other reparse points are ordinary files.
[[nodiscard]] bool is_link(const std::filesystem::path& path);

// Whether another process still holds the file open for writing. Only Windows can tell (an exclusive
// open fails with a sharing violation); elsewhere a file is never considered held.
[[nodiscard]] bool is_held_open(const std::filesystem::path& path);

// The name rules alone: not hidden ("."), not an Office lock file ("~$"), no ignored ending, and an
// allowed extension (aliases included).
[[nodiscard]] bool is_candidate_name(const std::string& name, const config::Settings& settings);
// The name rules plus: the file lies directly in the watch folder (its resolved parent is the
// resolved watch folder, given here already resolved).
[[nodiscard]] bool is_candidate(const std::filesystem::path& file, const std::filesystem::path& resolved_watch_dir,
                                const config::Settings& settings);

// The folder resolved as far as it exists (links followed), for comparisons.
[[nodiscard]] std::filesystem::path resolve_dir(const std::filesystem::path& folder);

// A free destination in `folder` for `name`: the name itself; else stem + "_" + stamp + extension;
// else with "_1", "_2", ... after the stamp. `stamp` is the local time as YYYYMMDD-HHMMSS.
[[nodiscard]] std::filesystem::path free_destination(const std::filesystem::path& folder, const std::string& name,
                                                     const std::string& stamp);

// Moves `file` into the subfolder `sub` of the watch folder, with the logs of the watch folder. The
// subfolder is created if missing (no parents) and refused when it is a link, not a folder, or not
// directly inside the watch folder. Returns the destination, or none when the file stayed.
std::optional<std::filesystem::path> move_into_subfolder(const std::filesystem::path& watch_dir,
                                                         const std::filesystem::path& file, const std::string& sub,
                                                         const std::string& stamp);

}  // namespace ordvena::watch
