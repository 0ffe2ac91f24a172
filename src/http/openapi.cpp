/*
 * Turns the route table into an OpenAPI document and serves it with two small HTML pages.
 * register_api_docs() adds four GET routes; the JSON route calls build_openapi() on each request,
 * while both pages load the same script, which fetches that JSON in the browser and lists the
 * operations. Paths and parameters come from the parsed route segments, the remaining details from
 * each route's doc.
 */
#include "http/openapi.hpp"

#include "core/strings.hpp"
#include "http/router.hpp"

namespace ordvena::http {

Json build_openapi(const Router& router, const std::string& version) {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", "Ordvena"},
                     {"description", "Lokales Dokumentenmanagementsystem fuer Privathaushalte"},
                     {"version", version}};
  // Starts as an object, so a router without documented routes yields {} and not null, and the
  // page script can still iterate over it.
  Json paths = Json::object();
  for (const auto& route : router.routes()) {
    if (!route->in_docs) continue;
    std::string path;
    Json params = Json::array();
    for (const auto& seg : route->segments) {
      path += "/";
      if (seg.is_param) {
        // The path is rebuilt from the segments because seg.text has lost a ":path" suffix: a
        // template /files/{name:path} is published as /files/{name}.
        path += "{" + seg.text + "}";
        params.push_back(Json{{"name", seg.text}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
      } else {
        path += seg.text;
      }
    }
    for (const auto& q : route->doc.query_parameters) {
      params.push_back(Json{{"name", q}, {"in", "query"}, {"required", false}, {"schema", {{"type", "string"}}}});
    }
    Json op = Json::object();
    op["summary"] = route->doc.summary.empty() ? route->method + " " + route->path : route->doc.summary;
    if (!route->doc.tag.empty()) op["tags"] = Json::array({route->doc.tag});
    if (!params.empty()) op["parameters"] = params;
    // An explicit schema takes precedence; a streaming route without one is described as a
    // multipart form.
    if (!route->doc.request_body.is_null()) {
      op["requestBody"] = Json{{"content", {{"application/json", {{"schema", route->doc.request_body}}}}}};
    } else if (route->streaming_body) {
      op["requestBody"] = Json{{"content", {{"multipart/form-data", {{"schema", {{"type", "object"}}}}}}}};
    }
    op["responses"] = Json{{"200", {{"description", "Erfolgreiche Antwort"}}},
                           {"422", {{"description", "Validierungsfehler"}}}};
    // Routes with the same path but different methods land under one path entry, keyed by the
    // lowercase method name.
    paths[path][str::to_lower_ascii(route->method)] = op;
  }
  doc["paths"] = paths;
  return doc;
}

namespace {

// %CLASS% is filled in by page(). The script finds its target by the id "api" and uses the
// uppercase method as a class, so these names must stay in step with kScript. The raw string ends
// at the first parenthesis followed by a double quote, which the text must therefore not contain.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="de"><head><meta charset="utf-8"><title>Ordvena API</title>
<style>
body{font-family:system-ui,sans-serif;margin:2rem;max-width:70rem;color:#222}
h1{font-size:1.5rem}.op{border:1px solid #ddd;border-radius:6px;margin:.4rem 0;padding:.4rem .8rem}
.m{display:inline-block;min-width:4.5rem;font-weight:bold}.GET{color:#1565c0}.POST{color:#2e7d32}
.PUT,.PATCH{color:#ef6c00}.DELETE{color:#c62828}code{font-size:.95rem}.s{color:#555;margin-left:.5rem}
body.redoc{max-width:none;display:grid;grid-template-columns:18rem 1fr;gap:2rem}
</style></head>
<body class="%CLASS%"><h1>Ordvena API</h1><div id="api">Lade /openapi.json &hellip;</div>
<script src="/docs/docs.js"></script></body></html>
)";

constexpr const char* kScript = R"(fetch('/openapi.json').then(r => r.json()).then(doc => {
  const root = document.getElementById('api');
  root.textContent = '';
  const info = document.createElement('p');
  info.textContent = doc.info.description + ' \u2014 Version ' + doc.info.version;
  root.appendChild(info);
  for (const [path, ops] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      const div = document.createElement('div');
      div.className = 'op';
      const m = document.createElement('span');
      m.className = 'm ' + method.toUpperCase();
      m.textContent = method.toUpperCase();
      const p = document.createElement('code');
      p.textContent = path;
      const s = document.createElement('span');
      s.className = 's';
      s.textContent = op.summary || '';
      div.append(m, p, s);
      root.appendChild(div);
    }
  }
}).catch(e => { document.getElementById('api').textContent = 'Fehler: ' + e; });
)";

std::string page(const char* css_class) { return str::replace_all(kPage, "%CLASS%", css_class); }

}  // namespace

void register_api_docs(Router& router, std::string version) {
  // The router is captured by reference and read when a request comes in, so routes registered
  // later are listed too; it must outlive its handlers. The returned Route reference is used to
  // keep the route out of the document and to exempt it from the PIN.
  auto& spec = router.get("/openapi.json", [&router, version](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(build_openapi(router, version));
  });
  spec.in_docs = false;
  spec.pin_exempt = true;
  auto& docs = router.get("/docs", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(page(""), "text/html; charset=utf-8");
  });
  docs.in_docs = false;
  docs.pin_exempt = true;
  auto& redoc = router.get("/redoc", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(page("redoc"), "text/html; charset=utf-8");
  });
  redoc.in_docs = false;
  redoc.pin_exempt = true;
  auto& js = router.get("/docs/docs.js", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(kScript, "text/javascript; charset=utf-8");
  });
  js.in_docs = false;
  js.pin_exempt = true;
}

}  // namespace ordvena::http
