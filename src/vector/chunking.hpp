#pragma once
// Cutting a document into the texts that are embedded: the overlapping text chunks and the metadata
// chunk. Pure functions. Lengths count Unicode characters.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.hpp"

namespace ordvena::vector {

// The document fields shown in the metadata chunk: a change of any of them needs new vectors.
inline constexpr std::array<std::string_view, 9> METADATA_CHUNK_FIELDS = {
    "title", "amount", "issuer", "summary", "currency", "tax_category", "tax_relevant", "document_date",
    "document_type"};

// Chunks of at most `chunk_size` characters, cut after a sentence end or line break in the second half
// of the window (else hard), each next chunk starting `overlap` characters before the previous end.
[[nodiscard]] std::vector<std::string> chunk_text(std::string_view text, int chunk_size, int overlap);

// "Titel: ...", "Typ: ...", ... one line per value present; "" when there is none. `tag_names` sorted.
[[nodiscard]] std::string build_metadata_chunk(const db::Document& doc, const std::vector<std::string>& tag_names);

}  // namespace ordvena::vector
