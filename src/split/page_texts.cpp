/*
 * Turns page text entries into the JSON array that is stored for a job and reads it back, with
 * to_json as the hook through which page_ocr_json converts each entry.
 */
#include "split/page_texts.hpp"

namespace ordvena::split {

void to_json(Json& j, const PageTextEntry& e) {
  j = Json::object();
  j["page"] = e.page;
  j["text"] = e.text;
  j["confidence"] = e.confidence;
  j["source"] = e.source;
  if (e.src_page) j["src_page"] = *e.src_page;
}

std::string page_ocr_json(const std::vector<PageTextEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(e);
  // OCR text may hold broken UTF-8; it is stored with replacement characters rather than lost.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<PageTextEntry>> parse_page_ocr(const std::string& text) {
  // With exceptions turned off, broken JSON gives a discarded value that is no array either, so
  // both cases end here.
  Json arr = Json::parse(text, nullptr, false);
  if (!arr.is_array()) return std::nullopt;
  std::vector<PageTextEntry> out;
  int position = 0;
  for (const auto& j : arr) {
    // Counted before the skip below, so a skipped element still uses up its number: in ["x", {}]
    // the object becomes page 2.
    ++position;
    if (!j.is_object()) continue;
    PageTextEntry e;
    e.page = j.contains("page") && j["page"].is_number_integer() ? j["page"].get<int>() : position;
    if (j.contains("text") && j["text"].is_string()) e.text = j["text"].get<std::string>();
    if (j.contains("confidence") && j["confidence"].is_number()) e.confidence = j["confidence"].get<double>();
    if (j.contains("source") && j["source"].is_string()) e.source = j["source"].get<std::string>();
    if (j.contains("src_page") && j["src_page"].is_number_integer()) e.src_page = j["src_page"].get<int>();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ordvena::split
