#pragma once
// Parsing one downloaded mail (GMime) and turning HTML bodies into plain text (Gumbo). Both are
// blocking and pure; they accept any bytes (hostile mails included) and never read past the limits.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ordvena::mail {

inline constexpr std::size_t MAX_ATTACHMENTS_PER_MAIL = 20;
inline constexpr std::size_t MAX_MIME_LEAVES = 1000;
inline constexpr std::size_t MAX_HTML_CHARS = 1'000'000;
inline constexpr std::size_t MAX_BODY_CHARS = 1'000'000;
inline constexpr std::size_t MAX_COLLECTED_BODY_CHARS = 2'000'000;
inline constexpr std::size_t MAX_MESSAGE_ID_CHARS = 1000;

struct MailAttachment {
  std::string filename;
  std::string content;
  std::string content_type;
};

struct ParsedEmail {
  std::string message_id;
  std::string subject;
  std::string sender;
  std::optional<std::chrono::system_clock::time_point> date;
  std::string body;
  std::vector<MailAttachment> attachments;
  int skipped_attachments = 0;
};

// The bytes are not a mail GMime can read.
class MailParseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] ParsedEmail parse_email_message(std::string_view raw);

// "noid-" and the SHA-256 of the bytes in lower-case hex: the id of a mail without Message-ID.
[[nodiscard]] std::string substitute_message_id(std::string_view raw);

// Text of an HTML document: script/style/head/title dropped, block elements as line breaks, blanks
// collapsed per line, at most two line breaks in a row, trimmed.
[[nodiscard]] std::string html_to_text(std::string_view html);

// The header part of a mail: the bytes up to the first empty line plus the separator, at most `limit`.
[[nodiscard]] std::string header_part(std::string_view raw, std::size_t limit);

}  // namespace ordvena::mail
