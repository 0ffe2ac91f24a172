/*
 * Takes an image file from path to pixels in a fixed order: signature, header, pixel limit, and
 * only then decoding. The codec reports errors as status values, which the helpers here turn into
 * ImageError. An OpenedImage carries an opened frame from open_image to normalize_image, whereas
 * FrameReader keeps only the path and a position and opens the file anew for each frame.
 */
#include "intake/image_guard.hpp"

#include "intake/image_codec.hpp"

#include <algorithm>
#include <array>
#include <fstream>

namespace ordvena::intake {
namespace {

// Only the formats of the upload table are decoded here: the image library can read many more
// (some through outside delegates), and none of those ever reaches this guard legitimately.
bool has_known_signature(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError("Bild nicht lesbar: " + path.string());
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  auto n = static_cast<std::size_t>(in.gcount());
  auto starts = [&](std::initializer_list<unsigned char> sig) {
    // A file shorter than the signature cannot match; this keeps the zeros that pad `head` out of
    // the comparison.
    if (n < sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), head.begin());
  };
  return starts({0xFF, 0xD8, 0xFF}) || starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) ||
         starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A}) || starts({0x42, 0x4D});
}

std::unique_ptr<CodecFrame> open_frame(const std::filesystem::path& path, int page) {
  std::unique_ptr<CodecFrame> frame;
  const CodecStatus status = image_codec().open(path, page, frame);
  // A codec that reports success without delivering a frame is treated as a failure too, so
  // callers may dereference the result.
  if (!status.ok || frame == nullptr) throw ImageError("Bild nicht lesbar: " + status.error);
  return frame;
}

Image decode(const CodecFrame& frame) {
  Image out;
  const CodecStatus status = frame.decode(out);
  if (!status.ok) throw ImageError("Bild nicht lesbar: " + status.error);
  return out;
}

}  // namespace

// Defined here so that the header needs no codec types. `frame` stays null until open_image fills
// it; until then the getters report 0x0 and one frame.
struct OpenedImage::Impl {
  std::unique_ptr<CodecFrame> frame;
};

OpenedImage::OpenedImage() : impl_(std::make_unique<Impl>()) {}
OpenedImage::~OpenedImage() = default;
OpenedImage::OpenedImage(OpenedImage&&) noexcept = default;
OpenedImage& OpenedImage::operator=(OpenedImage&&) noexcept = default;
int OpenedImage::width() const noexcept { return impl_->frame ? impl_->frame->width() : 0; }
int OpenedImage::height() const noexcept { return impl_->frame ? impl_->frame->height() : 0; }
int OpenedImage::frame_count() const noexcept { return impl_->frame ? impl_->frame->frame_count() : 1; }

// Fetching the codec is enough: the first call loads and starts the library, later ones return the
// same object.
void init_image_library() { (void)image_codec(); }

OpenedImage open_image(const std::filesystem::path& path) {
  // Checked before the codec sees the file, so other formats never reach its loaders.
  if (!has_known_signature(path)) throw ImageError("Bildformat nicht unterstuetzt: " + path.string());
  OpenedImage opened;
  std::unique_ptr<CodecFrame> frame = open_frame(path, 0);
  // 64-bit, because 50000 x 50000 = 2,500,000,000 would overflow an int. The limit itself is
  // allowed: 8000 x 8000 is exactly 64,000,000 and passes.
  const std::int64_t w = frame->width();
  const std::int64_t h = frame->height();
  if (w * h > MAX_IMAGE_PIXELS) {
    // `frame` is released (and the file closed) when this scope ends, before the error travels.
    throw DecompressionBombError("Bild zu groß (" + std::to_string(w) + "x" + std::to_string(h) + " = " +
                                 std::to_string(w * h) + " Pixel, Limit " + std::to_string(MAX_IMAGE_PIXELS) + ")");
  }
  opened.impl().frame = std::move(frame);
  return opened;
}

Image normalize_image(const OpenedImage& image) {
  // Catches a default-constructed OpenedImage, which holds no frame.
  if (!image.impl().frame) throw ImageError("Bild nicht lesbar: kein Bild geoeffnet");
  return decode(*image.impl().frame);
}

Image load_normalized(const std::filesystem::path& path) {
  OpenedImage opened = open_image(path);
  return normalize_image(opened);
}

void write_image(const Image& image, int width, int height, const std::filesystem::path& target,
                 EncodedFormat format) {
  if (image.empty()) throw ImageError("leeres Bild");
  const CodecStatus status = image_codec().encode(image, width, height, target, format);
  if (!status.ok) throw ImageError("Bild nicht schreibbar: " + status.error);
}

FrameReader::FrameReader(std::filesystem::path path, int max_frames, int frame_count)
    : path_(std::move(path)), max_frames_(max_frames), frame_count_(frame_count) {}

std::optional<Image> FrameReader::next() {
  if (next_index_ >= max_frames_ || next_index_ >= frame_count_) return std::nullopt;
  // Advanced before the frame is opened, so a frame that throws still counts in frames_read() and
  // the next call moves on to the following one.
  const int index = next_index_++;
  std::unique_ptr<CodecFrame> frame = open_frame(path_, index);
  const std::int64_t w = frame->width();
  const std::int64_t h = frame->height();
  // Pages of one file can differ in size, so the check open_image made on the first says nothing
  // about this one.
  if (w * h > MAX_IMAGE_PIXELS) {
    throw DecompressionBombError("Seite " + std::to_string(index + 1) + " zu groß (" + std::to_string(w) + "x" +
                                 std::to_string(h) + " Pixel, Limit " + std::to_string(MAX_IMAGE_PIXELS) + ")");
  }
  return decode(*frame);
}

FrameReader iter_normalized_frames(const std::filesystem::path& path, int max_frames) {
  OpenedImage first = open_image(path);
  // A negative `max_frames` becomes 0, and next() then returns nullopt at once. `first` serves
  // only for the check and the frame count and is released on return.
  return FrameReader(path, std::max(0, max_frames), first.frame_count());
}

}  // namespace ordvena::intake
