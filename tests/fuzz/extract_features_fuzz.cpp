// fuzz-areas: split
// Page features and scoring on arbitrary bytes: never a crash, and the records keep their shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/unicode.hpp"
#include "split/features.hpp"
#include "split/scoring.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_hash(const std::string& s) {
  if (s.size() != ordvena::split::HASH_LEN) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ordvena::split;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the page text ends and the margin-strip text begins.
  size_t cut = size == 0 ? 0 : (static_cast<size_t>(data[0]) * size) / 256;
  std::string_view text = input.substr(0, cut);
  std::string_view margin = input.substr(cut);

  for (const auto& line : text_lines(text)) {
    check(!line.empty() && line.front() != ' ' && line.back() != ' ');
    check(ordvena::uni::is_valid_utf8(line));
  }
  PageFeatures f = extract_features(text, margin);
  if (f.counter) check(f.counter->x >= 1 && (!f.counter->y || f.counter->x <= *f.counter->y));
  if (f.margin) check(f.margin->i >= 1 && f.margin->i <= f.margin->n);
  check(f.dates.size() <= MAX_DATES);
  check(f.header.size() <= HEADER_MAX_LINES);
  for (const auto* list : {&f.refs, &f.ibans, &f.header}) {
    for (const auto& h : *list) check(is_hash(h));
  }
  ordvena::Json j = f;
  check(ordvena::Json::parse(j.dump()).get<PageFeatures>() == f);

  // Three pages from the same input: the scorer must handle whatever the features say.
  std::vector<PageRecord> pages(3);
  for (int n = 0; n < 3; ++n) {
    pages[n].n = n + 1;
    pages[n].w = 595.28 + (size > 1 ? data[1] % 7 : 0);
    pages[n].h = 841.89;
    pages[n].rot = 90 * (n + static_cast<int>(size));
    pages[n].blank = size > 2 && (data[2] >> n) & 1;
    pages[n].sig = extract_features(input.substr(n * size / 3, size / 3), margin);
  }
  Proposal p = build_proposal(pages, size > 3 && data[3] == 0xFF ? std::optional<int>(3) : std::nullopt);
  check(p.boundaries.size() == 2);
  for (const auto& b : p.boundaries) {
    check(b.decision == "cut" || b.decision == "uncertain" || b.decision == "none");
    if (b.p) check(*b.p >= 0.0 && *b.p <= 1.0);
  }
  return 0;
}
