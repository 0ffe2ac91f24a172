#pragma once
// The pixel guard for every path that decodes images (thumbnails, OCR, split detection): the size
// is checked from the header before any pixel is decoded, and decoded images come out upright in
// one of three 8-bit layouts that the PNG writer and Tesseract both accept.
// All functions block (file reads and decoding): call them from a worker thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ordvena::intake {

// Largest accepted width x height of an image or of one frame.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 64'000'000;

// A decoded image, 8 bits per sample, rows top to bottom, samples interleaved.
// bands: 1 = grey ("L"), 3 = RGB, 4 = RGBA.
struct Image {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::int64_t pixel_count() const noexcept {
    return static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
  }
  [[nodiscard]] bool empty() const noexcept { return width <= 0 || height <= 0; }
};

// An image that cannot be opened or decoded.
class ImageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An image (or frame) whose header announces more than MAX_IMAGE_PIXELS pixels.
class DecompressionBombError : public ImageError {
public:
  using ImageError::ImageError;
};

// Start the image library once per process and set its own limits (no operation cache, so that
// decoded pixels are never kept beyond their use). Safe to call repeatedly and from any thread;
// every function below calls it.
void init_image_library();

// An opened image of which only the header has been read.
class OpenedImage {
public:
  OpenedImage();
  ~OpenedImage();
  OpenedImage(OpenedImage&&) noexcept;
  OpenedImage& operator=(OpenedImage&&) noexcept;

  [[nodiscard]] int width() const noexcept;
  [[nodiscard]] int height() const noexcept;
  // Frames in the file (pages of a multi-page TIFF); 1 for single images.
  [[nodiscard]] int frame_count() const noexcept;

  struct Impl;
  [[nodiscard]] Impl& impl() const { return *impl_; }

private:
  friend OpenedImage open_image(const std::filesystem::path& path);
  std::unique_ptr<Impl> impl_;
};

// Opens the image and reads its header only. Throws DecompressionBombError
// "Bild zu groß ({w}x{h} = {pixels} Pixel, Limit 64000000)" when the first frame is too large, and
// ImageError when the file is missing, not a JPEG/PNG/TIFF/BMP, or its header is unreadable.
[[nodiscard]] OpenedImage open_image(const std::filesystem::path& path);

// Turns the (first frame of the) image upright by its EXIF orientation and decodes it fully:
// grey stays grey, RGB stays RGB, RGBA stays RGBA; grey with alpha and palette images with a
// transparent colour become RGBA; 1-bit, 16-bit and float/integer grey become grey; everything
// else (palette, CMYK, YCbCr, Lab ...) becomes RGB. 16-bit samples are scaled to 8 bits.
// Throws ImageError when the pixel data cannot be decoded.
[[nodiscard]] Image normalize_image(const OpenedImage& image);

// open_image + normalize_image; the file is closed on return.
[[nodiscard]] Image load_normalized(const std::filesystem::path& path);

// Frame-by-frame reading of a multi-page image; at most one decoded frame exists at a time.
class FrameReader {
public:
  FrameReader(std::filesystem::path path, int max_frames, int frame_count);
  // The next normalized frame, or nullopt after the last one (or after max_frames). Throws
  // DecompressionBombError "Seite {n} zu groß ({w}x{h} Pixel, Limit 64000000)" (n from 1) or
  // ImageError for a frame that cannot be read.
  [[nodiscard]] std::optional<Image> next();
  [[nodiscard]] int frames_read() const noexcept { return next_index_; }

private:
  std::filesystem::path path_;
  int max_frames_;
  int frame_count_;
  int next_index_ = 0;
};

// Opens the image (open_image's check and errors apply to the first frame) and returns a reader
// that yields at most `max_frames` normalized frames one after another.
[[nodiscard]] FrameReader iter_normalized_frames(const std::filesystem::path& path, int max_frames);

}  // namespace ordvena::intake
