#pragma once
// File validation: extension allowed, size within the limit, content matching the extension; and
// the stored file names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace ordvena::config {
struct Settings;
}

namespace ordvena::intake {

// A rejection whose message goes to the user unchanged.
class FileValidationError : public std::runtime_error {
public:
  FileValidationError(std::string message, std::string filename)
      : std::runtime_error(message), message_(std::move(message)), filename_(std::move(filename)) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::string& filename() const noexcept { return filename_; }

private:
  std::string message_;
  std::string filename_;
};

// A source file (watch folder, network share) that cannot be read right now: try again later.
class SourceUnavailableError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] bool is_allowed_file_type(const std::string& ext, const config::Settings& settings);
[[nodiscard]] std::uint64_t max_upload_bytes(const config::Settings& settings);
// Extension, then the size when known. Reads no content.
void validate_file_metadata(const std::string& original_name, std::optional<std::uint64_t> file_size,
                            const config::Settings& settings);
// Metadata, then the content check of the file at `path` against the extension of `original_name`.
void validate_file(const std::filesystem::path& path, const std::string& original_name, std::uint64_t file_size,
                   const config::Settings& settings);

// Last path component, forbidden characters replaced, underscores collapsed, dots and blanks stripped.
[[nodiscard]] std::string sanitize_filename(const std::string& name);
// Twelve hex characters of a fresh UUID4, "_", the sanitized name.
[[nodiscard]] std::string generate_stored_filename(const std::string& original_name);

}  // namespace ordvena::intake
