#pragma once
// A streaming multipart/form-data reader: parts are handed out one after another and their data is
// pulled in pieces, so an uploaded file never sits in memory as a whole.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request.hpp"

namespace ordvena::http {

// The body does not follow the multipart grammar (missing boundary, truncated, oversized headers).
class MultipartError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct MultipartPart {
  std::string name;                     // form field name
  std::optional<std::string> filename;  // present for file parts (may be empty)
  std::string content_type;
  std::optional<std::uint64_t> declared_size;  // the part's own Content-Length, if it sends one
};

// The boundary parameter of a multipart/form-data content type, or none.
[[nodiscard]] std::optional<std::string> multipart_boundary(const std::string& content_type);

class MultipartReader {
public:
  MultipartReader(BodyReader& body, std::string boundary);

  // The next part's headers; skips whatever is left of the current part. None after the last part.
  boost::asio::awaitable<std::optional<MultipartPart>> next_part();
  // Data of the current part; 0 at its end.
  boost::asio::awaitable<std::size_t> read(char* dst, std::size_t capacity);
  // The rest of the current part as text, at most `limit` bytes (for small form fields).
  boost::asio::awaitable<std::string> read_text(std::size_t limit);

private:
  boost::asio::awaitable<bool> fill();  // false at the end of the body

  BodyReader& body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  std::vector<char> scratch_;  // one read's worth, reused
  std::size_t pos_ = 0;     // start of unread bytes in buf_
  bool body_done_ = false;
  bool in_part_ = false;
  bool finished_ = false;
};

}  // namespace ordvena::http
