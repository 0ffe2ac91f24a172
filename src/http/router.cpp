/*
 * Parses path templates into segments once, at registration, and compares request paths with them
 * piece by piece. match() returns the first route that fits path and method; without one, its flag
 * lets the caller tell a wrong method from an unknown path.
 */
#include "http/router.hpp"

#include "core/strings.hpp"

namespace ordvena::http {

Route& Router::add(std::string method, std::string path, Handler handler) {
  auto route = std::make_unique<Route>();
  route->method = std::move(method);
  route->path = std::move(path);
  route->handler = std::move(handler);
  for (const auto& piece : str::split(route->path.substr(route->path.empty() || route->path[0] != '/' ? 0 : 1), '/')) {
    Route::Segment seg;
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
      seg.is_param = true;
      seg.text = piece.substr(1, piece.size() - 2);
      if (auto colon = seg.text.find(':'); colon != std::string::npos) {
        // "{name:path}" becomes text "name" with rest set; any other suffix is cut off and has no
        // effect.
        seg.rest = seg.text.substr(colon + 1) == "path";
        seg.text = seg.text.substr(0, colon);
      }
    } else {
      seg.text = piece;
    }
    route->segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(route));
  // The reference stays valid when more routes are added, because the vector moves the pointers
  // and not the Route objects.
  return *routes_.back();
}

RouteMatch Router::match(const std::string& method, const std::string& raw_path) const {
  RouteMatch result;
  std::string_view p = raw_path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // Split before decoding, so an encoded slash does not separate segments: a%2Fb fills a single
  // {param} as "a/b". Literals are compared with the undecoded piece.
  auto pieces = str::split(p, '/');
  for (const auto& route : routes_) {
    // Fresh for each route, so a failed attempt leaves no parameters behind.
    std::map<std::string, std::string> params;
    bool ok = true;
    size_t i = 0;
    for (; i < route->segments.size(); ++i) {
      const auto& seg = route->segments[i];
      if (seg.rest) {
        if (i >= pieces.size()) {
          ok = false;
          break;
        }
        std::string rest;
        for (size_t j = i; j < pieces.size(); ++j) {
          if (j > i) rest += '/';
          rest += pieces[j];
        }
        params[seg.text] = url_decode(rest, false);
        i = pieces.size();
        break;
      }
      if (i >= pieces.size()) {
        ok = false;
        break;
      }
      if (seg.is_param) {
        if (pieces[i].empty()) {
          ok = false;
          break;
        }
        params[seg.text] = url_decode(pieces[i], false);
      } else if (seg.text != pieces[i]) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    bool rest_route = !route->segments.empty() && route->segments.back().rest;
    if (!rest_route && i != pieces.size()) continue;
    // HEAD also matches GET routes. After a method mismatch the search goes on, as a later route
    // may share the path.
    if (route->method != method && !(method == "HEAD" && route->method == "GET")) {
      result.path_matched_other_method = true;
      continue;
    }
    result.route = route.get();
    result.params = std::move(params);
    return result;
  }
  return result;
}

}  // namespace ordvena::http
