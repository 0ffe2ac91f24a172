#pragma once
// Turning what a user types into a safe FTS5 match expression. Pure functions, no database.
//
// Every term that reaches FTS5 is a double-quoted phrase built only from letters, digits and blanks,
// so no operator, column filter or special character from the user can change the query's meaning.
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::search {

// The tokens of a text as the unicode61 tokenizer sees them: maximal runs of Unicode letters and
// digits; everything else (including "_") separates.
[[nodiscard]] std::vector<std::string> fts_tokens(std::string_view text);

// The tokens as one quoted prefix phrase: {"RE", "2024"} gives "\"RE 2024\"*". Empty for no tokens.
[[nodiscard]] std::string fts_prefix_term(const std::vector<std::string>& tokens);

// The match expression for a user query; empty when the query holds no letters or digits.
//   Telekom Strom OR Gas  ->  "Telekom"* AND ("Strom"* OR "Gas"*)
[[nodiscard]] std::string build_fts_query(std::string_view user_text);

}  // namespace ordvena::search
