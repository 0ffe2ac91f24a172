#pragma once
// The table of supported file types: the one source for validation, thumbnails, OCR and the MIME
// type of downloads.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::intake {

enum class FileKind { pdf, image };

struct FileTypeInfo {
  std::vector<std::string> magic;  // byte signatures, any one matches
  std::string mime;
  FileKind kind;
};

[[nodiscard]] const std::map<std::string, FileTypeInfo>& FILE_TYPES();
[[nodiscard]] const std::map<std::string, std::string>& FILE_TYPE_ALIASES();
// Every key and alias with its signatures.
[[nodiscard]] const std::map<std::string, std::vector<std::string>>& MAGIC_BYTES();
inline constexpr std::size_t MAGIC_READ_BYTES = 8;

[[nodiscard]] std::string normalize_file_type(std::string_view ext);
[[nodiscard]] const FileTypeInfo* get_file_type_info(std::string_view ext);
[[nodiscard]] bool is_image_type(std::string_view ext);
[[nodiscard]] bool is_pdf_type(std::string_view ext);
[[nodiscard]] std::string mime_type_for(std::string_view ext);
// False for an unknown type or an unreadable file; else whether the first 8 bytes begin with a signature.
[[nodiscard]] bool validate_magic_bytes(const std::filesystem::path& file, std::string_view ext);
[[nodiscard]] bool magic_matches(std::string_view head, std::string_view ext);
// Suffix of the last path component after its last dot, lower case, without the dot.
[[nodiscard]] std::string get_file_extension(std::string_view filename);

}  // namespace ordvena::intake
