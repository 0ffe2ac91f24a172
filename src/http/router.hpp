#pragma once
// Method + path-template routing ("/api/documents/{document_id}"). Routes are tried in registration
// order; a literal segment never matches a different literal, a {param} matches one non-empty
// segment and {param:path} matches the rest of the path.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/request.hpp"

namespace ordvena::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct RouteDoc {
  std::string summary;
  std::string tag;
  Json request_body = nullptr;                 // JSON schema of the body, if any
  std::vector<std::string> query_parameters;   // names of documented query parameters
};

inline constexpr std::uint64_t DEFAULT_MAX_BODY_BYTES = 262144;
inline constexpr const char* BODY_TOO_LARGE_DETAIL = "Anfrage zu gro\u00df.";

struct Route {
  std::string method;
  std::string path;  // template
  Handler handler;
  bool rate_limit_exempt = false;  // health endpoint and web-interface fallback only
  bool pin_exempt = false;         // answered without a PIN session (health, login, web interface)
  // The largest request body the route takes; beyond it the server answers 413 with body_limit_detail
  // (requests that match no route get the default).
  std::uint64_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  std::string body_limit_detail = BODY_TOO_LARGE_DETAIL;
  bool streaming_body = false;     // the handler reads the body itself through Request::body_reader
  bool in_docs = true;
  RouteDoc doc;

  // Parsed template.
  struct Segment {
    std::string text;
    bool is_param = false;
    bool rest = false;
  };
  std::vector<Segment> segments;
};

struct RouteMatch {
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
  bool path_matched_other_method = false;
};

class Router {
public:
  Route& add(std::string method, std::string path, Handler handler);
  Route& get(std::string path, Handler h) { return add("GET", std::move(path), std::move(h)); }
  Route& post(std::string path, Handler h) { return add("POST", std::move(path), std::move(h)); }
  Route& put(std::string path, Handler h) { return add("PUT", std::move(path), std::move(h)); }
  Route& patch(std::string path, Handler h) { return add("PATCH", std::move(path), std::move(h)); }
  Route& del(std::string path, Handler h) { return add("DELETE", std::move(path), std::move(h)); }

  // Match a raw (percent-encoded) path. Parameters come back decoded.
  [[nodiscard]] RouteMatch match(const std::string& method, const std::string& raw_path) const;
  [[nodiscard]] const std::vector<std::unique_ptr<Route>>& routes() const noexcept { return routes_; }

private:
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace ordvena::http
