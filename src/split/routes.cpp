/*
 * Answers the HTTP calls for split batches, from listing and page images to confirming, undoing
 * and requesting a split. Apart from the image handler, which looks up a file, a handler first
 * reads its path, query and body values, then runs the batch function inside a database session
 * with the worker pool, and builds the JSON from what the session returned. Handlers that may
 * leave queued jobs behind wake the queue after the session call has returned. Undo also starts
 * vector work that can outlive the request. The registration at the end binds the handlers to the
 * router and keeps their shared dependencies alive.
 */
#include "core/clock.hpp"
#include "split/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "core/runtime.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "intake/queue_control.hpp"
#include "split/lifecycle.hpp"
#include "vector/document_vectors.hpp"

namespace ordvena::split {
namespace {

namespace asio = boost::asio;
using http::FieldRule;

// Shared by both failure paths of image_route, so a malformed page number and an absent image give
// the client the same answer.
constexpr const char* kImageNotFound = "Vorschaubild nicht gefunden";

// Takes the accepted filter values from the enum table itself, so a status added there is accepted
// by the list route without a change here.
std::vector<std::string> status_values() {
  std::vector<std::string> out;
  for (const auto& e : db::EnumTable<db::SplitBatchStatus>::entries) out.emplace_back(e.stored);
  return out;
}

// Reads the body of the keep, discard and undo calls, where the version is the one declared field.
// Confirm has more fields and reads its version in confirm_body.
int version_of(const http::Request& req) {
  // Built on the first call and reused by later requests, as are the other static rule tables
  // here.
  static const std::vector<FieldRule> rules = {FieldRule::integer("version")};
  return static_cast<int>(http::validate_json_body(req, rules)["version"].get<std::int64_t>());
}

// A list of page numbers at `loc` (1 to `max_items` whole numbers).
std::vector<int> page_list(const Json& value, std::vector<Json> loc, std::size_t min_items, std::size_t max_items) {
  // The checks run from the outside in: type, then length, then the items. The first violation
  // throws, so the client learns of one problem at a time. Moving loc is fine here because the
  // throw ends the function.
  if (!value.is_array()) throw ValidationError("list_type", std::move(loc), "Input should be a valid list");
  if (value.size() < min_items) {
    throw ValidationError("too_short", std::move(loc), "List should have at least " + std::to_string(min_items) +
                                                           " item after validation, not " + std::to_string(value.size()),
                          Json{{"field_type", "List"}, {"min_length", min_items}, {"actual_length", value.size()}});
  }
  if (value.size() > max_items) {
    throw ValidationError("too_long", std::move(loc), "List should have at most " + std::to_string(max_items) +
                                                          " items after validation, not " + std::to_string(value.size()),
                          Json{{"field_type", "List"}, {"max_length", max_items}, {"actual_length", value.size()}});
  }
  std::vector<int> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& v = value[i];
    // JSON numbers such as 3.0 count as whole and become 3, while 3.5 fails because it differs
    // from its truncated value 3. Strings and booleans are neither number kind and are rejected,
    // and the short-circuit below then keeps get<double>() from being called on them.
    const bool whole = v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<double>(
                                                                              static_cast<long long>(v.get<double>())));
    // The limits are those of a 32-bit int: 2147483647 passes and 2147483648 is refused. Whether a
    // page exists in the batch is not decided here, since the function does not know the batch.
    if (!whole || v.get<double>() < -2147483648.0 || v.get<double>() > 2147483647.0) {
      auto item_loc = loc;
      // The index is appended to a copy of the path, so the error names the exact entry, for
      // example body, parts, 2, pages, 0 for the first page of the third part.
      item_loc.emplace_back(static_cast<int>(i));
      throw ValidationError("int_type", std::move(item_loc), "Input should be a valid integer");
    }
    out.push_back(static_cast<int>(v.get<double>()));
  }
  return out;
}

// The confirm request after validation: the version, the page list of each part in request order,
// and the pages to leave out.
struct ConfirmBody {
  int version = 0;
  std::vector<PartSpec> parts;
  std::vector<int> excluded;
};

// Validates in two stages. The rule table covers the outer fields and their lengths, and the loop
// then checks what the table does not describe: that each part is an object with a usable "pages"
// list.
ConfirmBody confirm_body(const http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::integer("version"),
      FieldRule::array("parts").length(1, 500),
      FieldRule::array("excluded").optional(Json::array()).length(std::nullopt, 1000),
  };
  const Json v = http::validate_json_body(req, rules);
  ConfirmBody out;
  out.version = static_cast<int>(v["version"].get<std::int64_t>());
  const Json& parts = v["parts"];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::vector<Json> loc{Json("body"), Json("parts"), Json(static_cast<int>(i))};
    if (!parts[i].is_object()) throw ValidationError("model_type", loc, "Input should be a valid dictionary");
    // From here on the error path points at the "pages" field of this part, both for a missing
    // field and for errors raised in page_list.
    loc.emplace_back("pages");
    if (!parts[i].contains("pages")) throw ValidationError("missing", loc, "Field required");
    // A part without pages is refused (minimum 1). The excluded list below may be empty (minimum
    // 0).
    out.parts.push_back(PartSpec{page_list(parts[i]["pages"], loc, 1, 1000)});
  }
  out.excluded = page_list(v["excluded"], {Json("body"), Json("excluded")}, 0, 1000);
  return out;
}

// Does nothing when no queue control was passed in. Callers invoke it after their session call has
// returned, because a worker woken earlier could look for jobs before the session's work is
// finished.
void wake(const SplitRouteDeps& deps) {
  if (deps.queue) deps.queue->notify();
}

// Defaults to page 1 with 20 entries and caps the page size at 100. The status texts are checked
// against status_values before they are turned into enum values, so the conversion receives known
// texts.
asio::awaitable<http::Response> list_route(const Runtime& app, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::integer("page").optional(1).range_ge(1),
      FieldRule::integer("page_size").optional(20).range_ge(1).range_le(100),
  };
  const Json v = http::validate_query(req, rules);
  std::vector<db::SplitBatchStatus> statuses;
  for (const auto& s : http::parse_enum_list(http::empty_to_none(req.query("status")), status_values(), "Stapel-Status"))
    statuses.push_back(db::enum_from_db_checked<db::SplitBatchStatus>(s));
  const int page = static_cast<int>(v["page"].get<std::int64_t>());
  const int page_size = static_cast<int>(v["page_size"].get<std::int64_t>());
  // The lambda captures locals by reference. That holds because this coroutine stays suspended,
  // with its frame alive, until the session call has finished. The other handlers rely on the same
  // rule.
  Json body = co_await app.db().session(app.pool(),
                                        [&](db::Session& s) { return list_batches(s, statuses, page, page_size); });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> detail_route(const Runtime& app, http::Request& req) {
  const std::string id = req.param("batch_id");
  Json body = co_await app.db().session(app.pool(),
                                        [&](db::Session& s) { return batch_response(s, require_batch(s, id)); });
  co_return http::Response::json(body);
}

// Serves both image routes: preview selects the JPEG preview, otherwise the PNG thumbnail is sent.
asio::awaitable<http::Response> image_route(const Runtime& app, http::Request& req, bool preview) {
  const std::string id = req.param("batch_id");
  int page = 0;
  try {
    page = static_cast<int>(http::path_int(req, "page"));
  } catch (const ValidationError&) {
    // A page segment that is no number would otherwise surface as a validation error. For an image
    // address, 404 is the fitting answer.
    throw ApiError(404, kImageNotFound);
  }
  const auto& settings = app.settings();
  // The path lookup goes to the worker pool, so that file access does not block the thread that
  // runs the coroutine. An empty result means there is no image to send.
  auto path = co_await offload(app.pool(), [&] { return page_image_path(settings, id, page, preview); });
  if (!path) throw ApiError(404, kImageNotFound);
  co_return http::Response::send_file(path->string(), preview ? "image/jpeg" : "image/png");
}

// Answers 202 because the parts are handed over as jobs: the client gets their ids and the work
// itself goes on after the response.
asio::awaitable<http::Response> confirm_route(const Runtime& app, http::Request& req, const SplitRouteDeps& deps) {
  const std::string id = req.param("batch_id");
  const ConfirmBody body = confirm_body(req);
  const auto& settings = app.settings();
  // Taken once before the session starts, so all steps of the operation work with the same time.
  const auto now = UtcTime::from(app.clock().now());
  auto ids = co_await app.db().session(app.pool(), [&](db::Session& s) {
    return confirm(s, id, body.version, body.parts, body.excluded, settings, now);
  });
  wake(deps);
  co_return http::Response::json(Json{{"batch_id", id}, {"job_ids", ids}}, 202);
}

asio::awaitable<http::Response> keep_route(const Runtime& app, http::Request& req, const SplitRouteDeps& deps) {
  const std::string id = req.param("batch_id");
  const int version = version_of(req);
  const auto& settings = app.settings();
  const auto now = UtcTime::from(app.clock().now());
  Json body = co_await app.db().session(app.pool(), [&](db::Session& s) {
    keep_whole(s, id, version, settings, now);
    // The batch is read again after the change and in the same session, so the response shows the
    // new state. The commit comes last: if building the response throws, it is not reached.
    auto b = batch_response(s, require_batch(s, id));
    s.commit();
    return b;
  });
  wake(deps);
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> discard_route(const Runtime& app, http::Request& req) {
  const std::string id = req.param("batch_id");
  const int version = version_of(req);
  const auto& settings = app.settings();
  const auto now = UtcTime::from(app.clock().now());
  // Same order as in keep_route: change, read back, commit. No wake follows, as this handler has
  // no access to the queue.
  Json body = co_await app.db().session(app.pool(), [&](db::Session& s) {
    discard(s, id, version, settings, now);
    auto b = batch_response(s, require_batch(s, id));
    s.commit();
    return b;
  });
  co_return http::Response::json(body);
}

// Vector work after an undo, outside the request; never fails anything.
asio::awaitable<void> undo_vectors(std::shared_ptr<vector::DocumentVectors> vectors, UndoResult result) {
  auto log = logging::get("ordvena");
  for (const auto& id : result.removed_document_ids) {
    // The try block sits inside the loop, so one document whose vectors cannot be removed is
    // logged and the remaining ids are still processed.
    try {
      co_await vectors->remove(id);
    } catch (const std::exception& e) {
      log->warn("Vektoren konnten nicht geloescht werden fuer {}", id);
    }
  }
  // Set when the undo brought back an original document, whose vectors are then built anew after
  // those of the removed parts were dropped.
  if (result.restored_document_id) {
    try {
      co_await vectors->revectorize(*result.restored_document_id);
    } catch (const std::exception& e) {
      log->warn("Original {} konnte nicht neu vektorisiert werden", *result.restored_document_id);
    }
  }
}

asio::awaitable<http::Response> undo_route(const Runtime& app, http::Request& req, const SplitRouteDeps& deps) {
  const std::string id = req.param("batch_id");
  const int version = version_of(req);
  const auto& settings = app.settings();
  const auto now = UtcTime::from(app.clock().now());
  UndoResult result =
      co_await app.db().session(app.pool(), [&](db::Session& s) { return undo(s, id, version, settings, now); });
  // Runs detached, so the response does not wait for it. The coroutine takes the shared pointer
  // and the result by value because this frame may be gone before it ends. Without a vector
  // service the step is skipped.
  if (deps.vectors) asio::co_spawn(app.ioc(), undo_vectors(deps.vectors, result), asio::detached);
  Json body{{"batch_id", result.batch_id},
            {"status", std::string(db::to_db(result.status))},
            {"removed_document_ids", result.removed_document_ids},
            {"restored_document_id",
             result.restored_document_id ? Json(*result.restored_document_id) : Json(nullptr)}};
  co_return http::Response::json(body);
}

// Needs no version and no body: the batch id alone selects the failed parts.
asio::awaitable<http::Response> retry_route(const Runtime& app, http::Request& req, const SplitRouteDeps& deps) {
  const std::string id = req.param("batch_id");
  auto ids = co_await app.db().session(app.pool(), [&](db::Session& s) { return retry_failed_parts(s, id); });
  wake(deps);
  co_return http::Response::json(Json{{"batch_id", id}, {"job_ids", ids}});
}

// The id in this path is a document's, not a batch's. The batch id is part of the result, so the
// client learns here which batch to follow.
asio::awaitable<http::Response> request_route(const Runtime& app, http::Request& req, const SplitRouteDeps& deps) {
  const std::string id = req.param("document_id");
  const auto& settings = app.settings();
  auto result =
      co_await app.db().session(app.pool(), [&](db::Session& s) { return request_document_split(s, id, settings); });
  wake(deps);
  co_return http::Response::json(Json{{"batch_id", result.batch_id}, {"job_id", result.job_id}}, 202);
}

}  // namespace

void register_split_routes(http::Router& router, const Runtime& app, SplitRouteDeps deps) {
  const std::string tag = "split";
  // The handlers share one copy of the dependencies, and each lambda that needs it holds the
  // pointer, so it lives as long as the routes do. The runtime is captured by reference instead
  // and has to outlive the router.
  auto d = std::make_shared<SplitRouteDeps>(std::move(deps));
  router.get("/api/split", [&app](http::Request& r) { return list_route(app, r); }).doc = {
      "Stapel auflisten", tag, nullptr, {"status", "page", "page_size"}};
  router.get("/api/split/{batch_id}", [&app](http::Request& r) { return detail_route(app, r); }).doc = {
      "Stapel anzeigen", tag, nullptr, {}};
  router.get("/api/split/{batch_id}/pages/{page}/thumbnail",
             [&app](http::Request& r) { return image_route(app, r, false); })
      .doc = {"Seitenbild", tag, nullptr, {}};
  router.get("/api/split/{batch_id}/pages/{page}/preview", [&app](http::Request& r) { return image_route(app, r, true); })
      .doc = {"Seitenvorschau", tag, nullptr, {}};
  router.post("/api/split/{batch_id}/confirm", [&app, d](http::Request& r) { return confirm_route(app, r, *d); }).doc = {
      "Aufteilung bestaetigen", tag, nullptr, {}};
  router.post("/api/split/{batch_id}/keep-whole", [&app, d](http::Request& r) { return keep_route(app, r, *d); }).doc =
      {"Als ein Dokument behalten", tag, nullptr, {}};
  router.post("/api/split/{batch_id}/discard", [&app](http::Request& r) { return discard_route(app, r); }).doc = {
      "Stapel verwerfen", tag, nullptr, {}};
  router.post("/api/split/{batch_id}/undo", [&app, d](http::Request& r) { return undo_route(app, r, *d); }).doc = {
      "Aufteilung rueckgaengig machen", tag, nullptr, {}};
  router.post("/api/split/{batch_id}/retry-failed", [&app, d](http::Request& r) { return retry_route(app, r, *d); })
      .doc = {"Fehlgeschlagene Teile wiederholen", tag, nullptr, {}};
  // Listed under the "documents" tag because the path starts from a document, while the other
  // routes use the split tag.
  router.post("/api/documents/{document_id}/split", [&app, d](http::Request& r) { return request_route(app, r, *d); })
      .doc = {"Dokument aufteilen", "documents", nullptr, {}};
}

}  // namespace ordvena::split
