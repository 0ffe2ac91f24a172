#pragma once
// Generated test documents: text rendered with Pango (DejaVu Sans) into grey images and PDFs,
// "scans" with skew and noise, multi-frame TIFFs.
#include "intake/image_guard.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ordvena::test {

// Black text on white, wrapped to the width, starting at the margin; `font_px` is the pixel size.
[[nodiscard]] intake::Image render_text(const std::string& text, int width, int height, double font_px, int margin = 40);

// Deterministic salt-and-pepper noise on `fraction` of the pixels plus a faint grey veil.
void add_noise(intake::Image& img, double fraction, unsigned seed);

void save_png(const intake::Image& img, const std::filesystem::path& path);

struct PdfPage {
  double width_pt = 595.0;
  double height_pt = 842.0;
  std::string text;                  // digital text, drawn with Pango
  double font_pt = 11.0;
  bool invisible_text = false;       // white on white: in the text layer, not on the rendered page
  std::optional<intake::Image> scan; // painted over the whole page
};
void write_pdf(const std::filesystem::path& path, const std::vector<PdfPage>& pages);

// Frames stacked into one multi-page TIFF (all frames the same size).
void write_multipage_tiff(const std::filesystem::path& path, const std::vector<intake::Image>& frames);
// Makes frame `index` (from 0) undecodable by setting its compression tag to an unknown scheme.
void break_tiff_frame(const std::filesystem::path& path, int index);

// Character error rate: edit distance over code points after collapsing blanks, divided by the
// reference length.
[[nodiscard]] double character_error_rate(const std::string& recognised, const std::string& reference);

}  // namespace ordvena::test
