#pragma once
// ASCII transliteration and folder-safe slugs of filing-scope names.
#include <string>
#include <string_view>

namespace ordvena {

// German umlauts and sharp s become their two-letter forms (ä->ae, Ä->Ae, ß->ss, ẞ->SS), then the text
// is NFKD-decomposed, combining marks are dropped (é->e) and every remaining non-ASCII character is
// dropped (emoji, CJK, the euro sign). The result may be empty.
[[nodiscard]] std::string transliterate_ascii(std::string_view text);

// Transliterate, lower-case, keep only a-z, 0-9, whitespace and "-", turn whitespace runs into "-",
// strip "-" at both ends, collapse "-" runs. An empty result becomes "bereich-" plus eight random
// lower-case hex digits, so that a scope folder never coincides with the archive root.
[[nodiscard]] std::string generate_slug(std::string_view name);

}  // namespace ordvena
