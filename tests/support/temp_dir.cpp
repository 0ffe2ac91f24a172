/*
 * Gives each test a folder of its own that disappears with the TempDir object, plus helpers to
 * read files and to find the source and build trees.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ordvena::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("ordvena-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // Returns false when the name is already taken or creation fails, and the loop then tries
    // another random name, up to 100 times.
    if (std::filesystem::create_directory(candidate, ec)) {
      // Resolves symbolic links, so paths compare equal to those a program under test has
      // canonicalised.
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first so that tests that made folders read-only do not leak them.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator moves on, so a locked folder is opened up before its contents are
    // visited.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// `rel` must be relative, since joining an absolute path would replace path_. Missing parent
// folders are created and an existing file is overwritten.
std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment variable wins; otherwise three steps up lead from
// <source>/tests/support/temp_dir.cpp to <source>.
std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("ORDVENA_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::filesystem::path binary_dir() {
  if (const char* dir = std::getenv("ORDVENA_BINARY_DIR")) return dir;
  // Test executables live in <build>/tests/<area>/.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

}  // namespace ordvena::test
