/*
 * Checks `is_inside` on a real folder tree with a symbolic link in each direction across the
 * root's border, because the answer depends on where a path really leads and not on its spelling.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/path_inside.hpp"
#include "support/temp_dir.hpp"

namespace ordvena {
namespace {

namespace fs = std::filesystem;

TEST(PathInside, RealLocationsDecide) {
  test::TempDir dir;
  const fs::path root = dir / "archive";
  fs::create_directories(root / "a" / "2024");
  fs::create_directories(dir / "outside");
  dir.write("outside/secret.txt", "geheim");
  fs::create_symlink(dir / "outside", root / "link");
  fs::create_symlink(root / "a", dir / "into-archive");

  // `what` is printed on failure, since the paths alone do not show which rule broke.
  struct Case {
    fs::path path;
    bool inside;
    const char* what;
  };
  const Case cases[] = {
      {root / "a", true, "a folder below"},
      {root / "a" / "2024" / "fehlt.pdf", true, "a file that does not exist yet"},
      {root / "a" / ".." / "a" / "2024", true, "dot-dot that stays inside"},
      {root, false, "the root itself"},
      {root / "a" / "..", false, "dot-dot back to the root"},
      {root / ".." / "outside", false, "dot-dot out of it"},
      {dir / "archive-other", false, "a sibling with the same prefix"},
      {root / "link" / "secret.txt", false, "a link inside that points outside"},
      {dir / "into-archive" / "2024", true, "a link outside that points inside"},
  };
  // The root does not count as inside itself, and names are compared whole, so "archive-other" is
  // not below "archive".
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.path, root), c.inside) << c.what;
  EXPECT_TRUE(is_inside(root / "a", root.string() + "/")) << "a trailing separator of the root";
  // Compared with the canonical path because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(resolve_path(root / "link"), fs::canonical(dir / "outside"));
}

}  // namespace
}  // namespace ordvena
