// Candidate rule, destinations without overwriting and moves into the subfolders.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"
#include "watch/files.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace ordvena;

namespace {

struct NameCase {
  const char* name;
  bool candidate;
};

// The last extension decides, whatever its case, so a finished scan passes and "scan.pdf.part"
// does not. "tif" is accepted although the default list names only "tiff". Hidden files and names
// starting with "~$" are refused even when they end in .pdf.
TEST(WatchCandidates, NameRules) {
  config::Settings s;  // pdf,jpg,jpeg,png,tiff,bmp
  const NameCase cases[] = {
      {"scan.pdf", true},          {"SCAN.PDF", true},         {"foto.jpeg", true},
      {"seite.tif", true},         {"seite.TIFF", true},       {"scan.pdf.part", false},
      {"scan.PDF.Part", false},    {"x.pdf.tmp", false},       {"x.pdf.partial", false},
      {"x.pdf.crdownload", false}, {"x.pdf.download", false},  {"x.pdf.filepart", false},
      {".DS_Store", false},        {".versteckt.pdf", false},  {"~$brief.docx", false},
      {"~$brief.pdf", false},      {"Thumbs.db", false},       {"desktop.ini", false},
      {"brief.docx", false},       {"ohne_endung", false},
  };
  for (const auto& c : cases) EXPECT_EQ(watch::is_candidate_name(c.name, s), c.candidate) << c.name;

  // The same settings object is changed between calls, so the list of types has to be read anew
  // for each name.
  s.ALLOWED_FILE_TYPES = "pdf";
  EXPECT_FALSE(watch::is_candidate_name("foto.jpg", s));
}

TEST(WatchCandidates, OnlyFilesDirectlyInTheFolder) {
  test::TempDir dir;
  config::Settings s;
  auto inner = dir.write("watch/scan.pdf", "%PDF-1.4");
  auto deeper = dir.write("watch/sub/scan.pdf", "%PDF-1.4");
  // The folder is resolved once and passed in, and the candidate's own parent is compared with it.
  // A file one level deeper has the right name but the wrong parent.
  const auto resolved = watch::resolve_dir(dir / "watch");
  EXPECT_TRUE(watch::is_candidate(inner, resolved, s));
  EXPECT_FALSE(watch::is_candidate(deeper, resolved, s));
  // The same folder reached through a link still counts as the folder itself.
  fs::create_directory_symlink(dir / "watch", dir / "alias");
  EXPECT_TRUE(watch::is_candidate(dir / "alias" / "scan.pdf", resolved, s));
}

TEST(WatchMoves, DestinationNeverOverwrites) {
  test::TempDir dir;
  const auto folder = dir / "rejected";
  fs::create_directories(folder);
  const std::string stamp = "20261215-101112";
  // The call only picks a name and creates nothing, which is why the test writes each file itself
  // before asking again. First comes the plain name, then the one with the stamp, then a counter
  // from 1 upwards.
  EXPECT_EQ(watch::free_destination(folder, "rechnung.pdf", stamp), folder / "rechnung.pdf");
  dir.write("rejected/rechnung.pdf", "a");
  EXPECT_EQ(watch::free_destination(folder, "rechnung.pdf", stamp), folder / "rechnung_20261215-101112.pdf");
  dir.write("rejected/rechnung_20261215-101112.pdf", "b");
  EXPECT_EQ(watch::free_destination(folder, "rechnung.pdf", stamp), folder / "rechnung_20261215-101112_1.pdf");
  dir.write("rejected/rechnung_20261215-101112_1.pdf", "c");
  EXPECT_EQ(watch::free_destination(folder, "rechnung.pdf", stamp), folder / "rechnung_20261215-101112_2.pdf");
  // A dangling link occupies its name as well.
  fs::create_symlink(dir / "nirgends", folder / "brief.pdf");
  EXPECT_EQ(watch::free_destination(folder, "brief.pdf", stamp), folder / "brief_20261215-101112.pdf");
}

TEST(WatchMoves, MovesIntoSubfolderCreatedOnDemand) {
  test::TempDir dir;
  test::LogCapture logs;
  // Neither "rejected" nor "verarbeitet" exists at this point; each is created by the first move
  // into it.
  auto file = dir.write("watch/rechnung.pdf", "kein pdf");
  auto dest = watch::move_into_subfolder(dir / "watch", file, watch::REJECTED_DIR, "20261215-101112");
  // Stops the test here on failure, because the optional is dereferenced next.
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, dir / "watch" / "rejected" / "rechnung.pdf");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test::read_file(*dest), "kein pdf");
  EXPECT_TRUE(logs.contains("Datei verschoben nach rejected: " + dest->string())) << logs.dump();

  // Same name and same stamp as before. The plain name is now taken in "rejected", so the move
  // falls back to the stamped one and both files survive.
  auto second = dir.write("watch/rechnung.pdf", "zweite");
  dest = watch::move_into_subfolder(dir / "watch", second, watch::REJECTED_DIR, "20261215-101112");
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->filename(), "rechnung_20261215-101112.pdf");

  // "verarbeitet" has no log line of its own (the caller logs the processed original).
  auto third = dir.write("watch/brief.pdf", "x");
  dest = watch::move_into_subfolder(dir / "watch", third, watch::PROCESSED_DIR, "20261215-101112");
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, dir / "watch" / "verarbeitet" / "brief.pdf");
}

TEST(WatchMoves, LinkedSubfolderIsRefusedAndFileStays) {
  test::TempDir dir;
  test::LogCapture logs;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "watch");
  // A move through this link would put the file into "elsewhere", outside the watched folder. The
  // subfolder is therefore checked before anything is moved.
  fs::create_directory_symlink(dir / "elsewhere", dir / "watch" / "rejected");
  auto file = dir.write("watch/rechnung.pdf", "x");
  auto dest = watch::move_into_subfolder(dir / "watch", file, watch::REJECTED_DIR, "20261215-101112");
  // A refusal is reported by an empty result rather than an exception, and the file stays where it
  // was for the caller to deal with.
  EXPECT_FALSE(dest);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_TRUE(logs.contains((dir / "watch" / "rejected").string() +
                            " ist kein echter Unterordner des Watch-Ordners (Link/Junction?) — Datei " + file.string() +
                            " bleibt liegen"))
      << logs.dump();
}

TEST(WatchMoves, SubfolderThatIsAFileOrALinkedFileIsRefused) {
  test::TempDir dir;
  test::LogCapture logs;
  // A regular file holds the name of the subfolder, so the directory cannot be created and the
  // move has to be given up.
  dir.write("watch/rejected", "eine Datei, kein Ordner");
  auto file = dir.write("watch/a.pdf", "x");
  EXPECT_FALSE(watch::move_into_subfolder(dir / "watch", file, watch::REJECTED_DIR, "s"));
  EXPECT_TRUE(fs::exists(file));

  auto target = dir.write("outside.pdf", "fremd");
  // Here the subfolder is no obstacle; the source itself is the link. It points outside the folder
  // and must be neither moved nor followed.
  fs::create_symlink(target, dir / "watch" / "link.pdf");
  EXPECT_FALSE(watch::move_into_subfolder(dir / "watch", dir / "watch" / "link.pdf", watch::PROCESSED_DIR, "s"));
  // Asks about the link and not its target, since exists() would look at outside.pdf and say
  // nothing about whether the link is still there.
  EXPECT_TRUE(fs::is_symlink(dir / "watch" / "link.pdf"));
  EXPECT_TRUE(logs.contains("Verlinkte Datei wird nicht verschoben: " + (dir / "watch" / "link.pdf").string()))
      << logs.dump();
}

TEST(WatchFiles, SignatureAndLinkTestDoNotFollowLinks) {
  test::TempDir dir;
  auto file = dir.write("a.pdf", "12345");
  auto sig = watch::read_signature(file);
  ASSERT_TRUE(sig);
  // The size is the number of bytes written, five for "12345".
  EXPECT_EQ(sig->size, 5u);
  fs::create_symlink(file, dir / "link.pdf");
  EXPECT_TRUE(watch::is_link(dir / "link.pdf"));
  EXPECT_FALSE(watch::is_link(file));
  // The target exists and is readable, so an empty result can only come from the link being
  // recognised. A missing file gives the same empty result, without an exception.
  EXPECT_FALSE(watch::read_signature(dir / "link.pdf"));
  EXPECT_FALSE(watch::read_signature(dir / "fehlt.pdf"));
}

}  // namespace
