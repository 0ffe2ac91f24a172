/*
 * Decides whether an incoming file is accepted and builds the name it is stored under. Checks run
 * from cheap to costly: the extension, the size when known, then the content on disk. The first
 * failure throws FileValidationError with a German message; a normal return means accepted.
 */
#include "intake/validation.hpp"

#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "db/ids.hpp"
#include "intake/file_types.hpp"

namespace ordvena::intake {

// Both sides go through the same normalisation, so spellings it maps to one form match. An empty
// list refuses every type.
bool is_allowed_file_type(const std::string& ext, const config::Settings& settings) {
  auto wanted = normalize_file_type(ext);
  for (const auto& allowed : settings.allowed_file_types_list()) {
    if (normalize_file_type(allowed) == wanted) return true;
  }
  return false;
}

// Widening before multiplying keeps the product in 64 bits: 4096 MB is 4294967296 bytes, one more
// than 32 bits hold.
std::uint64_t max_upload_bytes(const config::Settings& settings) {
  return static_cast<std::uint64_t>(settings.MAX_UPLOAD_SIZE_MB) * 1024u * 1024u;
}

void validate_file_metadata(const std::string& original_name, std::optional<std::uint64_t> file_size,
                            const config::Settings& settings) {
  auto ext = get_file_extension(original_name);
  if (!is_allowed_file_type(ext, settings)) {
    throw FileValidationError(
        "Dateityp '." + ext + "' nicht erlaubt. Erlaubt: " + str::join(settings.allowed_file_types_list(), ", "),
        original_name);
  }
  // A size equal to the limit passes: at 50 MB, 52428800 bytes are accepted and 52428801 refused.
  if (file_size && *file_size > max_upload_bytes(settings)) {
    throw FileValidationError(fmt::format("Datei zu gro\u00df ({:.1f} MB). Maximum: {} MB",
                                          static_cast<double>(*file_size) / 1048576.0, settings.MAX_UPLOAD_SIZE_MB),
                              original_name);
  }
}

void validate_file(const std::filesystem::path& path, const std::string& original_name, std::uint64_t file_size,
                   const config::Settings& settings) {
  validate_file_metadata(original_name, file_size, settings);
  auto ext = get_file_extension(original_name);
  if (!validate_magic_bytes(path, ext)) {
    throw FileValidationError("Dateiinhalt stimmt nicht mit Dateityp '." + ext + "' \u00fcberein", original_name);
  }
  logging::get("ordvena")->debug("Datei validiert: {} ({}, {} bytes)", str::quoted(original_name), ext, file_size);
}

std::string sanitize_filename(const std::string& name) {
  auto slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string replaced;
  for (char c : base) {
    // Where char is signed, UTF-8 bytes above 0x7F are negative and would count as control
    // characters without this cast.
    auto u = static_cast<unsigned char>(c);
    bool bad = u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    char out = bad ? '_' : c;
    // Underscores already in the name collapse too: "a_<>b" becomes "a_b".
    if (out == '_' && !replaced.empty() && replaced.back() == '_') continue;
    replaced += out;
  }
  // Nothing is left of names such as ".." or "dir/", hence the fixed fallback.
  auto first = replaced.find_first_not_of(". ");
  if (first == std::string::npos) return "unnamed";
  auto last = replaced.find_last_not_of(". ");
  return replaced.substr(first, last - first + 1);
}

std::string generate_stored_filename(const std::string& original_name) {
  auto uuid = db::new_uuid();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += c;
    if (hex.size() == 12) break;
  }
  return hex + "_" + sanitize_filename(original_name);
}

}  // namespace ordvena::intake
