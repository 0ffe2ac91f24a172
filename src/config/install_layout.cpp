#include "config/install_layout.hpp"

#include <unistd.h>

#include <mutex>

namespace ordvena::config {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;

}  // namespace

bool is_installed_build() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return true;
  }
#ifdef ORDVENA_INSTALLED_BUILD
  return true;
#else
  return false;
#endif
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::optional<std::filesystem::path> native_install_dir() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return g_override;
  }
  if (!is_installed_build()) return std::nullopt;
  return executable_dir().parent_path();
}

std::filesystem::path source_root() { return ORDVENA_SOURCE_ROOT; }

void set_install_override_for_tests(std::optional<std::filesystem::path> install_dir) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(install_dir);
}

}  // namespace ordvena::config

#include "config/settings.hpp"

namespace ordvena::config {

std::optional<std::filesystem::path> frontend_dist_dir(const Settings& settings) {
  if (auto install = native_install_dir()) return *install / "frontend";
  if (!settings.FRONTEND_DIST_DIR.empty()) return std::filesystem::path(settings.FRONTEND_DIST_DIR);
  // Without a configured folder, a program run from its source tree serves the interface that
  // scripts/run.sh built there (web/dist), so the first start already opens a working interface.
  std::error_code ec;
  auto built = source_root() / "web" / "dist";
  if (std::filesystem::is_regular_file(built / "index.html", ec)) return built;
  return std::nullopt;
}

}  // namespace ordvena::config
