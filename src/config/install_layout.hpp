#pragma once
// Where the program runs from. The installed build (the packaged program of the native mode) is
// recognised by a build-time switch (-DORDVENA_INSTALLED_BUILD=ON); its layout is
// <install>/backend/<executable>, <install>/bin, <install>/frontend, <install>/VERSION.
#include <filesystem>
#include <optional>

namespace ordvena::config {

[[nodiscard]] bool is_installed_build();
// The folder holding the running executable.
[[nodiscard]] std::filesystem::path executable_dir();
// In the installed build the parent of the executable's folder; otherwise none.
[[nodiscard]] std::optional<std::filesystem::path> native_install_dir();
// The root of the source tree this program was built from.
[[nodiscard]] std::filesystem::path source_root();

// Tests pretend to be the installed build rooted at `install_dir` (nullopt restores the real answer).
void set_install_override_for_tests(std::optional<std::filesystem::path> install_dir);

}  // namespace ordvena::config

namespace ordvena::config {
struct Settings;
// The folder of the built web interface: always <install>/frontend in the installed build (a
// configuration file in the writable data folder must not turn the route into a file server),
// otherwise FRONTEND_DIST_DIR; when that is empty, web/dist of the source tree if an interface was
// built there (scripts/run.sh does); otherwise none.
[[nodiscard]] std::optional<std::filesystem::path> frontend_dist_dir(const Settings& settings);
}  // namespace ordvena::config
