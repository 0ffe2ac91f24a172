/*
 * Splits a multipart body into parts while it is still arriving. next_part() drains the current
 * part through read(), steps over the delimiter and parses the part headers; the caller then pulls
 * the data with read() or read_text(). These calls share one buffer and must not overlap: fill()
 * appends body bytes to buf_, pos_ marks what is consumed, and in_part_ tells read() whether it
 * may hand out data. Input that breaks the expected structure ends in a MultipartError.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/strings.hpp"

namespace ordvena::http {
namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kFillChunk = 256 * 1024;

// Value of a header parameter (name="value" or name=value), quotes removed, backslash escapes honoured.
std::optional<std::string> header_param(const std::string& header, const std::string& key) {
  std::size_t i = 0;
  while (i < header.size()) {
    // The text before the first ';' (such as form-data) is skipped. The quoted branch below leaves
    // i behind the closing quote, so a ';' inside "a;b" is not taken as a separator.
    auto semi = header.find(';', i);
    if (semi == std::string::npos) break;
    i = semi + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    auto eq = header.find('=', i);
    if (eq == std::string::npos) break;
    // The name is lowercased but key is not, so callers must pass key in lower case.
    auto name = str::to_lower_ascii(str::trim(header.substr(i, eq - i)));
    std::size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v++];
      }
      i = v + 1;
    } else {
      auto end = header.find(';', v);
      value = str::trim(header.substr(v, end == std::string::npos ? std::string::npos : end - v));
      i = end == std::string::npos ? header.size() : end;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

// RFC 5987 ext-value: charset'lang'percent-encoded
std::string decode_ext_value(const std::string& v) {
  auto first = v.find('\'');
  auto second = first == std::string::npos ? std::string::npos : v.find('\'', first + 1);
  // utf-8''a%20b gives "a b": the charset is not looked at. Without two quotes the whole value is
  // decoded.
  std::string encoded = second == std::string::npos ? v : v.substr(second + 1);
  return url_decode(encoded, false);
}

}  // namespace

std::optional<std::string> multipart_boundary(const std::string& content_type) {
  auto lower = str::to_lower_ascii(content_type);
  if (lower.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  // Taken from the original text, not from lower, because the boundary is compared with the body
  // case-sensitively.
  auto b = header_param(content_type, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

// The CRLF put into buf_ lets a body that opens directly with its boundary line match the
// delimiter, which includes the preceding line end. body is kept by reference and must outlive the
// reader.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buf_("\r\n") {}

boost::asio::awaitable<bool> MultipartReader::fill() {
  if (body_done_) co_return false;
  // Dropping consumed bytes only once they fill about half the buffer keeps the moves rare. Views
  // into buf_ do not survive this call, so callers build theirs anew in each round.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Read into a scratch block that lives as long as the reader and append only what arrived:
  // growing buf_ by a whole block before each read would zero-fill it every time.
  if (scratch_.empty()) scratch_.resize(kFillChunk);
  auto n = co_await body_.read(scratch_.data(), scratch_.size());
  buf_.append(scratch_.data(), n);
  if (n == 0) body_done_ = true;
  co_return n > 0;
}

boost::asio::awaitable<std::size_t> MultipartReader::read(char* dst, std::size_t capacity) {
  if (!in_part_ || capacity == 0) co_return 0;
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    // With the 7-byte delimiter \r\n--abc, 20 unread bytes without a hit release 14 and hold back
    // 6. With a hit at 5, up to five bytes go out; once they are consumed, the hit is at 0 and the
    // part ends.
    auto hit = view.find(delimiter_);
    std::size_t available;
    if (hit != std::string_view::npos) {
      available = hit;
      if (available == 0) {
        in_part_ = false;  // the delimiter stays in the buffer for next_part()
        co_return 0;
      }
    } else {
      // Keep a tail that could be the start of a delimiter split across reads.
      available = view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0;
    }
    if (available > 0) {
      auto n = std::min(available, capacity);
      std::memcpy(dst, view.data(), n);
      pos_ += n;
      co_return n;
    }
    if (!co_await fill()) throw MultipartError("Multipart-Daten enden mitten in einem Teil");
  }
}

boost::asio::awaitable<std::string> MultipartReader::read_text(std::size_t limit) {
  std::string out;
  char chunk[4096];
  for (;;) {
    auto n = co_await read(chunk, sizeof chunk);
    if (n == 0) break;
    // Checked before appending, so out never grows past limit; exactly limit bytes still pass.
    if (out.size() + n > limit) throw MultipartError("Formularfeld zu lang");
    out.append(chunk, n);
  }
  co_return out;
}

boost::asio::awaitable<std::optional<MultipartPart>> MultipartReader::next_part() {
  if (finished_) co_return std::nullopt;
  // Skip the rest of the current part (or the preamble before the first delimiter).
  char sink[16384];
  // Set even before the first part, so that read() treats the preamble as data to discard. After a
  // fully read part the delimiter is already at pos_ and the loop ends at once.
  in_part_ = true;
  while (co_await read(sink, sizeof sink) > 0) {
  }
  in_part_ = false;
  // The buffer now starts with the delimiter; then "--" (end) or line end (next part).
  while (buf_.size() - pos_ < delimiter_.size() + 2) {
    if (!co_await fill()) throw MultipartError("Multipart-Daten ohne Abschluss");
  }
  pos_ += delimiter_.size();
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    co_return std::nullopt;
  }
  // Transport padding, then CRLF.
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    auto crlf = view.find("\r\n");
    if (crlf != std::string_view::npos) {
      // Other text here means that the delimiter matched just the start of a longer line, such as
      // --abcd for the boundary abc.
      if (!str::trim_view(view.substr(0, crlf)).empty()) throw MultipartError("Ungueltige Multipart-Grenze");
      pos_ += crlf + 2;
      break;
    }
    if (view.size() > 256) throw MultipartError("Ungueltige Multipart-Grenze");
    if (!co_await fill()) throw MultipartError("Multipart-Daten ohne Abschluss");
  }
  // Headers up to the empty line.
  std::size_t header_end;
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    // A part without headers has its empty line right here; the search below would run on into its
    // data.
    if (view.rfind("\r\n", 0) == 0) {
      header_end = 0;
      break;
    }
    auto end = view.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      // Keeps the last header's line end; the + 2 after the copy skips the empty line. For "A:
      // b\r\n\r\nX" end is 4, header_end 6, and pos_ moves by 8 to the X.
      header_end = end + 2;
      break;
    }
    if (view.size() > kMaxHeaderBytes) throw MultipartError("Multipart-Kopfzeilen zu lang");
    if (!co_await fill()) throw MultipartError("Multipart-Kopfzeilen unvollstaendig");
  }
  std::string headers = buf_.substr(pos_, header_end);
  pos_ += header_end + 2;

  MultipartPart part;
  std::size_t line_start = 0;
  while (line_start < headers.size()) {
    auto line_end = headers.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = headers.size();
    std::string line = headers.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = str::to_lower_ascii(str::trim(line.substr(0, colon)));
    auto value = str::trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (auto n = header_param(value, "name")) part.name = *n;
      if (auto f = header_param(value, "filename*")) {
        part.filename = decode_ext_value(*f);
      } else if (auto f2 = header_param(value, "filename")) {
        part.filename = *f2;
      }
    } else if (name == "content-type") {
      part.content_type = value;
    } else if (name == "content-length") {
      std::uint64_t size = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      // A malformed or overflowing length is ignored, not rejected; the data ends at the delimiter
      // whatever the part declares.
      if (ec == std::errc() && p == value.data() + value.size()) part.declared_size = size;
    }
  }
  in_part_ = true;
  co_return part;
}

}  // namespace ordvena::http
