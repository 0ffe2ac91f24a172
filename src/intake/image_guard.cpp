#include "intake/image_guard.hpp"

#include "core/log.hpp"

#include <vips/vips8>

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>

namespace ordvena::intake {
namespace {

using vips::VImage;

std::string vips_message() {
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// Only the formats of the upload table are decoded here: the image library can read many more
// (some through outside delegates), and none of those ever reaches this guard legitimately.
bool has_known_signature(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError("Bild nicht lesbar: " + path.string());
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  auto n = static_cast<std::size_t>(in.gcount());
  auto starts = [&](std::initializer_list<unsigned char> sig) {
    if (n < sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), head.begin());
  };
  return starts({0xFF, 0xD8, 0xFF}) || starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) ||
         starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A}) || starts({0x42, 0x4D});
}

VImage open_frame(const std::filesystem::path& path, int page) {
  auto* opts = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  if (page > 0) opts->set("page", page);
  try {
    return VImage::new_from_file(path.c_str(), opts);
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw ImageError(std::string("Bild nicht lesbar: ") + e.what());
  }
}

int frame_count_of(const VImage& img) {
  if (img.get_typeof("n-pages") != 0) {
    try {
      int n = img.get_int("n-pages");
      if (n > 0) return n;
    } catch (const vips::VError&) {
      vips_error_clear();
    }
  }
  return 1;
}

// Decoded pixels copied strip by strip into one buffer, so the full image exists only once.
Image to_image(const VImage& img) {
  Image out;
  out.width = img.width();
  out.height = img.height();
  out.bands = img.bands();
  const auto row_bytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.bands);
  out.pixels.resize(row_bytes * static_cast<std::size_t>(out.height));
  VipsRegion* region = vips_region_new(img.get_image());
  if (region == nullptr) throw ImageError("Bild nicht lesbar: " + vips_message());
  constexpr int kStrip = 64;
  for (int y = 0; y < out.height; y += kStrip) {
    VipsRect rect{0, y, out.width, std::min(kStrip, out.height - y)};
    if (vips_region_prepare(region, &rect) != 0) {
      g_object_unref(region);
      throw ImageError("Bild nicht lesbar: " + vips_message());
    }
    for (int row = 0; row < rect.height; ++row) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, 0, y + row));
      std::memcpy(out.pixels.data() + row_bytes * static_cast<std::size_t>(y + row), src, row_bytes);
    }
  }
  g_object_unref(region);
  return out;
}

VImage to_grey_uchar(VImage img) {
  if (img.bands() >= 3) {
    // BT.601 luma of the first three bands.
    img = img[0] * 0.299 + img[1] * 0.587 + img[2] * 0.114;
  } else {
    img = img[0];
  }
  return img.cast(VIPS_FORMAT_UCHAR);  // clips to 0..255
}

Image normalize_vips(VImage img) {
  img = img.autorot();
  const VipsBandFormat format = img.format();
  const VipsInterpretation interp = img.interpretation();

  if (format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_SHORT) {
    if (interp == VIPS_INTERPRETATION_CMYK) {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
      img = img.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
      return to_image(img);
    }
    if (img.bands() <= 1) return to_image(img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true)));
    img = img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
  } else if (format != VIPS_FORMAT_UCHAR) {
    return to_image(to_grey_uchar(img));
  }

  // From here on 8-bit samples.
  if (interp == VIPS_INTERPRETATION_CMYK && img.bands() >= 4) {
    VImage rgb = img.extract_band(0, VImage::option()->set("n", 4)).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    rgb = rgb.colourspace(VIPS_INTERPRETATION_sRGB);
    if (rgb.bands() > 3) rgb = rgb.extract_band(0, VImage::option()->set("n", 3));
    return to_image(rgb.cast(VIPS_FORMAT_UCHAR));
  }
  switch (img.bands()) {
    case 1:
      return to_image(img);
    case 2: {
      VImage grey = img[0];
      return to_image(VImage::bandjoin({grey, grey, grey, img[1]}));
    }
    case 3:
      if (interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_XYZ || interp == VIPS_INTERPRETATION_LCH) {
        return to_image(img.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR));
      }
      return to_image(img);
    case 4:
      return to_image(img);
    default:
      return to_image(img.extract_band(0, VImage::option()->set("n", 3)));
  }
}

Image normalize_checked(VImage img) {
  try {
    return normalize_vips(std::move(img));
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw ImageError(std::string("Bild nicht lesbar: ") + e.what());
  }
}

}  // namespace

struct OpenedImage::Impl {
  VImage image;
  int frames = 1;
};

OpenedImage::OpenedImage() : impl_(std::make_unique<Impl>()) {}
OpenedImage::~OpenedImage() = default;
OpenedImage::OpenedImage(OpenedImage&&) noexcept = default;
OpenedImage& OpenedImage::operator=(OpenedImage&&) noexcept = default;
int OpenedImage::width() const noexcept { return impl_->image.width(); }
int OpenedImage::height() const noexcept { return impl_->image.height(); }
int OpenedImage::frame_count() const noexcept { return impl_->frames; }

void init_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("ordvena") != 0) throw ImageError("libvips konnte nicht gestartet werden: " + vips_message());
    // libvips has no pixel limit of its own; the header check in open_image is the limit. Its
    // operation cache would keep decoded images alive after use: switch it off.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Decoder warnings (damaged files are expected input) go to the log instead of stderr.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
          logging::get("ordvena.image")->debug("libvips: {}", message != nullptr ? message : "");
        },
        nullptr);
  });
}

OpenedImage open_image(const std::filesystem::path& path) {
  init_image_library();
  if (!has_known_signature(path)) throw ImageError("Bildformat nicht unterstuetzt: " + path.string());
  OpenedImage opened;
  VImage img = open_frame(path, 0);
  const std::int64_t w = img.width();
  const std::int64_t h = img.height();
  if (w * h > MAX_IMAGE_PIXELS) {
    // `img` is released (and the file closed) when this scope ends, before the error travels.
    throw DecompressionBombError("Bild zu groß (" + std::to_string(w) + "x" + std::to_string(h) + " = " +
                                 std::to_string(w * h) + " Pixel, Limit " + std::to_string(MAX_IMAGE_PIXELS) + ")");
  }
  opened.impl().frames = frame_count_of(img);
  opened.impl().image = std::move(img);
  return opened;
}

Image normalize_image(const OpenedImage& image) {
  init_image_library();
  return normalize_checked(image.impl().image);
}

Image load_normalized(const std::filesystem::path& path) {
  OpenedImage opened = open_image(path);
  return normalize_image(opened);
}

FrameReader::FrameReader(std::filesystem::path path, int max_frames, int frame_count)
    : path_(std::move(path)), max_frames_(max_frames), frame_count_(frame_count) {}

std::optional<Image> FrameReader::next() {
  if (next_index_ >= max_frames_ || next_index_ >= frame_count_) return std::nullopt;
  const int index = next_index_++;
  VImage frame = open_frame(path_, index);
  const std::int64_t w = frame.width();
  const std::int64_t h = frame.height();
  if (w * h > MAX_IMAGE_PIXELS) {
    throw DecompressionBombError("Seite " + std::to_string(index + 1) + " zu groß (" + std::to_string(w) + "x" +
                                 std::to_string(h) + " Pixel, Limit " + std::to_string(MAX_IMAGE_PIXELS) + ")");
  }
  return normalize_checked(std::move(frame));
}

FrameReader iter_normalized_frames(const std::filesystem::path& path, int max_frames) {
  OpenedImage first = open_image(path);
  return FrameReader(path, std::max(0, max_frames), first.frame_count());
}

}  // namespace ordvena::intake
