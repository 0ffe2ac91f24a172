/*
 * These tests cover the image gate of the intake: which files it opens, how it turns them into
 * plain pixel buffers and how it walks through multi-page files. Most inputs are built on the
 * spot, either byte by byte as a PNG with a header and hardly any data, or through libvips, and
 * two TIFF pages are then patched in place to break them. The tests pass these files to
 * open_image, load_normalized and iter_normalized_frames and check sizes, band counts, sample
 * values and the exact German error texts. init_image_library runs before a test builds images
 * with libvips itself.
 */
#include "intake/image_guard.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cstring>
#include <fstream>

namespace ordvena::intake {
namespace {

using vips::VImage;

std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    // The mask 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string be32(std::uint32_t v) {
  // PNG stores numbers with the high byte first; each cast keeps the low eight bits of its shift.
  // 8001 is 0x1F41 and becomes 00 00 1F 41.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  // The length counts the data alone, while the checksum also covers the four type letters.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG whose header announces w x h grey pixels but that carries almost no pixel data:
// decoding it would fail, so a passing size check proves that only the header was read.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // The explicit length 5 keeps the NUL bytes. Without it the string would end after its first
  // byte and the header would hold 9 bytes instead of 13.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c", 2)) +
         chunk("IEND", "");
}

VImage solid(int w, int h, std::vector<double> values) {
  // Starts from black with one band per value and adds the values band by band. The sum is no
  // longer 8-bit, hence the cast back.
  return (VImage::black(w, h, VImage::option()->set("bands", static_cast<int>(values.size()))) + values)
      .cast(VIPS_FORMAT_UCHAR);
}

// Sets a numeric tag of TIFF frame `frame` (from 0) of a little-endian file.
void set_tiff_tag(const std::filesystem::path& path, int frame, unsigned tag, std::uint32_t value) {
  // Opening for both reading and writing keeps the existing content; out alone would truncate the
  // file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Reads a little-endian number: the first byte lands in the lowest bits, so the bytes 00 01 give
  // 256.
  auto read_u = [&](std::streamoff at, int bytes) {
    f.seekg(at);
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(f.get())) << (8 * i);
    return v;
  };
  std::uint32_t ifd = read_u(4, 4);
  // A directory is a 2-byte entry count, then 12 bytes per entry, then the offset of the next
  // directory. With 10 entries that offset sits 122 bytes after the start.
  for (int i = 0; i < frame; ++i) ifd = read_u(ifd + 2 + read_u(ifd, 2) * 12, 4);
  const std::uint32_t n = read_u(ifd, 2);
  for (std::uint32_t e = 0; e < n; ++e) {
    const std::streamoff pos = ifd + 2 + e * 12;
    if (read_u(pos, 2) != tag) continue;
    const std::uint32_t type = read_u(pos + 2, 2);
    // The value field starts 8 bytes into the entry. The seek is also required by the stream when
    // it changes from reading to writing.
    f.seekp(pos + 8);
    // Type 3 is a 16-bit value and fills only the first two bytes of the field; other types are
    // written as four bytes.
    const int bytes = type == 3 ? 2 : 4;
    for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    return;
  }
  throw std::runtime_error("tag not found");
}

std::filesystem::path multipage_tiff(const test::TempDir& dir, int frames) {
  init_image_library();
  std::vector<VImage> parts;
  // Each frame gets its own grey, 0, 10, 20 and so on, so a pixel tells which frame was read. The
  // 8-bit samples allow this for up to 26 frames.
  for (int i = 0; i < frames; ++i) parts.push_back(solid(20, 10, {static_cast<double>(10 * i)}));
  VImage joined = VImage::arrayjoin(parts, VImage::option()->set("across", 1)).copy();
  // The frames are stacked in one tall image, and this height tells the TIFF writer where to cut
  // it: 15 frames make 150 rows and 15 pages.
  joined.set("page-height", 10);
  const auto path = dir / "frames.tiff";
  joined.tiffsave(path.c_str());
  return path;
}

TEST(ImageGuardTest, PixelLimitIsCheckedFromTheHeader) {
  test::TempDir dir;
  const auto big = dir.write("gross.png", png_header_only(8001, 8000));
  try {
    (void)open_image(big);
    FAIL() << "expected DecompressionBombError";
  } catch (const DecompressionBombError& e) {
    EXPECT_STREQ(e.what(), "Bild zu groß (8001x8000 = 64008000 Pixel, Limit 64000000)");
  }
  EXPECT_THROW((void)load_normalized(big), DecompressionBombError);
  // The first page is already checked when the reader is created, before next() is called.
  EXPECT_THROW((void)iter_normalized_frames(big, 10), DecompressionBombError);

  // Exactly 64000000 pixels is still accepted; the limit is inclusive.
  auto ok = open_image(dir.write("grenze.png", png_header_only(8000, 8000)));
  EXPECT_EQ(ok.width(), 8000);
  EXPECT_EQ(ok.height(), 8000);
  EXPECT_EQ(ok.frame_count(), 1);
}

TEST(ImageGuardTest, UnreadableInputsAreImageErrors) {
  test::TempDir dir;
  EXPECT_THROW((void)open_image(dir / "fehlt.png"), ImageError);
  EXPECT_THROW((void)open_image(dir.write("text.png", "kein Bild")), ImageError);
  // A GIF is readable for the image library but not a type this system accepts.
  EXPECT_THROW((void)open_image(dir.write("bild.gif", "GIF89a\x01\x00\x01\x00")), ImageError);
  // Header fine, pixel data missing: decoding fails as an ImageError, never a crash.
  EXPECT_THROW((void)load_normalized(dir.write("leer.png", png_header_only(10, 10))), ImageError);
}

TEST(ImageGuardTest, NormalizationModes) {
  test::TempDir dir;
  init_image_library();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> write;
    int bands;
  };
  // Grey stays at one band, colour becomes three, and transparency leads to four, even for grey
  // with alpha. CMYK is converted to three bands rather than kept at four.
  const std::vector<Case> cases{
      {"grau.png", [](const std::string& p) { solid(4, 3, {100}).pngsave(p.c_str()); }, 1},
      {"rgb.jpg", [](const std::string& p) { solid(4, 3, {10, 200, 30}).jpegsave(p.c_str()); }, 3},
      {"rgba.png", [](const std::string& p) { solid(4, 3, {10, 20, 30, 128}).pngsave(p.c_str()); }, 4},
      {"grau_alpha.png",
       [](const std::string& p) {
         // The B_W tag makes the second band count as alpha.
         solid(4, 3, {90, 128}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)).pngsave(p.c_str());
       },
       4},
      {"einbit.png",
       [](const std::string& p) { solid(4, 3, {255}).pngsave(p.c_str(), VImage::option()->set("bitdepth", 1)); }, 1},
      {"palette_transparent.png",
       [](const std::string& p) { solid(4, 3, {200, 10, 10, 0}).pngsave(p.c_str(), VImage::option()->set("palette", true)); },
       4},
      {"palette.png",
       [](const std::string& p) { solid(4, 3, {200, 10, 10}).pngsave(p.c_str(), VImage::option()->set("palette", true)); },
       3},
      {"cmyk.jpg",
       [](const std::string& p) {
         solid(4, 3, {0, 255, 255, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)).jpegsave(p.c_str());
       },
       3},
      {"float.tiff",
       [](const std::string& p) { (VImage::black(4, 3) + 70.5).cast(VIPS_FORMAT_FLOAT).tiffsave(p.c_str()); }, 1},
      {"bild.bmp", [](const std::string& p) { solid(4, 3, {1, 2, 3}).magicksave(p.c_str(), VImage::option()->set("format", "BMP")); }, 3},
  };
  for (const auto& c : cases) {
    // The files stay in the folder after the loop; the checks below load cmyk.jpg and float.tiff
    // again by name.
    const std::string path = (dir / c.name).string();
    c.write(path);
    Image img = load_normalized(path);
    EXPECT_EQ(img.bands, c.bands) << c.name;
    EXPECT_EQ(img.width, 4) << c.name;
    EXPECT_EQ(img.height, 3) << c.name;
    // One byte per sample and no row padding: the rgba case has 4 * 3 * 4 = 48 bytes.
    EXPECT_EQ(img.pixels.size(), 4u * 3u * static_cast<std::size_t>(c.bands)) << c.name;
  }
  // CMYK cyan+magenta... here: magenta+yellow on white paper is red.
  Image cmyk = load_normalized(dir / "cmyk.jpg");
  // JPEG is lossy, so the colour is only checked against bounds.
  EXPECT_GT(cmyk.pixels[0], 150);
  EXPECT_LT(cmyk.pixels[1], 100);
  // 16-bit grey is scaled, not clipped: 65535 is white, 32896 mid-grey.
  const auto deep = (dir / "tief.png").string();
  (VImage::black(4, 3) + 32896)
      .cast(VIPS_FORMAT_USHORT)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16))
      .pngsave(deep.c_str());
  Image g16 = load_normalized(deep);
  EXPECT_EQ(g16.bands, 1);
  // 32896 is 128 * 257, which scales to 128; clipping would give 255.
  EXPECT_EQ(g16.pixels[0], 128);
  Image f = load_normalized(dir / "float.tiff");
  // The sample 70.5 is cut down to 70, not rounded up.
  EXPECT_EQ(f.pixels[0], 70);
}

TEST(ImageGuardTest, ExifOrientationTurnsThePhotoUpright) {
  test::TempDir dir;
  init_image_library();
  const auto path = (dir / "hochkant.jpg").string();
  VImage img = solid(40, 20, {128, 128, 128}).copy();
  // Orientation 6 asks for a quarter turn, so 40x20 must come out as 20x40.
  img.set("orientation", 6);
  img.jpegsave(path.c_str());
  Image out = load_normalized(path);
  EXPECT_EQ(out.width, 20);
  EXPECT_EQ(out.height, 40);
}

TEST(ImageGuardTest, FramesOneAfterAnotherUpToTheLimit) {
  test::TempDir dir;
  const auto path = multipage_tiff(dir, 15);
  FrameReader reader = iter_normalized_frames(path, 10);
  int n = 0;
  while (auto frame = reader.next()) {
    EXPECT_EQ(frame->height, 10);
    EXPECT_EQ(frame->pixels[0], 10 * n);  // frame n, in order
    ++n;
  }
  // Reaching the limit ends the sequence with an empty result, not with an error, although five
  // frames are left.
  EXPECT_EQ(n, 10);
  EXPECT_EQ(reader.frames_read(), 10);
  FrameReader all = iter_normalized_frames(path, 100);
  n = 0;
  while (all.next()) ++n;
  EXPECT_EQ(n, 15);
}

TEST(ImageGuardTest, BrokenAndOversizedFrames) {
  test::TempDir dir;
  const auto path = multipage_tiff(dir, 4);
  // Frames count from 0 here and tag 259 holds the compression. The two good frames must still be
  // delivered, since the failure belongs to the third call.
  set_tiff_tag(path, 2, 259, 9999);  // third frame: unknown compression
  FrameReader reader = iter_normalized_frames(path, 10);
  EXPECT_TRUE(reader.next());
  EXPECT_TRUE(reader.next());
  EXPECT_THROW((void)reader.next(), ImageError);

  // Tags 256 and 257 are width and height; 9000 * 8000 = 72000000 is over the limit. The third
  // frame is still broken, but the second is reached first and decides the error.
  set_tiff_tag(path, 1, 256, 9000);  // second frame claims 9000 x 8000
  set_tiff_tag(path, 1, 257, 8000);
  FrameReader big = iter_normalized_frames(path, 10);
  EXPECT_TRUE(big.next());
  try {
    (void)big.next();
    FAIL() << "expected DecompressionBombError";
  } catch (const DecompressionBombError& e) {
    // The message counts pages from 1, so frame index 1 is reported as page 2.
    EXPECT_STREQ(e.what(), "Seite 2 zu groß (9000x8000 Pixel, Limit 64000000)");
  }
}

}  // namespace
}  // namespace ordvena::intake
