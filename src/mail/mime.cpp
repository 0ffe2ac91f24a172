/*
 * Turns the raw bytes of one mail into a ParsedEmail and HTML into plain text. parse_email_message
 * lets GMime build the MIME tree, reads the headers, then walks the tree and sorts its leaves into
 * attachments and body texts. Plain bodies win over HTML ones, which go through html_to_text. That
 * function walks Gumbo's tree in the same way, with an explicit stack, and leaves the whitespace
 * to tidy_lines. Text is made valid UTF-8 before it is counted or cut, because first_chars and
 * char_count find code points by looking at the lead bytes.
 */
#include "mail/mime.hpp"

#include <gmime/gmime.h>
#include <gumbo.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::mail {

namespace {

// GMime must be initialised before its first use. call_once lets parses on several threads race
// here: one runs g_mime_init and the others wait until it is done.
void init_gmime_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Gives back one GObject reference. Use it only for objects the caller owns, such as the results
// of the *_new functions; pointers that GMime getters lend out must stay raw, or their reference
// would be dropped twice.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string first_chars(std::string_view s, std::size_t n) {
  // Cut at a code-point boundary after n code points (the text is UTF-8 already).
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so any other byte starts a code point. For
    // "aäb" (61 C3 A4 62) and n = 2 the count reaches 2 after C3, A4 is passed over, and the cut
    // falls at index 3, giving "aä".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A header value decoded (RFC 2047, per-word charsets; GMime falls back for unknown charsets) and
// trimmed; the raw text when decoding gives nothing.
std::string header_value(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (list == nullptr) return {};
  GMimeHeader* h = g_mime_header_list_get_header(list, name);
  if (h == nullptr) return {};
  const char* raw = g_mime_header_get_raw_value(h);
  std::string decoded;
  // Three sources in falling order: the decoded text, the unfolded raw text, then GMime's own
  // value. Both char buffers are newly allocated by GMime and are freed here after std::string has
  // copied them.
  if (raw != nullptr) {
    char* unfolded = g_mime_utils_header_unfold(raw);
    if (unfolded != nullptr) {
      char* text = g_mime_utils_header_decode_text(nullptr, unfolded);
      if (text != nullptr) {
        decoded = text;
        g_free(text);
      }
      if (decoded.empty()) decoded = unfolded;
      g_free(unfolded);
    }
  }
  if (decoded.empty()) {
    const char* value = g_mime_header_get_value(h);
    if (value != nullptr) decoded = value;
  }
  return str::trim(uni::sanitize_utf8(decoded));
}

// Bytes in `charset` as UTF-8; unknown charsets are read as UTF-8, invalid bytes become U+FFFD.
std::string to_utf8(std::string_view bytes, const char* charset) {
  std::string cs = charset != nullptr ? str::to_lower_ascii(charset) : "";
  // A missing charset gives an empty cs and leaves here, so g_mime_iconv_open below never sees a
  // null pointer. ASCII is a subset of UTF-8 and needs no conversion.
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    return uni::sanitize_utf8(bytes);
  }
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) return uni::sanitize_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  char buf[8192];
  auto* in = const_cast<char*>(bytes.data());
  std::size_t inleft = bytes.size();
  // iconv moves in, inleft, o and oleft forward itself. Each round therefore saves what landed in
  // buf, even when the call reports an error, and the next round goes on where the input stopped.
  while (inleft > 0) {
    char* o = buf;
    std::size_t oleft = sizeof buf;
    std::size_t r = iconv(cd, &in, &inleft, &o, &oleft);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // E2BIG only means that buf is full: the output is already saved and the input position has
      // moved, so the loop goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: one replacement character, go on after the byte.
      out += "\xEF\xBF\xBD";
      // Skipping one byte by hand guarantees progress; without it the same bad byte would fail
      // forever.
      ++in;
      --inleft;
      // A call without buffers puts the descriptor back into its initial shift state, which
      // matters for stateful charsets after a broken sequence.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  g_mime_iconv_close(cd);
  return uni::sanitize_utf8(out);
}

// The content of a part with its transfer encoding (such as Base64) undone, since the data wrapper
// decodes while writing to the stream. The byte array belongs to the memory stream, so the bytes
// are copied out before mem is released. Missing content gives an empty string.
std::string part_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (wrapper == nullptr) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, mem.get());
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (arr == nullptr || arr->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// Expects the type in lower case, because the lookup is exact; the caller has lowered both halves.
// Types that are not in the map get ".bin".
std::string extension_for(const std::string& mime_type) {
  static const std::map<std::string, std::string> kExt = {
      {"application/pdf", ".pdf"},  {"image/jpeg", ".jpg"},       {"image/png", ".png"},
      {"image/tiff", ".tiff"},      {"image/bmp", ".bmp"},        {"image/gif", ".gif"},
      {"text/plain", ".txt"},       {"text/html", ".html"},       {"text/csv", ".csv"},
      {"application/zip", ".zip"},  {"application/json", ".json"}, {"application/xml", ".xml"},
      {"message/rfc822", ".eml"},   {"application/msword", ".doc"},
  };
  auto it = kExt.find(mime_type);
  return it == kExt.end() ? ".bin" : it->second;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, so the byte 0xAF becomes "af"; the 32 bytes of a SHA-256 give 64
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Body texts in the order of the walk, kept apart by kind because plain text is preferred at the
// end. collected counts the code points of both lists together.
struct BodyCollector {
  std::vector<std::string> plain;
  std::vector<std::string> html;
  std::size_t collected = 0;
};

}  // namespace

std::string substitute_message_id(std::string_view raw) { return "noid-" + sha256_hex(raw); }

std::string header_part(std::string_view raw, std::size_t limit) {
  std::size_t end = raw.size();
  // Both line-ending styles are tried and the earlier end wins. In "A: 1\n\nx\r\n\r\ny" the CRLF
  // pair would end the header at byte 11, but "\n\n" ends it at byte 6, so 6 bytes are returned.
  // Without a separator the whole input counts, up to limit.
  for (std::string_view sep : {std::string_view("\r\n\r\n"), std::string_view("\n\n")}) {
    auto pos = raw.find(sep);
    if (pos != std::string_view::npos && pos + sep.size() < end) end = pos + sep.size();
  }
  return std::string(raw.substr(0, std::min(end, limit)));
}

// Throws MailParseError when GMime builds no message; missing headers or bodies only leave their
// fields empty. The tree nodes used below are borrowed from message, which has to live until the
// walk is over.
ParsedEmail parse_email_message(std::string_view raw) {
  init_gmime_once();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw MailParseError("E-Mail kann nicht gelesen werden");

  ParsedEmail out;
  auto* root_obj = GMIME_OBJECT(message.get());
  out.message_id = first_chars(header_value(root_obj, "Message-ID"), MAX_MESSAGE_ID_CHARS);
  // The substitute is a hash of the complete mail, so the same bytes lead to the same id on every
  // parse.
  if (out.message_id.empty()) out.message_id = substitute_message_id(raw);
  out.subject = header_value(root_obj, "Subject");
  out.sender = header_value(root_obj, "From");
  if (GDateTime* dt = g_mime_message_get_date(message.get())) {
    out.date = std::chrono::system_clock::time_point{std::chrono::seconds{g_date_time_to_unix(dt)}};
  }

  BodyCollector body;
  std::size_t leaves = 0;
  // Depth-first over the MIME tree with an explicit stack (hostile nesting cannot exhaust the stack);
  // attached mails (message/rfc822) are walked into like multiparts.
  std::vector<GMimeObject*> stack;
  if (GMimeObject* top = g_mime_message_get_mime_part(message.get())) stack.push_back(top);
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    if (GMIME_IS_MULTIPART(obj)) {
      auto* mp = GMIME_MULTIPART(obj);
      // Pushed from last to first so that the first child is popped first: three children go on as
      // 2, 1, 0 and come off as 0, 1, 2. This document order decides how bodies are joined and
      // which attachments fall within the limit.
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
        if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) stack.push_back(child);
      }
      continue;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (inner != nullptr) {
        if (GMimeObject* part = g_mime_message_get_mime_part(inner)) stack.push_back(part);
      }
      continue;
    }
    // Only leaves count here, not multiparts or attached mails. The 1001st leaf ends the walk, and
    // what was gathered before it is still returned.
    if (++leaves > MAX_MIME_LEAVES) {
      logging::get("ordvena.mail")
          ->warn("E-Mail {} hat mehr als 1000 MIME-Teile — Rest wird ignoriert", out.message_id);
      break;
    }
    if (!GMIME_IS_PART(obj)) continue;
    auto* part = GMIME_PART(obj);
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    // A part without a usable content type is treated as text/plain, so it can still serve as the
    // body.
    std::string media = ct != nullptr && g_mime_content_type_get_media_type(ct) != nullptr
                            ? str::to_lower_ascii(g_mime_content_type_get_media_type(ct))
                            : "text";
    std::string subtype = ct != nullptr && g_mime_content_type_get_media_subtype(ct) != nullptr
                              ? str::to_lower_ascii(g_mime_content_type_get_media_subtype(ct))
                              : "plain";
    const char* filename_c = g_mime_part_get_filename(part);
    std::string filename = filename_c != nullptr ? str::trim(uni::sanitize_utf8(filename_c)) : "";
    const char* disp_c = g_mime_object_get_disposition(obj);
    std::string disposition = disp_c != nullptr ? str::to_lower_ascii(disp_c) : "";

    // A file name alone makes a part an attachment, even a text part marked inline; such a part
    // never reaches the body.
    if (!filename.empty() || disposition == "attachment") {
      // An embedded picture of an HTML mail is not a document.
      if (disposition == "inline" && media == "image" && g_mime_object_get_content_id(obj) != nullptr) continue;
      // Attachments over the limit are counted but not decoded, so the caller can tell that some
      // were left out.
      if (out.attachments.size() >= MAX_ATTACHMENTS_PER_MAIL) {
        ++out.skipped_attachments;
        continue;
      }
      MailAttachment a;
      a.content_type = media + "/" + subtype;
      // A nameless PDF, for example, becomes "anhang.pdf".
      a.filename = filename.empty() ? "anhang" + extension_for(a.content_type) : filename;
      a.content = part_content(part);
      out.attachments.push_back(std::move(a));
      continue;
    }
    // The limit is tested before a part is decoded, so the last part taken may carry the sum past
    // it; first_chars makes the final cut to MAX_BODY_CHARS. Other leaves without a name or
    // attachment disposition are passed over.
    if (media == "text" && (subtype == "plain" || subtype == "html") && body.collected < MAX_COLLECTED_BODY_CHARS) {
      std::string text = to_utf8(part_content(part), g_mime_object_get_content_type_parameter(obj, "charset"));
      body.collected += char_count(text);
      (subtype == "plain" ? body.plain : body.html).push_back(std::move(text));
    }
  }

  std::string text;
  // Mails often carry the same text in both forms, so using both would double it. HTML is
  // converted only when no plain part was collected.
  if (!body.plain.empty()) {
    text = str::join(body.plain, "\n");
  } else {
    std::vector<std::string> converted;
    for (const auto& h : body.html) converted.push_back(html_to_text(h));
    text = str::join(converted, "\n\n");
  }
  out.body = first_chars(text, MAX_BODY_CHARS);
  return out;
}

// ---- HTML to text -------------------------------------------------------------------------------------

namespace {

// Elements that stand on lines of their own. Table cells are absent because html_to_text separates
// them with a space, which keeps a row on one line.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_BR: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HR: case GUMBO_TAG_LI:
    case GUMBO_TAG_OL: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_DIV: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_SECTION:
      return true;
    default:
      return false;
  }
}

// Elements dropped with their whole subtree: the walk leaves them before it pushes their children.
bool is_dropped(GumboTag tag) {
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TITLE || tag == GUMBO_TAG_SCRIPT;
}

// Elements without content, which get a single line break on entry and none on exit.
bool is_void(GumboTag tag) { return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR; }

// Blanks, tabs and no-break spaces collapsed per line, lines trimmed, at most two line breaks in a
// row, the whole trimmed.
std::string tidy_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The bound includes text.size(): after a final '\n' one last empty line is handled, and then
  // the missing line break ends the loop.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    std::string collapsed;
    bool in_blank = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      bool blank = line[i] == ' ' || line[i] == '\t';
      std::size_t width = 1;
      // The UTF-8 no-break space is the pair C2 A0. Both bytes are consumed together, since a lone
      // A0 left behind would break the encoding.
      if (!blank && i + 1 < line.size() && static_cast<unsigned char>(line[i]) == 0xC2 &&
          static_cast<unsigned char>(line[i + 1]) == 0xA0) {
        blank = true;
        width = 2;
      }
      if (blank) {
        if (!in_blank) collapsed += ' ';
        in_blank = true;
        i += width - 1;
      } else {
        collapsed += line[i];
        in_blank = false;
      }
    }
    out += str::trim(collapsed);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  // Three or more line breaks become two.
  std::string squeezed;
  int run = 0;
  for (char c : out) {
    if (c == '\n') {
      // Runs are counted after the lines were trimmed, so lines holding only blanks count as
      // empty: "a\n \n\nb" becomes "a\n\nb".
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    squeezed += c;
  }
  return str::trim(squeezed);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // Cutting before the parse bounds the size of Gumbo's tree. input must outlive doc, because
  // Gumbo's nodes point into the source text.
  std::string input = first_chars(uni::sanitize_utf8(html), MAX_HTML_CHARS);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // no error list: hostile input would only grow it
  GumboOutput* doc = gumbo_parse_with_options(&options, input.data(), input.size());
  if (doc == nullptr) return {};
  std::string text;
  // Iterative walk: a node is visited on entry (start tag) and, when marked, on exit (end tag).
  struct Step {
    const GumboNode* node;
    bool exit;
  };
  std::vector<Step> stack{{doc->root, false}};
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      GumboTag tag = node->v.element.tag;
      if (step.exit) {
        if (is_block(tag) && !is_void(tag)) text += '\n';
        continue;
      }
      if (is_dropped(tag)) continue;
      if (is_block(tag)) text += '\n';
      if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) text += ' ';
      // The exit step goes below the children and so comes off after all of them.
      // "<p>a</p><p>b</p>" yields "\na\n\nb\n", which tidy_lines turns into "a\n\nb".
      stack.push_back({node, true});
      const GumboVector& children = node->v.element.children;
      for (unsigned i = children.length; i > 0; --i) {
        stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
      }
    } else if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
               node->type == GUMBO_NODE_CDATA) {
      if (node->v.text.text != nullptr) text += node->v.text.text;
    }
  }
  // The steps hold pointers into this tree, so it is freed only after the walk.
  gumbo_destroy_output(&options, doc);
  // Gumbo turns an out-of-range numeric character reference ("&#2584658364;") into bytes that are no
  // UTF-8; the text leaves here well-formed.
  return tidy_lines(uni::sanitize_utf8(text));
}

}  // namespace ordvena::mail
