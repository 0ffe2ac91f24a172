/*
 * Resolves both paths and compares them component by component, so that /data/ab does not count as
 * inside /data/a, as it would in a plain text prefix test.
 */
#include "core/path_inside.hpp"

namespace ordvena {

namespace fs = std::filesystem;

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return resolved;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  const fs::path p = resolve_path(path);
  const fs::path r = resolve_path(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  // The root has matched; only a further non-empty component makes the path strictly inside, so a
  // trailing separator alone is not enough.
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) return true;
  return false;
}

}  // namespace ordvena
