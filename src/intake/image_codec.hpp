#pragma once
// The image decoder and encoder behind the pixel guard. It lives in a library of its own
// (libordvena-imaging.so beside the executable) that is loaded on the first image: the image
// library it uses brings about a hundred shared libraries of its own, which a server that has not
// seen an image yet neither loads nor keeps in memory.
// The codec never throws across the library boundary: every call reports its error as text.
#include <filesystem>
#include <memory>
#include <string>

#include "intake/image_guard.hpp"

namespace ordvena::intake {

// Raised by a new version of the interface below, so that a stale library beside a newer executable
// is refused instead of called.
inline constexpr int IMAGE_CODEC_VERSION = 1;

// What a call reports: ok, or the image library's error text.
struct CodecStatus {
  bool ok = true;
  std::string error;
};

// One frame of an image file of which only the header has been read.
class CodecFrame {
public:
  virtual ~CodecFrame() = default;
  [[nodiscard]] virtual int width() const noexcept = 0;
  [[nodiscard]] virtual int height() const noexcept = 0;
  // Frames in the file (pages of a multi-page TIFF); 1 for single images.
  [[nodiscard]] virtual int frame_count() const noexcept = 0;
  // Turns the frame upright and decodes it into one of the layouts of `Image` (see
  // normalize_image).
  virtual CodecStatus decode(Image& out) const = 0;
};

enum class EncodedFormat {
  Png,       // the encoder's defaults
  PngSmall,  // strongest compression, no metadata
  Jpeg,      // quality 80, optimised coding, no metadata
};

class ImageCodec {
public:
  virtual ~ImageCodec() = default;
  [[nodiscard]] virtual int version() const noexcept = 0;
  // Starts the image library; `log` receives its warnings (damaged files are expected input).
  virtual CodecStatus start(void (*log)(const char* message)) = 0;
  // Opens frame `page` (from 0) and reads its header.
  virtual CodecStatus open(const std::filesystem::path& path, int page, std::unique_ptr<CodecFrame>& out) = 0;
  // Writes `image` resampled (Lanczos 3) to width x height, or unchanged when that is its size.
  virtual CodecStatus encode(const Image& image, int width, int height, const std::filesystem::path& target,
                             EncodedFormat format) = 0;
};

// The codec, its library loaded on the first call (thread-safe). Throws ImageError
// "Bildbibliothek nicht verfuegbar: ..." when the library is missing or does not fit.
[[nodiscard]] ImageCodec& image_codec();

// Writes `image` resampled to width x height (never called to enlarge) in `format`. Throws ImageError.
void write_image(const Image& image, int width, int height, const std::filesystem::path& target, EncodedFormat format);

}  // namespace ordvena::intake

// The library's one entry point: the process-wide codec.
extern "C" ordvena::intake::ImageCodec* ordvena_image_codec();
