#pragma once
// Page texts read while a batch scan is examined: one entry per page, stored as a JSON array in the
// job's page_ocr column and handed on to the analysis so that no page is read twice.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace ordvena::split {

inline constexpr const char* SOURCE_DIGITAL = "digital";
inline constexpr const char* SOURCE_OCR = "ocr";
inline constexpr const char* SOURCE_NONE = "none";
inline constexpr const char* SOURCE_SKIPPED = "skipped";

struct PageTextEntry {
  int page = 0;             // page number (within the part for part jobs)
  std::string text;         // "" when none
  double confidence = 0.0;  // 0..1, 4 decimals
  std::string source = SOURCE_NONE;
  std::optional<int> src_page;  // part jobs only: the page number in the batch
};

// {"page", "text", "confidence", "source"[, "src_page"]}
void to_json(Json& j, const PageTextEntry& e);

// The stored array as text (non-ASCII characters written as they are).
[[nodiscard]] std::string page_ocr_json(const std::vector<PageTextEntry>& entries);

// Tolerant reading of the stored array: nothing when the text is not a JSON array. Entries that are
// not objects are skipped; a missing page number is the position counting from 1.
[[nodiscard]] std::optional<std::vector<PageTextEntry>> parse_page_ocr(const std::string& text);

}  // namespace ordvena::split
