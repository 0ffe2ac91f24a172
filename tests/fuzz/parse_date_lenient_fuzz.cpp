// fuzz-areas: analysis
// Tolerant date parsing, currency and label rules on arbitrary bytes: never a crash, only valid dates,
// and every date read back from its ISO form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analysis/date_utils.hpp"
#include "analysis/normalize.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ordvena::analysis;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = parse_date_lenient(text)) {
    check(d->ok());
    check(parse_date_lenient(iso_date(*d)) == d);
    int months = size > 0 ? static_cast<int>(data[0]) - 128 : 0;
    auto moved = add_months(*d, months);
    check(moved.ok() || static_cast<int>(moved.year()) < 1 || static_cast<int>(moved.year()) > 9999);
  }
  if (auto c = normalize_currency(text)) check(c->size() == 3);
  if (auto t = normalize_tax_category(text)) check(VALID_TAX_CATEGORIES.contains(*t));
  if (auto t = document_type_from_label(text)) check(VALID_DOCUMENT_TYPES.contains(*t));
  return 0;
}
