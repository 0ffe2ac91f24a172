#pragma once
// Prompts wrap untrusted text (OCR text, mail fields, chat excerpts, page excerpts) between XML-like
// tags. neutralize_prompt_tags defuses every opening or closing occurrence of the given tag names in
// such text, so that the text cannot seem to close its wrapper and add instructions of its own.
// Pure function.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::analysis {

// Tag names used by the prompt templates.
inline constexpr std::string_view TAG_DOCUMENT_OCR = "document_ocr";
inline constexpr std::string_view TAG_EMAIL_DATA = "email_data";
inline constexpr std::string_view TAG_DOCUMENT_EXCERPTS = "document_excerpts";
inline constexpr std::string_view TAG_USER_QUESTION = "user_question";
inline constexpr std::string_view TAG_PAGE_EXCERPTS = "page_excerpts";

// "<", blanks, optional "/", blanks, a tag name (any case) ending at a word boundary, then anything
// but "<" and ">" up to ">" becomes "&lt;" + "/" (closing tags) + the name in lower case + "&gt;".
// Absent or empty text gives ""; without tag names the text is returned unchanged.
[[nodiscard]] std::string neutralize_prompt_tags(std::optional<std::string_view> text,
                                                 const std::vector<std::string_view>& tag_names);
[[nodiscard]] inline std::string neutralize_prompt_tags(std::optional<std::string_view> text,
                                                        std::initializer_list<std::string_view> tag_names) {
  return neutralize_prompt_tags(text, std::vector<std::string_view>(tag_names));
}

}  // namespace ordvena::analysis
