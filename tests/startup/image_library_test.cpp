// The image library is loaded by the running server on its first image, not at start.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/app/test_server.hpp"
#include "support/backend_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_form.hpp"

namespace ordvena::startup {
namespace {

namespace fs = std::filesystem;

std::string mapped_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 24-bit BMP of 2 x 2 pixels: the smallest image the upload takes that needs no compression.
std::string tiny_bmp() {
  std::string bmp = "BM";
  put_le(bmp, 14 + 40 + 16, 4);  // file size: headers + 2 rows of 6 bytes padded to 8
  put_le(bmp, 0, 4);
  put_le(bmp, 14 + 40, 4);  // pixel data offset
  put_le(bmp, 40, 4);       // info header size
  put_le(bmp, 2, 4);        // width
  put_le(bmp, 2, 4);        // height (bottom-up)
  put_le(bmp, 1, 2);        // planes
  put_le(bmp, 24, 2);       // bits per pixel
  put_le(bmp, 0, 4);        // no compression
  put_le(bmp, 16, 4);       // image size
  put_le(bmp, 2835, 4);
  put_le(bmp, 2835, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 0, 4);
  for (int row = 0; row < 2; ++row) bmp += std::string("\x20\x40\xC0\xFF\xFF\xFF\x00\x00", 8);
  return bmp;
}

TEST(ImageLibrary, LoadedByTheFirstImageNotAtStart) {
  test::TempDir root;
  const config::Settings s = test::test_settings(root.path());
  test::BackendProcess backend(root.path(), test::backend_environment(s));
  backend.start();
  ASSERT_EQ(backend.wait_until_answering(), 200);

  const std::string at_start = mapped_files(backend.pid());
  ASSERT_NE(at_start.find("ordvena-backend"), std::string::npos);
  EXPECT_EQ(at_start.find("libordvena-imaging.so"), std::string::npos);
  EXPECT_EQ(at_start.find("libvips"), std::string::npos);

  const auto upload = test::upload_files(backend.port(), {{"scan.bmp", tiny_bmp(), "image/bmp"}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string job_id = upload.json()["uploaded"][0]["job_id"].get<std::string>();
  // The worker makes the thumbnail before it asks the model (which is not reachable here).
  const fs::path thumbnail = fs::path(s.THUMBNAIL_DIR) / (job_id + ".png");
  EXPECT_TRUE(
      test::eventually([&] { return fs::exists(thumbnail); }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << "no thumbnail " << thumbnail;
  EXPECT_NE(mapped_files(backend.pid()).find("libvips"), std::string::npos);
  backend.stop();
}

}  // namespace
}  // namespace ordvena::startup
