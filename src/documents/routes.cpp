#include "core/clock.hpp"
#include "documents/routes.hpp"

#include <filesystem>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/models.hpp"
#include "documents/documents.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "intake/file_types.hpp"
#include "reanalysis/proposals.hpp"
#include "vector/document_vectors.hpp"
#include "core/path_inside.hpp"
#include "db/enum_values.hpp"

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

asio::awaitable<http::Response> list_route(const Runtime& rt, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::integer("page").optional(1).range_ge(1),
      FieldRule::integer("page_size").optional(25).range_ge(1).range_le(100),
      FieldRule::boolean("tax_relevant").optional(),
      FieldRule::string("status").optional().one_of(db::stored_values<db::DocumentStatus>()),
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
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return list_documents(s, p); });
  co_return http::Response::json(body);
}

// Whether a re-analysis proposal is visible for the document of a detail answer.
void set_proposal_flag(db::Session& s, Json& body, reanalysis::Proposals& proposals) {
  if (!body.contains("id") || !body["id"].is_string()) return;
  if (auto doc = load_active_document(s, body["id"].get<std::string>()))
    body["has_proposal"] = proposals.has_visible_proposal(s, *doc);
}

asio::awaitable<http::Response> detail_route(const Runtime& rt, reanalysis::Proposals& proposals, http::Request& req) {
  const std::string id = req.param("document_id");
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    auto doc = load_active_document(s, id);
    if (!doc) throw ApiError(404, DOCUMENT_NOT_FOUND);
    Json detail = document_detail(s, *doc, settings, now);
    set_proposal_flag(s, detail, proposals);
    return detail;
  });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> patch_route(const Runtime& rt, vector::DocumentVectors& vectors,
                                            reanalysis::Proposals& proposals, http::Request& req) {
  const std::string id = req.param("document_id");
  const Json changes = validate_document_update(req.json());
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Json detail = update_document(s, id, changes, settings, now);
    set_proposal_flag(s, detail, proposals);
    return detail;
  });
  // After the commit, so that the vector index never runs ahead of the database. A move to another
  // scope alone leaves the text and metadata as they were.
  const bool scope_only = changes.size() == 1 && changes.contains("filing_scope_id");
  if (scope_only) {
    co_await vectors.update_scope(id);
  } else if (!changes.empty()) {
    co_await vectors.revectorize(id);
  }
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> delete_route(const Runtime& rt, vector::DocumentVectors& vectors, http::Request& req) {
  const std::string id = req.param("document_id");
  const bool found = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return delete_document(s, id); });
  if (!found) throw ApiError(404, DOCUMENT_NOT_FOUND);
  co_await vectors.remove(id);
  co_return http::Response::no_content();
}

asio::awaitable<http::Response> file_route(const Runtime& rt, http::Request& req) {
  const std::string id = req.param("document_id");
  const std::string archive_dir = rt.settings().ARCHIVE_DIR;
  auto doc = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return load_active_document(s, id); });
  if (!doc) throw ApiError(404, DOCUMENT_NOT_FOUND);
  const fs::path path = doc->file_path;
  const bool ok = co_await offload(rt.pool(), [&] {
    std::error_code ec;
    return is_inside(path, archive_dir) && fs::is_regular_file(fs::weakly_canonical(path, ec), ec);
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

asio::awaitable<http::Response> thumbnail_route(const Runtime& rt, http::Request& req) {
  const std::string id = req.param("document_id");
  const std::string thumb_dir = rt.settings().THUMBNAIL_DIR;
  struct Found {
    bool document = false;
    std::optional<std::string> path;
    bool deleted = false;
  };
  Found f = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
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
  const bool ok = co_await offload(rt.pool(), [&] {
    std::error_code ec;
    return is_inside(path, thumb_dir) && fs::is_regular_file(fs::weakly_canonical(path, ec), ec);
  });
  if (!ok) throw ApiError(404, "Thumbnail nicht gefunden");
  std::error_code ec;
  co_return http::Response::send_file(fs::weakly_canonical(path, ec).string(), "image/png");
}

asio::awaitable<http::Response> tags_route(const Runtime& rt, http::Request&) {
  Json body = co_await rt.db().session(rt.pool(), [](db::Session& s) { return list_tags(s); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> add_tag_route(const Runtime& rt, vector::DocumentVectors& vectors,
                                              reanalysis::Proposals& proposals, http::Request& req) {
  static const std::vector<FieldRule> rules = {FieldRule::string("name").length(1, 100)};
  const Json v = http::validate_json_body(req, rules);
  const std::string id = req.param("document_id");
  const std::string name = v["name"].get<std::string>();
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    Json detail = add_tag(s, id, name, settings, now);
    set_proposal_flag(s, detail, proposals);
    return detail;
  });
  co_await vectors.revectorize(id);
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> remove_tag_route(const Runtime& rt, vector::DocumentVectors& vectors,
                                                 http::Request& req) {
  const std::string id = req.param("document_id");
  const auto tag_id = static_cast<std::int64_t>(http::path_int(req, "tag_id"));
  const std::string name =
      co_await rt.db().session(rt.pool(), [&](db::Session& s) { return remove_tag(s, id, tag_id); });
  co_await vectors.revectorize(id);
  Json body = Json::object();
  body["message"] = "Tag '" + name + "' entfernt";
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> stats_route(const Runtime& rt, http::Request&) {
  const auto& settings = rt.settings();
  const auto now = rt.clock().now();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) { return dashboard_stats(s, settings, now); });
  co_return http::Response::json(body);
}

}  // namespace

void register_document_routes(http::Router& router, const Runtime& rt, vector::DocumentVectors& vectors,
                              reanalysis::Proposals& proposals) {
  const std::string tag = "documents";
  router.get("/api/documents", [&rt](http::Request& r) { return list_route(rt, r); }).doc = {
      "Dokumente auflisten", tag, nullptr,
      {"page", "page_size", "document_type", "date_from", "date_to", "tax_relevant", "status", "filing_scope_id",
       "sort_by", "sort_order"}};
  router.get("/api/documents/{document_id}", [&rt, &proposals](http::Request& r) { return detail_route(rt, proposals, r); }).doc = {
      "Dokument anzeigen", tag, nullptr, {}};
  router.patch("/api/documents/{document_id}", [&rt, &vectors, &proposals](http::Request& r) { return patch_route(rt, vectors, proposals, r); }).doc = {
      "Dokument bearbeiten", tag, nullptr, {}};
  router.del("/api/documents/{document_id}", [&rt, &vectors](http::Request& r) { return delete_route(rt, vectors, r); }).doc = {
      "Dokument loeschen", tag, nullptr, {}};
  router.get("/api/documents/{document_id}/file", [&rt](http::Request& r) { return file_route(rt, r); }).doc = {
      "Dokumentdatei", tag, nullptr, {}};
  router.get("/api/documents/{document_id}/thumbnail", [&rt](http::Request& r) { return thumbnail_route(rt, r); })
      .doc = {"Vorschaubild", tag, nullptr, {}};
  router.get("/api/tags", [&rt](http::Request& r) { return tags_route(rt, r); }).doc = {"Tags", tag, nullptr, {}};
  router.post("/api/documents/{document_id}/tags", [&rt, &vectors, &proposals](http::Request& r) { return add_tag_route(rt, vectors, proposals, r); }).doc = {
      "Tag hinzufuegen", tag, nullptr, {}};
  router.del("/api/documents/{document_id}/tags/{tag_id}", [&rt, &vectors](http::Request& r) { return remove_tag_route(rt, vectors, r); })
      .doc = {"Tag entfernen", tag, nullptr, {}};
  router.get("/api/stats", [&rt](http::Request& r) { return stats_route(rt, r); }).doc = {
      "Dashboard-Zahlen", tag, nullptr, {}};
}

}  // namespace ordvena::documents
