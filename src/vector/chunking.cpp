/*
 * Turns a document into the texts that get embedded: overlapping pieces of its body, and one text
 * made of its fields. chunk_text decodes UTF-8 to code points first, so that sizes and cuts count
 * characters and do not split one, and encodes each piece again at the end.
 */
#include "vector/chunking.hpp"

#include <algorithm>


#include "core/unicode.hpp"

namespace ordvena::vector {

namespace {

std::u32string trimmed(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && uni::is_space(s[b])) ++b;
  while (e > b && uni::is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

// End of the last sentence boundary inside the window, 0 when there is none.
std::size_t last_break(std::u32string_view window) {
  // Scans backwards, so the first match is the last boundary. A sentence mark counts only with
  // white space after it inside the window, which leaves "1.5" whole. In "Hi. Yo" the dot is at 2
  // and the result is 4, just past the space.
  for (std::size_t i = window.size(); i-- > 0;) {
    const char32_t c = window[i];
    if (c == U'\n') return i + 1;
    if ((c == U'.' || c == U'!' || c == U'?') && i + 1 < window.size() && uni::is_space(window[i + 1])) return i + 2;
  }
  return 0;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text_utf8, int chunk_size, int overlap_in) {
  std::vector<std::string> chunks;
  const std::u32string text = trimmed(uni::decode(text_utf8));
  if (text.empty()) return chunks;
  const std::size_t size = static_cast<std::size_t>(std::max(chunk_size, 1));
  // Keeps the loop moving forward. For size 100 the overlap is at most 49, while a cut lies at
  // least 51 past the start, so the next start is at least 2 further on.
  const int max_overlap = std::max(static_cast<int>(size / 2) - 1, 0);
  const std::size_t overlap = static_cast<std::size_t>(std::clamp(overlap_in, 0, max_overlap));
  if (text.size() <= size) {
    chunks.push_back(uni::encode(text));
    return chunks;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    if (start + size >= text.size()) {
      auto rest = trimmed(std::u32string_view(text).substr(start));
      if (!rest.empty()) chunks.push_back(uni::encode(rest));
      break;
    }
    const std::u32string_view window = std::u32string_view(text).substr(start, size);
    const std::size_t b = last_break(window);
    // With size 100 and overlap 20, a boundary at 80 ends the chunk there and the next starts at
    // 60. A boundary at 40 would make too short a chunk, so the cut falls at 100 and the next
    // starts at 80.
    const std::size_t end = start + (b > size / 2 ? b : size);
    auto piece = trimmed(std::u32string_view(text).substr(start, end - start));
    if (!piece.empty()) chunks.push_back(uni::encode(piece));
    const std::size_t next = end > overlap ? end - overlap : 0;
    start = next > start ? next : end;
  }
  return chunks;
}

// The fields read here must match METADATA_CHUNK_FIELDS, which decides when new vectors are due.
// The lines have a fixed order, so equal fields give equal text.
std::string build_metadata_chunk(const db::Document& doc, const std::vector<std::string>& tag_names) {
  std::vector<std::string> lines;
  if (!doc.title.empty()) lines.push_back("Titel: " + doc.title);
  lines.push_back("Typ: " + std::string(db::to_db(doc.document_type)));
  if (doc.issuer && !doc.issuer->empty()) lines.push_back("Aussteller: " + *doc.issuer);
  if (doc.amount)
    lines.push_back("Betrag: " + doc.amount->to_string() + " " + (doc.currency.empty() ? "EUR" : doc.currency));
  if (doc.document_date) lines.push_back("Datum: " + db::date_to_db(*doc.document_date));
  if (doc.summary && !doc.summary->empty()) lines.push_back("Zusammenfassung: " + *doc.summary);
  // The category is written only for a tax-relevant document, even if one is stored.
  if (doc.tax_relevant) {
    lines.push_back("Steuerrelevant: Ja");
    if (doc.tax_category) lines.push_back("Steuerkategorie: " + std::string(db::to_db(*doc.tax_category)));
  }
  if (!tag_names.empty()) {
    std::string t = "Tags: ";
    for (std::size_t i = 0; i < tag_names.size(); ++i) t += (i ? ", " : "") + tag_names[i];
    lines.push_back(t);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace ordvena::vector
