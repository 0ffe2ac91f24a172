// The image codec on libvips, built as the loadable library libordvena-imaging.so. Nothing here
// throws past ordvena_image_codec(): libvips errors come back as CodecStatus text.
#include "intake/image_codec.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace ordvena::intake {
namespace {

using vips::VImage;

// Copies the libvips error buffer before emptying it. The buffer collects messages, so text left
// behind would turn up in the report of a later, unrelated failure.
std::string vips_message() {
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// `text` is a copy of its own, so clearing the buffer cannot touch it; the next failure starts
// with an empty buffer.
CodecStatus failed(std::string text) {
  vips_error_clear();
  return CodecStatus{false, std::move(text)};
}

// Runs `body`, turning libvips' and every other exception into an error status.
template <typename Body>
CodecStatus guarded(Body&& body) {
  try {
    body();
    // A default CodecStatus means success.
    return {};
  } catch (const vips::VError& e) {
    return failed(e.what());
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    // Without this last clause an exception of a foreign type would cross the library boundary.
    return failed("unbekannter Fehler");
  }
}

// Decoded pixels copied strip by strip into one buffer, so the full image exists only once.
Image to_image(const VImage& img) {
  // Expects 8-bit samples: one byte per sample is assumed in all sizes below, so callers cast to
  // UCHAR first. An RGB image 100 pixels wide has rows of 300 bytes.
  Image out;
  out.width = img.width();
  out.height = img.height();
  out.bands = img.bands();
  const auto row_bytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.bands);
  out.pixels.resize(row_bytes * static_cast<std::size_t>(out.height));
  VipsRegion* region = vips_region_new(img.get_image());
  if (region == nullptr) throw std::runtime_error(vips_message());
  constexpr int kStrip = 64;
  // The last strip is cut to what is left: a height of 150 gives strips of 64, 64 and 22 rows.
  for (int y = 0; y < out.height; y += kStrip) {
    VipsRect rect{0, y, out.width, std::min(kStrip, out.height - y)};
    // libvips works lazily, so the pixels are computed here and damaged image data can first show
    // up as an error at this point. The region is a raw reference and has to be released before
    // the throw.
    if (vips_region_prepare(region, &rect) != 0) {
      g_object_unref(region);
      throw std::runtime_error(vips_message());
    }
    for (int row = 0; row < rect.height; ++row) {
      // Copied row by row because lines inside a region may lie further apart than `row_bytes`.
      const auto* src = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, 0, y + row));
      std::memcpy(out.pixels.data() + row_bytes * static_cast<std::size_t>(y + row), src, row_bytes);
    }
  }
  g_object_unref(region);
  return out;
}

// Reduces an image of any sample format to one 8-bit grey band. Values are clipped, not rescaled;
// with fewer than three bands the first one is taken and an alpha band is dropped. The pixel (200,
// 100, 50) gives 59.8 + 58.7 + 5.7 = 124.2, stored as 124.
VImage to_grey_uchar(VImage img) {
  if (img.bands() >= 3) {
    // BT.601 luma of the first three bands.
    img = img[0] * 0.299 + img[1] * 0.587 + img[2] * 0.114;
  } else {
    img = img[0];
  }
  return img.cast(VIPS_FORMAT_UCHAR);  // clips to 0..255
}

// Brings an image into one of the band layouts of `Image` and hands it to to_image. The sample
// format is settled first, because the band switch at the end relies on 8-bit samples. `format`
// and `interp` are read once, before any cast, and describe the source.
Image normalize_vips(VImage img) {
  img = img.autorot();
  const VipsBandFormat format = img.format();
  const VipsInterpretation interp = img.interpretation();

  if (format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_SHORT) {
    if (interp == VIPS_INTERPRETATION_CMYK) {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
      img = img.extract_band(0, VImage::option()->set("n", 3))
                .cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
      return to_image(img);
    }
    // "shift" keeps the high byte, so 65535 becomes 255 and 4660 becomes 18. A plain cast would
    // clip every value above 255 to white.
    if (img.bands() <= 1) return to_image(img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true)));
    // Images with several bands carry on to the 8-bit cases below, so 16-bit grey with alpha also
    // ends as RGBA.
    img = img.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
  } else if (format != VIPS_FORMAT_UCHAR) {
    return to_image(to_grey_uchar(img));
  }

  // From here on 8-bit samples.
  if (interp == VIPS_INTERPRETATION_CMYK && img.bands() >= 4) {
    // Bands after the fourth are left out, and the copy tags the rest as CMYK again, since
    // colourspace() goes by that tag.
    VImage rgb = img.extract_band(0, VImage::option()->set("n", 4))
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    rgb = rgb.colourspace(VIPS_INTERPRETATION_sRGB);
    if (rgb.bands() > 3) rgb = rgb.extract_band(0, VImage::option()->set("n", 3));
    return to_image(rgb.cast(VIPS_FORMAT_UCHAR));
  }
  switch (img.bands()) {
    case 1:
      return to_image(img);
    // `Image` has no two-band layout, so grey with alpha becomes RGBA with the grey repeated: (90,
    // 128) turns into (90, 90, 90, 128).
    case 2: {
      VImage grey = img[0];
      return to_image(VImage::bandjoin({grey, grey, grey, img[1]}));
    }
    case 3:
      // These also have three bands, but copying them as they are would pass their coordinates off
      // as RGB.
      if (interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_XYZ || interp == VIPS_INTERPRETATION_LCH) {
        return to_image(img.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR));
      }
      return to_image(img);
    case 4:
      return to_image(img);
    // Five bands or more: the first three are kept.
    default:
      return to_image(img.extract_band(0, VImage::option()->set("n", 3)));
  }
}

class VipsFrame final : public CodecFrame {
public:
  explicit VipsFrame(VImage image) : image_(std::move(image)) {
    // Single-image formats may lack this field. The count then stays 1, as it does when the value
    // is not positive or cannot be read as an integer; none of these makes opening fail.
    if (image_.get_typeof("n-pages") != 0) {
      try {
        const int n = image_.get_int("n-pages");
        if (n > 0) frames_ = n;
      } catch (const vips::VError&) {
        vips_error_clear();
      }
    }
  }
  int width() const noexcept override { return image_.width(); }
  int height() const noexcept override { return image_.height(); }
  int frame_count() const noexcept override { return frames_; }

  CodecStatus decode(Image& out) const override {
    // `out` is assigned only after the whole decode has succeeded, so a failure leaves it as it
    // was.
    return guarded([&] { out = normalize_vips(image_); });
  }

private:
  VImage image_;
  int frames_ = 1;
};

// Kept at namespace scope because the log handler is a lambda without captures, as a C callback
// requires. It is set before the handler is installed.
void (*log_sink)(const char*) = nullptr;

class VipsCodec final : public ImageCodec {
public:
  int version() const noexcept override { return IMAGE_CODEC_VERSION; }

  CodecStatus start(void (*log)(const char*)) override {
    std::lock_guard lock(start_mutex_);
    // Later calls succeed without doing anything, and their `log` is ignored. `started_` is set
    // only at the very end, so a failed start can be tried again.
    if (started_) return {};
    if (VIPS_INIT("ordvena") != 0) return failed(vips_message());
    // libvips has no pixel limit of its own; the header check of the guard is the limit. Its
    // operation cache would keep decoded images alive after use: switch it off.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    log_sink = log;
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
          if (log_sink != nullptr) log_sink(message != nullptr ? message : "");
        },
        nullptr);
    started_ = true;
    return {};
  }

  CodecStatus open(const std::filesystem::path& path, int page, std::unique_ptr<CodecFrame>& out) override {
    return guarded([&] {
      // With "fail_on" a damaged file is reported as an error instead of yielding a partly filled
      // picture.
      auto* opts = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
      // The first page is the default, so the option is left out for it; not every loader knows
      // "page".
      if (page > 0) opts->set("page", page);
      out = std::make_unique<VipsFrame>(VImage::new_from_file(path.c_str(), opts));
    });
  }

  CodecStatus encode(const Image& img, int width, int height, const std::filesystem::path& target,
                     EncodedFormat format) override {
    return guarded([&] {
      // Wraps the caller's pixels without copying them, so `img` must stay alive and unchanged
      // until the save below has run.
      VImage v = VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(), img.width,
                                         img.height, img.bands, VIPS_FORMAT_UCHAR);
      // Raw memory carries no colour meaning; the tag tells the writers whether the samples are
      // grey or RGB.
      v = v.copy(
          VImage::option()->set("interpretation", img.bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
      if (width != img.width || height != img.height) {
        // Each axis has its own factor so that rounding in the target size is met exactly:
        // 1001x500 to 200x100 needs about 0.1998 and 0.2. The cast to double prevents an integer
        // division, which would give 0.
        v = v.resize(static_cast<double>(width) / img.width,
                     VImage::option()
                         ->set("vscale", static_cast<double>(height) / img.height)
                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
      }
      switch (format) {
        case EncodedFormat::Png:
          v.pngsave(target.c_str());
          break;
        case EncodedFormat::PngSmall:
          v.pngsave(target.c_str(), VImage::option()->set("compression", 9)->set("strip", true));
          break;
        case EncodedFormat::Jpeg:
          v.jpegsave(target.c_str(), VImage::option()->set("Q", 80)->set("optimize_coding", true)->set("strip", true));
          break;
      }
    });
  }

private:
  std::mutex start_mutex_;
  bool started_ = false;
};

}  // namespace
}  // namespace ordvena::intake

// C linkage and default visibility let dlsym find the entry by its plain name. The codec is a
// function-local static, so callers must not delete the pointer.
extern "C" __attribute__((visibility("default"))) ordvena::intake::ImageCodec* ordvena_image_codec() {
  static ordvena::intake::VipsCodec codec;
  return &codec;
}
