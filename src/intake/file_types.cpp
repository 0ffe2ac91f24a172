/*
 * Answers questions about a file type from one static table, whether asked by extension or by the
 * first bytes of a file. Extensions are normalized before the lookup, so spelling, leading dots
 * and aliases make no difference to the is_..._type, MIME and signature checks. The tables are
 * built on first use and never change, which keeps the returned references and pointers valid.
 */
#include "intake/file_types.hpp"

#include <fstream>

#include "core/strings.hpp"

namespace ordvena::intake {

const std::map<std::string, FileTypeInfo>& FILE_TYPES() {
  // The explicit lengths matter for the TIFF signatures: without them the string would end at the
  // zero byte.
  static const std::map<std::string, FileTypeInfo> table = {
      {"pdf", {{std::string("%PDF")}, "application/pdf", FileKind::pdf}},
      {"jpg", {{std::string("\xFF\xD8\xFF")}, "image/jpeg", FileKind::image}},
      {"jpeg", {{std::string("\xFF\xD8\xFF")}, "image/jpeg", FileKind::image}},
      {"png", {{std::string("\x89PNG\r\n\x1A\n", 8)}, "image/png", FileKind::image}},
      {"tiff", {{std::string("II*\0", 4), std::string("MM\0*", 4)}, "image/tiff", FileKind::image}},
      {"bmp", {{std::string("BM")}, "image/bmp", FileKind::image}},
  };
  return table;
}

const std::map<std::string, std::string>& FILE_TYPE_ALIASES() {
  static const std::map<std::string, std::string> aliases = {{"tif", "tiff"}};
  return aliases;
}

const std::map<std::string, std::vector<std::string>>& MAGIC_BYTES() {
  static const auto table = [] {
    std::map<std::string, std::vector<std::string>> m;
    for (const auto& [k, info] : FILE_TYPES()) m[k] = info.magic;
    // An alias must name a key of FILE_TYPES, otherwise at() throws while the table is built.
    for (const auto& [alias, target] : FILE_TYPE_ALIASES()) m[alias] = FILE_TYPES().at(target).magic;
    return m;
  }();
  return table;
}

// ".TIF" becomes "tif" and then "tiff"; an unknown type comes back lower-cased without its leading
// dots, and "..." becomes empty.
std::string normalize_file_type(std::string_view ext) {
  auto t = str::to_lower_ascii(ext);
  auto first = t.find_first_not_of('.');
  t = first == std::string::npos ? std::string() : t.substr(first);
  auto it = FILE_TYPE_ALIASES().find(t);
  return it == FILE_TYPE_ALIASES().end() ? t : it->second;
}

const FileTypeInfo* get_file_type_info(std::string_view ext) {
  auto it = FILE_TYPES().find(normalize_file_type(ext));
  return it == FILE_TYPES().end() ? nullptr : &it->second;
}

bool is_image_type(std::string_view ext) {
  auto* info = get_file_type_info(ext);
  return info && info->kind == FileKind::image;
}

bool is_pdf_type(std::string_view ext) {
  auto* info = get_file_type_info(ext);
  return info && info->kind == FileKind::pdf;
}

std::string mime_type_for(std::string_view ext) {
  auto* info = get_file_type_info(ext);
  return info ? info->mime : "application/octet-stream";
}

bool magic_matches(std::string_view head, std::string_view ext) {
  auto* info = get_file_type_info(ext);
  if (!info) return false;
  for (const auto& sig : info->magic) {
    // A head shorter than the signature yields a shorter piece and so does not match.
    if (head.substr(0, sig.size()) == sig) return true;
  }
  return false;
}

bool validate_magic_bytes(const std::filesystem::path& file, std::string_view ext) {
  if (!get_file_type_info(ext)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char head[MAGIC_READ_BYTES];
  in.read(head, sizeof head);
  // gcount() limits the view to the bytes really read, so a file shorter than the buffer never
  // exposes unset bytes.
  return magic_matches(std::string_view(head, static_cast<std::size_t>(in.gcount())), ext);
}

std::string get_file_extension(std::string_view filename) {
  auto slash = filename.find_last_of('/');
  auto name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not a suffix: ".profile" gives an empty result, "a.tar.GZ"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return str::to_lower_ascii(name.substr(dot + 1));
}

}  // namespace ordvena::intake
