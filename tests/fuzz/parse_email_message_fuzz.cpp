// fuzz-areas: mail
// Arbitrary bytes as a mail: parsing either yields a mail within its limits or fails with
// MailParseError; the message id is never empty and never longer than its limit, the body is valid
// UTF-8 within its limit, at most 20 attachments are kept.
#include <cstdint>
#include <string>

#include "core/unicode.hpp"
#include "mail/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  try {
    auto m = ordvena::mail::parse_email_message(raw);
    if (m.message_id.empty() || ordvena::uni::length(m.message_id) > ordvena::mail::MAX_MESSAGE_ID_CHARS) {
      __builtin_trap();
    }
    if (!ordvena::uni::is_valid_utf8(m.body) || ordvena::uni::length(m.body) > ordvena::mail::MAX_BODY_CHARS) {
      __builtin_trap();
    }
    if (!ordvena::uni::is_valid_utf8(m.subject) || !ordvena::uni::is_valid_utf8(m.sender)) __builtin_trap();
    if (m.attachments.size() > ordvena::mail::MAX_ATTACHMENTS_PER_MAIL || m.skipped_attachments < 0) __builtin_trap();
  } catch (const ordvena::mail::MailParseError&) {
  }
  return 0;
}
