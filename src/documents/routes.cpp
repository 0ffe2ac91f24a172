#include "documents/routes.hpp"

#include <filesystem>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/models.hpp"
#include "documents/documents.hpp"
#include "http/app.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "intake/file_types.hpp"

namespace ordvena::documents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::FieldRule;

std::optional<std::string> date_param(const http::Request& req, const std::string& name) {
  auto v = http::empty_to_none(req.query(name));
  if (!v) return std::nullopt;
  auto d = db::date_from_db(str::trim(*v));
  if (!d) {
    throw ValidationError("date_parsing", {Json("query"), Json(name)},
                          "Input should be a valid date in the format YYYY-MM-DD");
  }
  return db::date_to_db(*d);
}

// Whether `path` (resolved, links followed) lies strictly inside `root` (resolved).
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return pi != p.end();
}

asio::awaitable<http::Response> list_route(http::App& app, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::integer("page").optional(1).range_ge(1),
      FieldRule::integer("page_size").optional(25).range_ge(1).range_le(100),
      FieldRule::boolean("tax_relevant").optional(),
      FieldRule::string("status").optional().one_of({"ACTIVE", "ARCHIVED", "DELETED"}),
      FieldRule::string("filing_scope_id").optional(),
      FieldRule::string("sort_by").optional("created_at").one_of({"created_at", "document_date", "title", "amount", "document_type"}),
      FieldRule::string("sort_order").optional("desc").one_of({"asc", "desc"}),
  };
  const Json v = http::validate_query(req, rules);
  ListParams p;
  p.page = static_cast<int>(v["page"].get<std::int64_t>());
  p.page_size = static_cast<int>(v["page_size"].get<std::int64_t>());
  p.document_types = http::parse_document_types(req.query("document_type"));
  p.date_from = date_param(req, "date_from");
  p.date_to = date_param(req, "date_to");
  if (v["tax_relevant"].is_boolean()) p.tax_relevant = v["tax_relevant"].get<bool>();
  if (v["status"].is_string()) p.status = v["status"].get<std::string>();
  if (v["filing_scope_id"].is_string()) p.filing_scope_id = v["filing_scope_id"].get<std::string>();
  p.sort_by = v["sort_by"].get<std::string>();
  p.sort_order = v["sort_order"].get<std::string>();
  Json body = co_await app.db().session(app.pool(), [&](db::Session& s) { return list_documents(s, p); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> detail_route(http::App& app, http::Request& req) {
  const std::string id = req.param("document_id");
  const auto& settings = app.settings();
  const auto now = app.clock().now();
  Json body = co_await app.db().session(app.pool(), [&](db::Session& s) {
    auto doc = load_active_document(s, id);
    if (!doc) throw ApiError(404, DOCUMENT_NOT_FOUND);
    return document_detail(s, *doc, settings, now);
  });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> patch_route(http::App& app, http::Request& req) {
  const std::string id = req.param("document_id");
  const Json changes = validate_document_update(req.json());
  const auto& settings = app.settings();
  const auto now = app.clock().now();
  Json body = co_await app.db().session(
      app.pool(), [&](db::Session& s) { return update_document(s, id, changes, settings, now); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> delete_route(http::App& app, http::Request& req) {
  const std::string id = req.param("document_id");
  const bool found = co_await app.db().session(app.pool(), [&](db::Session& s) { return delete_document(s, id); });
  if (!found) throw ApiError(404, DOCUMENT_NOT_FOUND);
  co_return http::Response::no_content();
}

asio::awaitable<http::Response> file_route(http::App& app, http::Request& req) {
  const std::string id = req.param("document_id");
  const std::string archive_dir = app.settings().ARCHIVE_DIR;
  auto doc = co_await app.db().session(app.pool(), [&](db::Session& s) { return load_active_document(s, id); });
  if (!doc) throw ApiError(404, DOCUMENT_NOT_FOUND);
  const fs::path path = doc->file_path;
  const bool ok = co_await offload(app.pool(), [&] {
    std::error_code ec;
    return inside(path, archive_dir) && fs::is_regular_file(fs::weakly_canonical(path, ec), ec);
  });
  if (!ok) throw ApiError(404, "Datei nicht gefunden");
  std::error_code ec;
  const std::string resolved = fs::weakly_canonical(path, ec).string();
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  auto r = http::Response::send_file(resolved, intake::mime_type_for(str::to_lower_ascii(ext)), doc->original_filename);
  // Shown in the browser rather than saved.
  if (auto cd = r.headers.get("content-disposition")) {
    r.headers.set("content-disposition", "inline" + cd->substr(std::string("attachment").size()));
  }
  co_return r;
}

asio::awaitable<http::Response> thumbnail_route(http::App& app, http::Request& req) {
  const std::string id = req.param("document_id");
  const std::string thumb_dir = app.settings().THUMBNAIL_DIR;
  struct Found {
    bool document = false;
    std::optional<std::string> path;
    bool deleted = false;
  };
  Found f = co_await app.db().session(app.pool(), [&](db::Session& s) {
    Found out;
    if (auto doc = load_document(s, id)) {
      out.document = true;
      out.deleted = doc->status == db::DocumentStatus::DELETED;
      out.path = doc->thumbnail_path;
    }
    return out;
  });
  fs::path path;
  if (f.document) {
    if (f.deleted || !f.path || f.path->empty()) throw ApiError(404, "Thumbnail nicht gefunden");
    path = *f.path;
  } else {
    if (!db::is_lower_uuid(id)) throw ApiError(404, "Thumbnail nicht gefunden");
    path = fs::path(thumb_dir) / (id + ".png");
  }
  const bool ok = co_await offload(app.pool(), [&] {
    std::error_code ec;
    return inside(path, thumb_dir) && fs::is_regular_file(fs::weakly_canonical(path, ec), ec);
  });
  if (!ok) throw ApiError(404, "Thumbnail nicht gefunden");
  std::error_code ec;
  co_return http::Response::send_file(fs::weakly_canonical(path, ec).string(), "image/png");
}

asio::awaitable<http::Response> tags_route(http::App& app, http::Request&) {
  Json body = co_await app.db().session(app.pool(), [](db::Session& s) { return list_tags(s); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> add_tag_route(http::App& app, http::Request& req) {
  static const std::vector<FieldRule> rules = {FieldRule::string("name").length(1, 100)};
  const Json v = http::validate_json_body(req, rules);
  const std::string id = req.param("document_id");
  const std::string name = v["name"].get<std::string>();
  const auto& settings = app.settings();
  const auto now = app.clock().now();
  Json body = co_await app.db().session(app.pool(),
                                        [&](db::Session& s) { return add_tag(s, id, name, settings, now); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> remove_tag_route(http::App& app, http::Request& req) {
  const std::string id = req.param("document_id");
  const auto tag_id = static_cast<std::int64_t>(http::path_int(req, "tag_id"));
  const std::string name =
      co_await app.db().session(app.pool(), [&](db::Session& s) { return remove_tag(s, id, tag_id); });
  Json body = Json::object();
  body["message"] = "Tag '" + name + "' entfernt";
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> stats_route(http::App& app, http::Request&) {
  const auto& settings = app.settings();
  const auto now = app.clock().now();
  Json body = co_await app.db().session(app.pool(), [&](db::Session& s) { return dashboard_stats(s, settings, now); });
  co_return http::Response::json(body);
}

}  // namespace

void register_document_routes(http::Router& router, http::App& app) {
  const std::string tag = "documents";
  router.get("/api/documents", [&app](http::Request& r) { return list_route(app, r); }).doc = {
      "Dokumente auflisten", tag, nullptr,
      {"page", "page_size", "document_type", "date_from", "date_to", "tax_relevant", "status", "filing_scope_id",
       "sort_by", "sort_order"}};
  router.get("/api/documents/{document_id}", [&app](http::Request& r) { return detail_route(app, r); }).doc = {
      "Dokument anzeigen", tag, nullptr, {}};
  router.patch("/api/documents/{document_id}", [&app](http::Request& r) { return patch_route(app, r); }).doc = {
      "Dokument bearbeiten", tag, nullptr, {}};
  router.del("/api/documents/{document_id}", [&app](http::Request& r) { return delete_route(app, r); }).doc = {
      "Dokument loeschen", tag, nullptr, {}};
  router.get("/api/documents/{document_id}/file", [&app](http::Request& r) { return file_route(app, r); }).doc = {
      "Dokumentdatei", tag, nullptr, {}};
  router.get("/api/documents/{document_id}/thumbnail", [&app](http::Request& r) { return thumbnail_route(app, r); })
      .doc = {"Vorschaubild", tag, nullptr, {}};
  router.get("/api/tags", [&app](http::Request& r) { return tags_route(app, r); }).doc = {"Tags", tag, nullptr, {}};
  router.post("/api/documents/{document_id}/tags", [&app](http::Request& r) { return add_tag_route(app, r); }).doc = {
      "Tag hinzufuegen", tag, nullptr, {}};
  router.del("/api/documents/{document_id}/tags/{tag_id}", [&app](http::Request& r) { return remove_tag_route(app, r); })
      .doc = {"Tag entfernen", tag, nullptr, {}};
  router.get("/api/stats", [&app](http::Request& r) { return stats_route(app, r); }).doc = {
      "Dashboard-Zahlen", tag, nullptr, {}};
}

}  // namespace ordvena::documents
