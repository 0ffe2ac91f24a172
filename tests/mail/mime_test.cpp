// Parsing mails with GMime (headers, ids, attachments, bodies, limits) and HTML to text.
#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "mail/mail_fixture.hpp"
#include "mail/mime.hpp"

namespace ordvena::mail {
namespace {

// Feeds hand-written raw messages to parse_email_message and compares the fields it returns, so no
// server or file is involved. headers_mail wraps a header block into a single-part text mail,
// while part builds one section of a multipart mail whose caller declares boundary b and writes
// the closing line. html_to_text is checked through an HTML-only mail and then directly,
// header_part only directly. The tests share no state. Headers passed to either helper must end
// with "\r\n", because the next header or the empty line follows at once.
std::string headers_mail(const std::string& headers, const std::string& body = "Text") {
  return headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

TEST(ParseMail, HeadersAreDecodedAndTrimmed) {
  struct Case {
    const char* header;
    const char* subject;
  };
  // Encoded words follow RFC 2047: in Q encoding "_" is a space and =DF is the byte 0xDF, which is
  // ß in ISO-8859-1. White space between two adjacent encoded words is dropped, hence "Grüßeaus"
  // without a gap, while the fold before "Nr. 4711" becomes one space.
  const Case cases[] = {
      {"Subject:   Ihre Rechnung  \r\n", "Ihre Rechnung"},
      {"Subject: =?UTF-8?B?SWhyZSBSZWNobnVuZyBmw7xyIE3DpHJ6?=\r\n", "Ihre Rechnung für März"},
      {"Subject: =?ISO-8859-1?Q?Stra=DFe_und_=D6l?=\r\n", "Straße und Öl"},
      // Two encoded words in different charsets.
      {"Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= =?UTF-8?Q?aus_K=C3=B6ln?=\r\n", "Grüßeaus Köln"},
      // Folded header.
      {"Subject: Rechnung\r\n Nr. 4711\r\n", "Rechnung Nr. 4711"},
  };
  for (const auto& c : cases) {
    auto m = parse_email_message(headers_mail(std::string("From: a@b.example\r\n") + c.header));
    EXPECT_EQ(m.subject, c.subject) << c.header;
  }
  auto m = parse_email_message(headers_mail(
      "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@example.org>\r\nMessage-ID: <abc@example.org>\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n"));
  EXPECT_EQ(m.sender, "Jürgen Müller <j@example.org>");
  EXPECT_EQ(m.message_id, "<abc@example.org>");
  ASSERT_TRUE(m.date.has_value());
  // 10:00 at +0100 is 09:00 UTC, which is 1797238800; ignoring the offset would give a value 3600
  // higher.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(m.date->time_since_epoch()).count(), 1797238800);
  // An unreadable date leaves the field empty and does not fail the mail.
  auto no_date = parse_email_message(headers_mail("From: a@b\r\nDate: gestern\r\n"));
  EXPECT_FALSE(no_date.date.has_value());
}

TEST(ParseMail, MessageIdIsCutOrSubstituted) {
  // Without a Message-ID the parser makes one from the raw bytes: "noid-" plus 64 characters. The
  // same mail must yield the same id on each parse, and one more byte at the end must change it.
  const std::string raw = headers_mail("From: a@b.example\r\nSubject: ohne\r\n");
  auto m = parse_email_message(raw);
  EXPECT_EQ(m.message_id.rfind("noid-", 0), 0u);
  EXPECT_EQ(m.message_id.size(), 5u + 64u);
  EXPECT_EQ(m.message_id, parse_email_message(raw).message_id);
  EXPECT_NE(m.message_id, parse_email_message(raw + "x").message_id);
  // The id has 1 + 1500 + 3 = 1504 characters with its brackets and is cut to exactly the limit.
  auto long_id = parse_email_message(headers_mail("Message-ID: <" + std::string(1500, 'i') + "@x>\r\n"));
  EXPECT_EQ(long_id.message_id.size(), MAX_MESSAGE_ID_CHARS);
}

// The "\r\n" after the headers forms the empty line that ends them. The one after the body belongs
// to the next boundary, so an empty body really arrives as empty content.
std::string part(const std::string& headers, const std::string& body) {
  return "--b\r\n" + headers + "\r\n" + body + "\r\n";
}

TEST(ParseMail, AttachmentsInlineImagesAndBodies) {
  std::string raw =
      "From: a@b.example\r\nSubject: Anhänge\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
      part("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
           "Gr=FC=DFe") +
      part("Content-Type: text/html; charset=utf-8\r\n", "<p>nur HTML</p>") +
      part("Content-Type: application/pdf; name=\"=?UTF-8?Q?R=C3=BCckzahlung.pdf?=\"\r\n"
           "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n",
           "JVBERi0xLjQK") +
      part("Content-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\nContent-ID: <logo>\r\n",
           "png") +
      part("Content-Type: image/jpeg\r\nContent-Disposition: inline; filename=\"foto.jpg\"\r\n", "jpg") +
      part("Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n", "ohne Namen") +
      part("Content-Type: application/x-unbekannt\r\nContent-Disposition: attachment\r\n", "") + "--b--\r\n";
  auto m = parse_email_message(raw);
  EXPECT_EQ(m.body, "Grüße");  // plain parts win over HTML
  // Seven parts give four attachments: the two text parts form the body candidates, and the inline
  // logo with a Content-ID is left out. The inline foto.jpg has no Content-ID and is kept.
  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_EQ(m.attachments[0].filename, "Rückzahlung.pdf");
  EXPECT_EQ(m.attachments[0].content, "%PDF-1.4\n");
  EXPECT_EQ(m.attachments[0].content_type, "application/pdf");
  EXPECT_EQ(m.attachments[1].filename, "foto.jpg");
  // Attachments without a name get "anhang" with an extension chosen by content type, and "bin"
  // for an unknown type.
  EXPECT_EQ(m.attachments[2].filename, "anhang.pdf");
  EXPECT_EQ(m.attachments[3].filename, "anhang.bin");
  EXPECT_EQ(m.attachments[3].content, "");
  // The left-out logo does not count as skipped; the counter is for attachments over the limit.
  EXPECT_EQ(m.skipped_attachments, 0);
}

TEST(ParseMail, LimitsOfAttachmentsAndLeaves) {
  std::string many = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  // 25 attachments with 5 skipped pin the limit at 20; the surplus is counted and the mail still
  // parses.
  for (int i = 0; i < 25; ++i) {
    many += part("Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"d" + std::to_string(i) +
                     ".pdf\"\r\n",
                 "x");
  }
  many += "--b--\r\n";
  auto m = parse_email_message(many);
  EXPECT_EQ(m.attachments.size(), MAX_ATTACHMENTS_PER_MAIL);
  EXPECT_EQ(m.skipped_attachments, 5);

  std::string leaves = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  // Counting starts at 1 so that each text names its own position: part 1000 is still read, part
  // 1001 is not.
  for (int i = 1; i <= 1005; ++i) leaves += part("Content-Type: text/plain\r\n", "teil" + std::to_string(i) + ".");
  leaves += "--b--\r\n";
  auto l = parse_email_message(leaves);
  EXPECT_NE(l.body.find("teil1000."), std::string::npos);
  EXPECT_EQ(l.body.find("teil1001."), std::string::npos);
}

TEST(ParseMail, HtmlOnlyMailAndBrokenCharsets) {
  auto html = parse_email_message(
      "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><head><title>T</title><style>p{}</style></head><body><script>alert(1)</script>"
      "<p>Sehr geehrte&nbsp;Kundin,</p><p>Betrag: 12&euro;</p></body></html>");
  EXPECT_EQ(html.body, "Sehr geehrte Kundin,\n\nBetrag: 12€");
  // A charset nobody knows falls back to UTF-8: the bytes C3 A4 become ä, and the stray FF becomes
  // the replacement character U+FFFD.
  auto unknown = parse_email_message(
      "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=x-gibts-nicht\r\n\r\nK\xc3\xa4se \xff!");
  EXPECT_EQ(unknown.body, "Käse \xEF\xBF\xBD!");
}

TEST(HtmlToText, Rules) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Blocks, table rows and list items are parted by one empty line, cells by one space, and <br>
  // gives a single line break. Runs of blanks or line breaks collapse, so four newlines between
  // paragraphs still leave one empty line.
  const Case cases[] = {
      {"<p>Eins</p><p>Zwei</p>", "Eins\n\nZwei"},
      {"Zeile<br>Neue Zeile", "Zeile\nNeue Zeile"},
      {"<div>  viel    Platz\t\t hier </div>", "viel Platz hier"},
      {"<table><tr><td>A</td><td>B</td></tr><tr><th>C</th></tr></table>", "A B\n\nC"},
      {"<ul><li>x</li><li>y</li></ul>", "x\n\ny"},
      {"&lt;b&gt; &amp; &quot;q&quot; &#228; &#x00FC;", "<b> & \"q\" ä ü"},
      {"<script>var a = '<p>nein</p>';</script>ja", "ja"},
      {"<style>p { color: red }</style><title>Titel</title>Text", "Text"},
      {"<p>a</p>\n\n\n\n<p>b</p>", "a\n\nb"},
      {"<div><div><div>tief</div></div></div>", "tief"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
  // A numeric reference beyond Unicode: the parser's bytes for it are no UTF-8, the text still is.
  const auto beyond = html_to_text("Nummer &#2584658364; Ende");
  EXPECT_TRUE(uni::is_valid_utf8(beyond)) << beyond;
  // Only the text before the reference is pinned, not what replaces the reference itself.
  EXPECT_EQ(beyond.rfind("Nummer ", 0), 0u) << beyond;
}

TEST(HtmlToText, HostileInputStaysBounded) {
  std::string nested;
  // The tags are never closed, so the text sits 2000 levels deep and must still come out.
  for (int i = 0; i < 2000; ++i) nested += "<div>";
  nested += "innen";
  EXPECT_EQ(html_to_text(nested), "innen");
  // The input is 504 characters over the limit. As plain letters turn into text one to one, the
  // result's length shows the cut directly, and "ENDE" falls behind it.
  std::string huge(MAX_HTML_CHARS + 500, 'a');
  huge += "ENDE";
  auto text = html_to_text(huge);
  EXPECT_EQ(text.size(), MAX_HTML_CHARS);
}

TEST(HeaderPart, UpToTheFirstEmptyLine) {
  // The empty line itself belongs to the result, with "\r\n" as well as with bare "\n" line ends.
  // Without an empty line the second argument decides: 4 characters of "nur Kopf" are "nur ".
  EXPECT_EQ(header_part("A: 1\r\nB: 2\r\n\r\nBody", 65536), "A: 1\r\nB: 2\r\n\r\n");
  EXPECT_EQ(header_part("A: 1\nB: 2\n\nBody", 65536), "A: 1\nB: 2\n\n");
  EXPECT_EQ(header_part("nur Kopf", 4), "nur ");
}

}  // namespace
}  // namespace ordvena::mail
