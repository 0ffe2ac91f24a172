/*
 * Writes an archive with `ZipWriter` while its source files are moved and deleted, then reads it
 * back with libzip to compare names and contents.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace ordvena {
namespace {

namespace fs = std::filesystem;

// Maps entry names to contents. Two entries of the same name would collapse into the later one.
std::map<std::string, std::string> entries_of(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // Not a fatal assertion, since those cannot be used in a function that returns a value; hence
  // the explicit return below.
  EXPECT_NE(za, nullptr);
  std::map<std::string, std::string> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // The size is the uncompressed one. Empty entries have nothing to read.
    if (st.size > 0) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  // Releases the archive without writing anything back.
  zip_discard(za);
  return out;
}

// A file is taken when it is added: moving or removing it before the archive is closed changes
// nothing, and links, folders and missing files are refused at once.
TEST(ZipWriter, FilesAreTakenWhenAddedAndLinksAreRefused) {
  test::TempDir dir;
  const auto moved = dir.write("quelle/verschoben.pdf", "eins");
  const auto removed = dir.write("quelle/geloescht.pdf", std::string(300000, 'z'));
  const auto target = dir.write("anderswo/ziel.txt", "nicht hinein");
  fs::create_symlink(target, dir.path() / "quelle/link.pdf");
  fs::create_directory(dir.path() / "quelle/ordner.pdf");

  const fs::path out = dir.path() / "a.zip";
  ZipWriter zip(out);
  EXPECT_TRUE(zip.add_file("a/verschoben.pdf", moved));
  EXPECT_TRUE(zip.add_file("a/geloescht.pdf", removed));
  for (const char* refused : {"link.pdf", "ordner.pdf", "fehlt.pdf"}) {
    // A refusal is only a false result: the writer stays usable, and the entries added before and
    // after still arrive.
    EXPECT_FALSE(zip.add_file(std::string("a/") + refused, dir.path() / "quelle" / refused)) << refused;
  }
  fs::rename(moved, dir.path() / "anderswo/verschoben.pdf");
  fs::remove(removed);
  zip.add_bytes("liste.txt", "x");
  // Must come before reading, as closing completes the archive.
  zip.close();

  auto entries = entries_of(out);
  // Comparing the whole map also proves that no refused name got in.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"a/geloescht.pdf", std::string(300000, 'z')},
                                                         {"a/verschoben.pdf", "eins"},
                                                         {"liste.txt", "x"}}));
}

}  // namespace
}  // namespace ordvena
