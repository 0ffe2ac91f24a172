#pragma once
// Whether a path lies inside a folder, judged on the real locations: links are resolved as far as the
// path exists, so that a link inside the folder that points elsewhere does not count as inside.
#include <filesystem>

namespace ordvena {

// The path as an absolute, normalised path with links resolved as far as it exists; the lexical form
// when the file system cannot tell.
[[nodiscard]] std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether `path` lies strictly inside `root` (both resolved; the root itself is not inside).
[[nodiscard]] bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace ordvena
