/*
 * Assembles the raw text of a multipart mail with a text body and one base64-encoded attachment,
 * ready to be put into a test mailbox.
 */
#include "mail/mail_fixture.hpp"

#include <cstdint>

namespace ordvena::test {

namespace {

// Packs three bytes into 24 bits and writes them as four characters, padding an incomplete last
// group: "MZ" becomes "TVo=" and "M" becomes "TQ==". Empty input gives an empty string.
std::string base64(const std::string& in) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  int line = 0;
  while (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    std::size_t n = 1;
    if (i + 1 < in.size()) {
      v |= static_cast<unsigned char>(in[i + 1]) << 8;
      ++n;
    }
    if (i + 2 < in.size()) {
      v |= static_cast<unsigned char>(in[i + 2]);
      ++n;
    }
    out += kChars[(v >> 18) & 63];
    out += kChars[(v >> 12) & 63];
    out += n > 1 ? kChars[(v >> 6) & 63] : '=';
    out += n > 2 ? kChars[v & 63] : '=';
    i += 3;
    // 19 groups of four characters make 76, the longest base64 line MIME permits.
    if (++line == 19) {
      out += "\r\n";
      line = 0;
    }
  }
  return out;
}

}  // namespace

// An empty message_id leaves out the header. The arguments are inserted unescaped, so a filename
// must not contain quotes and the body must not contain the boundary line.
std::string mail_with_attachment(const std::string& message_id, const std::string& subject,
                                 const std::string& filename, const std::string& content_type,
                                 const std::string& content, const std::string& body) {
  std::string m = "From: Versicherung <post@versicherung.example>\r\nTo: ich@example.org\r\n";
  if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\r\n";
  m += "Subject: " + subject +
       "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"grenze42\"\r\n\r\n"
       "--grenze42\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
       body +
       "\r\n--grenze42\r\nContent-Type: " + content_type + "; name=\"" + filename +
       "\"\r\nContent-Disposition: attachment; filename=\"" + filename +
       "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(content) + "\r\n--grenze42--\r\n";
  return m;
}

}  // namespace ordvena::test
