#pragma once
// Serving the built web interface: /assets/... as static files and a catch-all GET that answers
// client-side routes with index.html. API paths never fall through to it.
#include <filesystem>
#include <optional>
#include <string>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::http {

class Router;

// Registers the routes when the folder exists; returns whether it did. Call after every API router.
bool register_web_interface(Router& router, const config::Settings& settings);

// The content type for a file name, by extension.
[[nodiscard]] std::string content_type_for(const std::filesystem::path& file);

// `relative` joined to `root` and resolved (links followed); nullopt when it lies outside `root`.
[[nodiscard]] std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root,
                                                                 const std::string& relative);

}  // namespace ordvena::http
