#pragma once
// The files whose presence marks a container ("/.dockerenv", "/run/.containerenv"); one of them
// present makes the deployment mode "docker". Tests point them at files of their own so that the
// container mode comes about as at a real start, through the settings.
#include <string>
#include <vector>

namespace ordvena::config {

[[nodiscard]] std::vector<std::string> container_marker_files();
// Replaces the marker files (an empty list restores the real ones).
void set_container_marker_files_for_tests(std::vector<std::string> files);

}  // namespace ordvena::config
