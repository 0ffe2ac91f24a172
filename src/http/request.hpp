#pragma once
// The request and response as handlers see them: plain data, no Beast types.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace ordvena::http {

class App;

// Case-insensitive header lookup over the received header list.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every header of that name
  void add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name);
};

// Pulls the request body piece by piece for streaming routes. read() returns 0 at the end; it throws
// ApiError(413) once the body grows beyond the route's limit and a std::exception when the client goes away.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<std::size_t> read(char* dst, std::size_t capacity) = 0;
};

struct Request {
  std::string method;        // "GET", "POST", ...
  std::string target;        // raw target with query
  std::string path;          // raw path (percent-encoded as received)
  std::string query_string;  // without '?'
  Headers headers;
  std::string body;          // the whole body, except for streaming routes
  BodyReader* body_reader = nullptr;  // streaming routes only
  std::string peer_ip;       // remote address of the connection ("unknown" if none)
  std::map<std::string, std::string> path_params;  // decoded
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in order
  App* app = nullptr;

  // The first value of a query parameter, as sent.
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
  [[nodiscard]] const std::string& param(const std::string& name) const;
  // The body as JSON; a malformed body throws the 422 "json_invalid" validation error.
  [[nodiscard]] Json json() const;
};

// A file sent as the response body, read in pieces by the server.
struct FileBody {
  std::string path;
  bool remove_after_send = false;  // a file made for this one answer (an export): deleted once sent
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;

  [[nodiscard]] static Response json(const Json& value, int status = 200);
  [[nodiscard]] static Response text(std::string body, std::string content_type, int status = 200);
  [[nodiscard]] static Response send_file(std::string path, std::string content_type,
                                          std::optional<std::string> download_name = std::nullopt);
  [[nodiscard]] static Response no_content();
};

// Percent-encoding of every byte but ASCII letters, digits and ".-_" (query values, RFC 5987 names).
[[nodiscard]] std::string url_encode(std::string_view s);
// Percent-decoding of a path segment or query component ('+' is a blank only in queries).
[[nodiscard]] std::string url_decode(std::string_view s, bool plus_is_space);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace ordvena::http
