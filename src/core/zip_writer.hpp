#pragma once
// Writes a ZIP archive with libzip, deflate-compressed, entry names in UTF-8. Files are read only
// when the archive is closed, in pieces, so nothing large is held in memory; added byte buffers are
// kept until then. An archive that is not closed is discarded. Blocking: use it on a worker thread.
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

struct zip;

namespace ordvena {

class ZipWriter {
public:
  // `cancelled` (when given) is asked while the archive is written; true stops the writing with an
  // error and leaves no archive. It must outlive the writer.
  explicit ZipWriter(const std::filesystem::path& path, const std::function<bool()>* cancelled = nullptr);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add_dir(const std::string& name);
  // False when the file cannot be opened (nothing is added then).
  [[nodiscard]] bool add_file(const std::string& entry, const std::filesystem::path& file);
  void add_bytes(const std::string& entry, std::string data);
  // Writes the archive; throws std::runtime_error when that fails or is cancelled.
  void close();

private:
  void add_source(const std::string& entry, void* source);
  [[noreturn]] void fail(const std::string& what);

  struct zip* za_ = nullptr;
  std::deque<std::string> buffers_;
};

}  // namespace ordvena
