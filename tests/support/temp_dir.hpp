#pragma once
// A fresh folder below the system temp folder, removed with everything in it at scope end.
#include <filesystem>
#include <string>

namespace ordvena::test {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Write a file (creating parent folders) and return its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

private:
  std::filesystem::path path_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& p);

// The repository root (from ORDVENA_SOURCE_DIR, set by CTest) for fixtures under tests/data/.
[[nodiscard]] std::filesystem::path source_dir();

// The build folder (from ORDVENA_BINARY_DIR, set by CTest) holding the executable under test.
[[nodiscard]] std::filesystem::path binary_dir();

}  // namespace ordvena::test
