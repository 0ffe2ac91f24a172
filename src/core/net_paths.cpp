/*
 * Tells whether a local path leads to a network share by walking it component by component, so
 * that no link is followed before its target has been checked. A link's target is read as text,
 * brought to its plain form and either recognised as a network path or walked the same way one
 * level deeper. Missing or unreadable components end the walk with no result.
 */
#include "core/net_paths.hpp"

namespace ordvena::netpath {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinkDepth = 8;

std::optional<fs::path> find_remote_link_at(const fs::path& path, int depth) {
  if (path.empty() || is_unc(path.string())) return std::nullopt;
  // This also ends cycles such as a -> b -> a. The non-empty result makes each outer level report
  // its own link.
  if (depth > kMaxLinkDepth) return path;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path current;
  for (const auto& part : absolute) {
    current /= part;
    auto st = fs::symlink_status(current, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    if (!fs::is_symlink(st)) continue;
    auto raw = fs::read_symlink(current, ec);
    if (ec) return std::nullopt;
    const std::string target = normalize_link_target(raw.string());
    if (is_unc(target)) return current;
    const fs::path next = fs::path(target).is_absolute() ? fs::path(target) : current.parent_path() / target;
    if (find_remote_link_at(next, depth + 1)) return current;
  }
  return std::nullopt;
}

}  // namespace

bool is_unc(std::string_view path) noexcept {
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

std::string normalize_link_target(std::string t) {
  for (std::string_view prefix : {"\\??\\UNC\\", "\\\\?\\UNC\\"}) {
    if (t.rfind(prefix, 0) == 0) return "\\\\" + t.substr(prefix.size());
  }
  for (std::string_view prefix : {"\\??\\", "\\\\?\\"}) {
    if (t.rfind(prefix, 0) == 0) return t.substr(prefix.size());
  }
  return t;
}

std::optional<fs::path> find_remote_link(const fs::path& path) { return find_remote_link_at(path, 0); }

}  // namespace ordvena::netpath
