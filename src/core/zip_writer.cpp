#include "core/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace ordvena {

ZipWriter::ZipWriter(const std::filesystem::path& path, const std::function<bool()>* cancelled) {
  int err = 0;
  za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za_) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("ZIP-Datei kann nicht angelegt werden: " + msg);
  }
  if (cancelled && *cancelled) {
    zip_register_cancel_callback_with_state(
        za_, [](zip_t*, void* state) { return (*static_cast<const std::function<bool()>*>(state))() ? 1 : 0; },
        nullptr, const_cast<std::function<bool()>*>(cancelled));
  }
}

ZipWriter::~ZipWriter() {
  if (za_) zip_discard(za_);
}

void ZipWriter::add_dir(const std::string& name) {
  if (zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail("Ordner " + name);
}

bool ZipWriter::add_file(const std::string& entry, const std::filesystem::path& file) {
  // Opened now, not when the archive is closed: a file moved or removed after this point is still
  // read in full from the open descriptor. A link is never followed, and only a regular file counts.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      throw std::system_error(errno, std::generic_category(), "ZIP-Eintrag " + entry + ": zu viele offene Dateien");
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::FILE* fp = ::fdopen(fd, "rb");
  if (!fp) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "ZIP-Eintrag " + entry);
  }
  std::setvbuf(fp, nullptr, _IONBF, 0);  // libzip reads in blocks of its own; no buffer per open file
  zip_source_t* src = zip_source_filep(za_, fp, 0, -1);  // owns the stream from here on
  if (!src) {
    std::fclose(fp);
    fail(entry);
  }
  add_source(entry, src);
  return true;
}

void ZipWriter::add_bytes(const std::string& entry, std::string data) {
  const std::string& kept = buffers_.emplace_back(std::move(data));
  zip_source_t* src = zip_source_buffer(za_, kept.data(), kept.size(), 0);
  if (!src) fail(entry);
  add_source(entry, src);
}

void ZipWriter::close() {
  if (zip_close(za_) < 0) fail("Abschluss");
  za_ = nullptr;
}

void ZipWriter::add_source(const std::string& entry, void* source) {
  auto* src = static_cast<zip_source_t*>(source);
  const zip_int64_t index = zip_file_add(za_, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    fail(entry);
  }
  if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0) fail(entry);
}

void ZipWriter::fail(const std::string& what) {
  throw std::runtime_error("ZIP-Fehler (" + what + "): " + zip_strerror(za_));
}

}  // namespace ordvena
