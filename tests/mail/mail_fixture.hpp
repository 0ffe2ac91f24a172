#pragma once
// Shared pieces of the mail suite: the one Dovecot of the test process and small mail builders.
#include <string>

#include "support/dovecot_server.hpp"

namespace ordvena::test {

// Started on first use, stopped by its pid when the test process ends.
inline DovecotServer& dovecot() {
  static DovecotServer server;
  return server;
}

// A plain-text mail; extra headers (ending in "\r\n") go before the body.
inline std::string text_mail(const std::string& message_id, const std::string& subject, const std::string& body,
                             const std::string& extra_headers = "") {
  std::string m = "From: Stadtwerke <rechnung@stadtwerke.example>\r\nTo: ich@example.org\r\n";
  if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\r\n";
  m += "Subject: " + subject + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n" + extra_headers +
       "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
  return m;
}

// A mail with a text part and one attachment (base64).
std::string mail_with_attachment(const std::string& message_id, const std::string& subject,
                                 const std::string& filename, const std::string& content_type,
                                 const std::string& content, const std::string& body = "Anbei das Dokument.");

}  // namespace ordvena::test
