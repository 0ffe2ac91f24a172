#pragma once
// Preview pictures for document lists: THUMBNAIL_DIR/{job_id}.png. Blocking (decoding, Poppler,
// file writes): run on a worker thread with `co_await offload(pool, ...)`. Never throws.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::processing {

// Writes the thumbnail of an image (first frame) or PDF (page 1) fitted into
// max_size x max_size (never enlarged) and returns its path; nullopt for other types and on any
// error (logged under "ordvena.thumbnail").
[[nodiscard]] std::optional<std::filesystem::path> generate_thumbnail(const std::filesystem::path& path,
                                                                      std::string_view file_type,
                                                                      const std::string& job_id,
                                                                      const config::Settings& settings);
[[nodiscard]] std::optional<std::filesystem::path> generate_thumbnail(const std::filesystem::path& path,
                                                                      std::string_view file_type,
                                                                      const std::string& job_id,
                                                                      const std::filesystem::path& thumbnail_dir,
                                                                      int max_size);

}  // namespace ordvena::processing
