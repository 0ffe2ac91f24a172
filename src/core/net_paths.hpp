#pragma once
// Network paths in the Windows forms that configurations and link targets carry: "\\server\share"
// (also written with "/"), and links that lead to such a path. Blocking (reads link targets).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ordvena::netpath {

// "\\server\share" or "//server/share" ("/" read as "\").
[[nodiscard]] bool is_unc(std::string_view path) noexcept;

// Link targets in their device forms ("\??\UNC\server\share", "\\?\C:\x") name the same thing as the
// plain forms; returns the plain form.
[[nodiscard]] std::string normalize_link_target(std::string target);

// The first component of a local path that is a link leading (possibly through further links) to a
// network path, checked without following any link; none when there is none. Chains deeper than a
// few links count as leading somewhere unknown (the path itself is returned).
[[nodiscard]] std::optional<std::filesystem::path> find_remote_link(const std::filesystem::path& path);

}  // namespace ordvena::netpath
