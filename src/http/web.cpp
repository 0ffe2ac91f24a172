/*
 * Puts the built front end behind the router with GET routes that read files from disk on request.
 * Registration looks for the folder once; when it is missing, no route is added and the caller
 * gets false. A requested file path then goes through resolve_inside, which refuses one leading
 * out of the folder, and a regular-file check before the file is sent with the type its extension
 * gives. The assets route answers a miss with 404, the catch-all with index.html.
 */
#include "http/web.hpp"

#include <map>

#include "config/install_layout.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "http/errors.hpp"
#include "http/router.hpp"
#include "core/path_inside.hpp"

namespace ordvena::http {
namespace fs = std::filesystem;

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},             {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},           {".xml", "application/xml"},
  };
  // Lower case lets LOGO.PNG find the ".png" entry; an unlisted or missing extension ends as
  // application/octet-stream.
  auto ext = str::to_lower_ascii(file.extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> resolve_inside(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  auto base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path rel(relative);
  // Joining an absolute path would replace `base` altogether, so its root is cut off first:
  // "/etc/x" becomes "etc/x" below `base`.
  if (rel.is_absolute()) rel = rel.relative_path();
  // Resolves ".." and links before the comparison, and unlike canonical() accepts a path that does
  // not exist. Callers must therefore still check for a file.
  auto full = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // A path such as "sub/.." resolves to the root itself and is accepted; the handlers below drop
  // it because it is no regular file.
  if (full == base || is_inside(full, base)) return full;
  return std::nullopt;
}

bool register_web_interface(Router& router, const config::Settings& settings) {
  auto folder = config::frontend_dist_dir(settings);
  if (!settings.FRONTEND_DIST_DIR.empty() && folder) {
    std::error_code ec;
    // Both sides are resolved so that another spelling of the same folder raises no warning.
    auto configured = fs::weakly_canonical(settings.FRONTEND_DIST_DIR, ec);
    auto effective = fs::weakly_canonical(*folder, ec);
    if (configured != effective) {
      logging::get("ordvena")->warn(
          "FRONTEND_DIST_DIR={} wird ignoriert \u2014 die Weboberflaeche kommt immer aus dem Programmordner ({})",
          str::quoted(settings.FRONTEND_DIST_DIR), folder->string());
    }
  }
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return false;
  const fs::path root = fs::canonical(*folder, ec);
  const fs::path assets = root / "assets";

  if (fs::is_directory(assets, ec)) {
    // `assets` is captured by value because the handler runs after this function has returned. A
    // missing asset must end here with 404, since the catch-all would hand a script request the
    // HTML page.
    auto& r = router.get("/assets/{path:path}", [assets](Request& req) -> boost::asio::awaitable<Response> {
      auto file = resolve_inside(assets, req.param("path"));
      std::error_code fec;
      if (!file || !fs::is_regular_file(*file, fec)) co_return detail_response(404, "Not Found");
      co_return Response::send_file(file->string(), content_type_for(*file));
    });
    r.rate_limit_exempt = true;
    r.pin_exempt = true;
    r.in_docs = false;
  }

  // API paths without a route of their own are no part of the web interface: 404, behind the PIN
  // check like the rest of the API, and not counted by the rate limit.
  auto& unknown_api = router.get("/api/{path:path}", [](Request&) -> boost::asio::awaitable<Response> {
    co_return detail_response(404, "Not Found");
  });
  unknown_api.rate_limit_exempt = true;
  unknown_api.in_docs = false;

  auto fallback = [root](Request& req) -> boost::asio::awaitable<Response> {
    const std::string& path = req.param("path");
    // Stops "api" and "api/x", but lets "apidocs" pass as a page of the interface.
    if (path == "api" || path.rfind("api/", 0) == 0) co_return detail_response(404, "Not Found");
    auto index = root / "index.html";
    auto file = path.empty() ? std::nullopt : resolve_inside(root, path);
    std::error_code fec;
    if (file && fs::is_regular_file(*file, fec)) co_return Response::send_file(file->string(), content_type_for(*file));
    // A path without a file, such as "orders/12", is taken for a client-side route.
    co_return Response::send_file(index.string(), "text/html; charset=utf-8");
  };
  for (const char* pattern : {"/", "/{path:path}"}) {
    auto& r = router.get(pattern, fallback);
    r.rate_limit_exempt = true;
    r.pin_exempt = true;
    r.in_docs = false;
  }
  return true;
}

}  // namespace ordvena::http
