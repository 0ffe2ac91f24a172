/*
 * Turns an image or the first page of a PDF into a PNG preview named after the job. The settings
 * overload forwards to the one that does the work: it checks the type, the job id and the size,
 * loads or renders a picture, then hands it to the PNG writer. Exceptions raised in that guarded
 * part are logged and become nullopt, so the caller can go on without a preview.
 */
#include "processing/thumbnails.hpp"

#include "config/settings.hpp"
#include "core/log.hpp"
#include "intake/file_types.hpp"
#include "intake/image_codec.hpp"
#include "intake/image_guard.hpp"
#include "processing/pdf_text.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace ordvena::processing {
namespace {

auto logger() { return logging::get("ordvena.thumbnail"); }

// Fits the image into max x max keeping its aspect ratio (never enlarging) and writes a PNG,
// first under a temporary name, then renamed into place.
void write_png_thumbnail(const intake::Image& img, int max_size, const std::filesystem::path& target) {
  int w = img.width;
  int h = img.height;
  if (img.width > max_size || img.height > max_size) {
    // The tighter side decides: 2000x1000 with a maximum of 500 gives min(0.25, 0.5) = 0.25, so
    // 500x250.
    const double scale = std::min(static_cast<double>(max_size) / img.width, static_cast<double>(max_size) / img.height);
    // Truncation can reach 0 on very narrow pictures: 4000x2 at scale 0.125 has height 0.25, which
    // is raised to 1.
    w = std::max(1, static_cast<int>(img.width * scale));
    h = std::max(1, static_cast<int>(img.height * scale));
  }
  std::random_device rd;
  // The temporary file sits in the target's own folder, so the rename stays on one file system;
  // the random suffix keeps parallel writers apart.
  const auto tmp = target.parent_path() / (target.filename().string() + ".tmp" + std::to_string(rd()));
  try {
    intake::write_image(img, w, h, tmp, intake::EncodedFormat::Png);
    std::filesystem::rename(tmp, target);
  } catch (...) {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from replacing the original exception.
    std::filesystem::remove(tmp, ec);
    throw;
  }
}

bool safe_job_name(const std::string& job_id) {
  // "." and ".." contain no separator, so the character search below would let them through.
  if (job_id.empty() || job_id == "." || job_id == "..") return false;
  return job_id.find_first_of("/\\:") == std::string::npos && job_id.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::filesystem::path> generate_thumbnail(const std::filesystem::path& path, std::string_view file_type,
                                                        const std::string& job_id,
                                                        const std::filesystem::path& thumbnail_dir, int max_size) {
  const bool is_pdf = intake::is_pdf_type(file_type);
  const bool is_image = intake::is_image_type(file_type);
  if (!is_pdf && !is_image) {
    logger()->info("Kein Thumbnail-Support fuer Dateityp: {}", intake::normalize_file_type(file_type));
    return std::nullopt;
  }
  try {
    // Job ids come from the database; one that could leave the folder is refused.
    if (!safe_job_name(job_id)) throw std::runtime_error("ungueltige Job-ID");
    // With 0 or less, the clamp to 1 in the writer would quietly produce a 1x1 picture.
    if (max_size < 1) throw std::runtime_error("ungueltige Thumbnail-Groesse");
    std::filesystem::create_directories(thumbnail_dir);
    const auto target = thumbnail_dir / (job_id + ".png");
    const intake::Image img = is_pdf ? render_pdf_first_page_colour(path, max_size) : intake::load_normalized(path);
    write_png_thumbnail(img, max_size, target);
    return target;
  } catch (const std::exception& e) {
    logger()->error("Fehler bei Thumbnail-Generierung fuer Job {}: {}", job_id, e.what());
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> generate_thumbnail(const std::filesystem::path& path, std::string_view file_type,
                                                        const std::string& job_id, const config::Settings& settings) {
  return generate_thumbnail(path, file_type, job_id, settings.THUMBNAIL_DIR, settings.THUMBNAIL_MAX_SIZE);
}

}  // namespace ordvena::processing
