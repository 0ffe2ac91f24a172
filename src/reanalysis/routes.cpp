/*
 * Answers the HTTP requests on change proposals and on runs of new analyses. A handler first
 * checks its query or body, then does its blocking database work in a session on the runtime's
 * pool and turns the returned Json into the response. Refusals are thrown as ApiError or
 * ValidationError from wherever they are noticed, also inside a session. Applying goes through the
 * ReanalysisService, discarding straight to the proposal store; applying many proposals becomes a
 * background task whose ids are collected before it starts. The handlers share one Services
 * object, which registration creates and the route lambdas keep alive.
 */
#include "reanalysis/routes.hpp"

#include <map>
#include <memory>
#include <set>

#include "config/settings.hpp"
#include "core/cancellation.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/strings.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "documents/documents.hpp"
#include "http/router.hpp"
#include "http/validation.hpp"
#include "reanalysis/runs.hpp"
#include "reanalysis/service.hpp"
#include "tasks/kinds.hpp"
#include "tasks/task_runner.hpp"

namespace ordvena::reanalysis {
namespace {

namespace asio = boost::asio;
using http::FieldRule;

auto log() { return logging::get("ordvena.reanalysis"); }

// Holds references only and owns none of the three objects, so they must outlive the router whose
// handlers use them.
struct Services {
  ReanalysisService& service;
  RunRunner& runner;
  tasks::TaskRunner& tasks;
  [[nodiscard]] const Runtime& rt() const { return service.runtime(); }
};

UtcTime now_of(const Runtime& rt) { return UtcTime::from(rt.clock().now()); }

ApiError unknown_field(const std::string& field) { return ApiError(422, UNKNOWN_FIELD_PREFIX + field); }

// A field filter: none, or one of the proposal fields.
std::optional<std::string> field_filter(const Json& value) {
  // Null means no filter. Another value must already be validated as a string, because
  // get<std::string>() throws on other types.
  if (value.is_null()) return std::nullopt;
  const std::string field = value.get<std::string>();
  if (!is_proposal_field(field)) throw unknown_field(field);
  return field;
}

// {"field": name or null} of a body that may be empty.
std::optional<std::string> body_field_filter(const http::Request& req) {
  // A blank body counts as no filter and never reaches the JSON validation, so a POST without a
  // body addresses the proposals of every field.
  if (str::is_blank(req.body)) return std::nullopt;
  static const std::vector<FieldRule> rules = {FieldRule::string("field").optional().allow_null()};
  return field_filter(http::validate_json_body(req, rules)["field"]);
}

// The changes of all open proposals are computed before the filter is applied, so a narrow filter
// saves no work. Blocking, to be called inside a session.
std::vector<VisibleProposal> matching(db::Session& s, const Runtime& rt, const std::optional<std::string>& field) {
  auto all = list_visible_proposals(s, rt.settings(), now_of(rt));
  std::vector<VisibleProposal> out;
  // Not const, so that the std::move below really moves the proposal with its changes instead of
  // copying it.
  for (auto& p : all)
    if (matches_field(p, field)) out.push_back(std::move(p));
  return out;
}

asio::awaitable<http::Response> list_route(const Services& svc, http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::string("field").optional(),
      FieldRule::integer("page").optional(1).range_ge(1),
      FieldRule::integer("page_size").optional(25).range_ge(1).range_le(100),
  };
  const Json v = http::validate_query(req, rules);
  const auto field = field_filter(v["field"]);
  const auto page = v["page"].get<std::int64_t>();
  const auto page_size = v["page_size"].get<std::int64_t>();
  const Runtime& rt = svc.rt();
  // The lambda may capture the locals by reference: the coroutine is suspended here until the
  // session has ended, and its frame keeps them alive.
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    const auto visible = list_visible_proposals(s, rt.settings(), now_of(rt));
    // Counted over every visible proposal, whatever the filter: each changed field once per proposal.
    std::map<std::string, int> counts;
    for (const auto& p : visible) {
      // The set makes a field count once per proposal even if it occurs in several changes.
      // Text-only fields are left out, as matches_field never matches them either.
      std::set<std::string> fields;
      for (const auto& c : p.changes)
        if (!is_text_only_field(c.field)) fields.insert(c.field);
      for (const auto& f : fields) ++counts[f];
    }
    Json field_counts = Json::object();
    // A field without a change gets no key at all, so a reader of field_counts must take a missing
    // key as zero.
    for (auto f : PROPOSAL_FIELDS)
      if (counts.count(std::string(f))) field_counts[std::string(f)] = counts[std::string(f)];
    Json items = Json::array();
    std::int64_t total = 0;
    const std::int64_t skip = page_size * (page - 1);
    for (const auto& p : visible) {
      if (!matches_field(p, field)) continue;
      // Here total is still the number of matches before this one, that is its zero-based
      // position. With page 3 and page_size 25, skip is 50 and positions 50 to 74 are returned.
      // The loop goes on after the page is full because total must count all matches; a page past
      // the end yields empty items with the right total.
      if (total >= skip && total < skip + page_size) items.push_back(proposal_response(p));
      ++total;
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    out["total"] = total;
    out["field_counts"] = std::move(field_counts);
    return out;
  });
  co_return http::Response::json(body);
}

// Unlike the list, this does not ask for a substantive change: a proposal that by now changes only
// the title, or nothing, is still returned with its current changes.
asio::awaitable<http::Response> get_route(const Services& svc, http::Request& req) {
  const std::string id = req.param("document_id");
  const Runtime& rt = svc.rt();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    auto proposal = get_open_proposal(s, id);
    if (!proposal) throw ProposalNotFound();
    // The row is needed for the title and for computing the changes against the present values,
    // which are not stored with the proposal.
    auto doc = db::find_active_document(s, id);
    if (!doc) throw ProposalNotFound();
    VisibleProposal v{*proposal, doc->title, compute_changes(s, *doc, *proposal, rt.settings(), now_of(rt))};
    return proposal_response(v);
  });
  co_return http::Response::json(body);
}

// A blank body or null "fields" means all current changes; a list means just these fields. An
// empty list is refused with 422 rather than read as "all" or as a rejection.
asio::awaitable<http::Response> apply_route(const Services& svc, http::Request& req) {
  const std::string id = req.param("document_id");
  std::optional<std::vector<std::string>> fields;
  if (!str::is_blank(req.body)) {
    static const std::vector<FieldRule> rules = {FieldRule::array("fields").optional().allow_null()};
    const Json v = http::validate_json_body(req, rules);
    if (v["fields"].is_array()) {
      if (v["fields"].empty()) throw ApiError(422, NO_FIELDS_SELECTED_MESSAGE);
      fields.emplace();
      for (const auto& f : v["fields"]) {
        // An element that is no string is written out as JSON so that the message can name it: 5
        // becomes "5" and is refused as an unknown field. Strings are taken directly, since dump()
        // would put quotes around them.
        const std::string name = f.is_string() ? f.get<std::string>() : f.dump();
        if (!is_proposal_field(name)) throw unknown_field(name);
        fields->push_back(name);
      }
    }
  }
  (void)co_await svc.service.apply(id, fields);
  const Runtime& rt = svc.rt();
  auto* service = &svc.service;
  // A second session, opened after the apply has returned, so that the answer shows the document
  // as it is now. A 404 from here means that the document went away after the apply, not that the
  // apply was refused.
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    auto doc = db::find_active_document(s, id);
    if (!doc) throw ProposalNotFound();
    Json detail = documents::document_detail(s, *doc, rt.settings(), rt.clock().now());
    detail["has_proposal"] = service->has_visible_proposal(s, *doc);
    return detail;
  });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> discard_route(const Services& svc, http::Request& req) {
  const std::string id = req.param("document_id");
  const Runtime& rt = svc.rt();
  // discard_proposal does not commit, hence the commit here; the throw for a missing proposal
  // skips it. Immediate takes SQLite's write lock at the start, so nobody else can write between
  // the store's reading and its deleting. A ProposalConflict passes through as 409.
  co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    if (!discard_proposal(s, id)) throw ProposalNotFound();
    s.commit();
  }, db::TxMode::Immediate);
  co_return http::Response::no_content();
}

// Applies the proposals one after the other, so a failure affects only its own document. The ids
// are taken by value and live in the coroutine frame; service and ctx must outlive the task.
asio::awaitable<std::optional<Json>> apply_all_work(ReanalysisService& service, tasks::TaskContext& ctx,
                                                   std::vector<std::string> ids) {
  int applied = 0, conflicts = 0, errors = 0;
  const std::size_t total = ids.size();
  for (std::size_t i = 0; i < total; ++i) {
    // The two expected refusals have their own handlers ahead of the general one, which logs and
    // counts as an error. A vanished proposal is counted nowhere, so the three numbers may add up
    // to less than the total: of 5 ids with 3 applied, 1 conflict and 1 gone, the result is 3, 1
    // and 0.
    try {
      (void)co_await service.apply(ids[i], std::nullopt);
      ++applied;
    } catch (const ProposalConflict&) {
      ++conflicts;
    } catch (const ProposalNotFound&) {
      // Applied or discarded meanwhile.
    } catch (const std::exception& e) {
      // A cancellation must leave the loop. Counted as an error, it would let the task carry on
      // with the next document.
      if (is_cancellation(std::current_exception())) throw;
      log()->error("Vorschlag für Dokument {} konnte nicht übernommen werden: {}", ids[i], e.what());
      ++errors;
    }
    // Integer division before the cast gives whole percents: 2 of 3 is 200 / 3 = 66. Failed and
    // skipped documents advance it too, so the last one reaches 100. With no ids the loop never
    // runs, so total is not zero here.
    const double percent = static_cast<double>((i + 1) * 100 / total);
    std::string text = std::to_string(i + 1) + " von " + std::to_string(total) + " Vorschlägen bearbeitet …";
    co_await ctx.report_progress(percent, std::move(text));
  }
  Json result = Json::object();
  result["applied"] = applied;
  result["conflicts"] = conflicts;
  result["errors"] = errors;
  co_return result;
}

asio::awaitable<http::Response> apply_all_route(const Services& svc, http::Request& req) {
  // Checked before the task exists, so an unknown field is answered with 422 at once instead of
  // failing in the background.
  const auto field = body_field_filter(req);
  const Runtime& rt = svc.rt();
  // The proposals as they match now; each is applied completely, whatever field the filter named.
  std::vector<std::string> ids = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    std::vector<std::string> out;
    for (const auto& p : matching(s, rt, field)) out.push_back(p.proposal.document_id);
    return out;
  });
  // The task outlives this request, so it gets its own copy of the ids and a pointer to the
  // service itself, nothing from this coroutine's frame. Without matches it still starts and
  // reports zeros.
  tasks::TaskWork work = [service = &svc.service, ids](tasks::TaskContext& ctx) {
    return apply_all_work(*service, ctx, ids);
  };
  tasks::TaskOptions options =
      tasks::TaskOptions::keyed(tasks::kinds::GLOBAL_KEY, tasks::kinds::REANALYSIS_APPLY_ALL_CONFLICT);
  auto task = co_await tasks::start_task(svc.tasks, APPLY_ALL_TASK_KIND, std::move(work), std::move(options));
  co_return http::Response::json(tasks::task_response(task), 202);
}

asio::awaitable<http::Response> discard_all_route(const Services& svc, http::Request& req) {
  const auto field = body_field_filter(req);
  const Runtime& rt = svc.rt();
  // Selecting and discarding share one write transaction with a single commit at the end, so any
  // exception other than the conflict caught below discards nothing.
  const int discarded = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    int n = 0;
    for (const auto& p : matching(s, rt, field)) {
      try {
        // Only proposals really removed are counted; false means there was no open one left.
        if (discard_proposal(s, p.proposal.document_id)) ++n;
      } catch (const ProposalConflict&) {
        // Replaced meanwhile: the newer proposal stays.
      }
    }
    s.commit();
    return n;
  }, db::TxMode::Immediate);
  Json body = Json::object();
  body["discarded"] = discarded;
  co_return http::Response::json(body);
}

// ---- runs ----

struct RunRequest {
  // An empty list is not the same as none: it counts as a given selection in the check of
  // parse_run_request.
  std::optional<std::vector<std::string>> document_ids;
  bool outdated = false;
  bool with_ocr = false;
};

RunRequest parse_run_request(const http::Request& req) {
  static const std::vector<FieldRule> rules = {
      FieldRule::array("document_ids").optional().allow_null().length(std::nullopt, MAX_RUN_DOCUMENTS),
      FieldRule::boolean("outdated").optional(false),
      FieldRule::boolean("with_ocr").optional(false),
  };
  const Json v = http::validate_json_body(req, rules);
  RunRequest r;
  if (v["document_ids"].is_array()) {
    r.document_ids.emplace();
    std::size_t i = 0;
    for (const auto& id : v["document_ids"]) {
      if (!id.is_string()) {
        // The error location carries the index of the element: for ["a", 7] it is body,
        // document_ids, 1. The first wrong element refuses the whole request.
        throw ValidationError("string_type", {Json("body"), Json("document_ids"), Json(i)},
                              "Input should be a valid string");
      }
      r.document_ids->push_back(id.get<std::string>());
      ++i;
    }
  }
  r.outdated = v["outdated"].is_boolean() && v["outdated"].get<bool>();
  r.with_ocr = v["with_ocr"].is_boolean() && v["with_ocr"].get<bool>();
  // Exactly one of the two selections must be given. The sides are equal when both are present
  // (true == true) or neither is (false == false), and both cases are refused; ids alone give true
  // == false and pass.
  if (r.document_ids.has_value() == r.outdated) {
    throw ValidationError("value_error", {Json("body")}, std::string("Value error, ") + SELECTION_RULE_MESSAGE,
                          Json{{"error", SELECTION_RULE_MESSAGE}});
  }
  return r;
}

// Uses the same parser as the start route, so both accept the same selections.
asio::awaitable<http::Response> preview_route(const Services& svc, http::Request& req) {
  const RunRequest r = parse_run_request(req);
  const Runtime& rt = svc.rt();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    return preview_run(s, rt.settings(), r.document_ids, r.outdated, r.with_ocr).to_json();
  });
  co_return http::Response::json(body);
}

asio::awaitable<http::Response> start_route(const Services& svc, http::Request& req) {
  const RunRequest r = parse_run_request(req);
  const Runtime& rt = svc.rt();
  const UtcTime now = now_of(rt);
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    const Run run = start_run(s, rt.settings(), r.document_ids, r.outdated, r.with_ocr, now);
    return run_summary(s, run);
  });
  // Reached only once the run has been created; if start_run throws, the runner's counters stay as
  // they were.
  svc.runner.reset_counters();
  co_return http::Response::json(body, 201);
}

asio::awaitable<http::Response> current_route(const Services& svc, http::Request&) {
  const Runtime& rt = svc.rt();
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    auto run = current_run(s);
    if (!run) throw ApiError(404, NO_RUN_YET_MESSAGE);
    return run_summary(s, *run);
  });
  co_return http::Response::json(body);
}

// The action text from the path goes to set_run_status unchanged; there is no check of it here. If
// that call throws, the commit is skipped.
asio::awaitable<http::Response> action_route(const Services& svc, http::Request& req) {
  const std::string run_id = req.param("run_id");
  const std::string action = req.param("action");
  const Runtime& rt = svc.rt();
  const UtcTime now = now_of(rt);
  Json body = co_await rt.db().session(rt.pool(), [&](db::Session& s) {
    const Run run = set_run_status(s, run_id, action, now);
    s.commit();
    return run_summary(s, run);
  });
  co_return http::Response::json(body);
}

}  // namespace

void register_reanalysis_routes(http::Router& router, ReanalysisService& service, RunRunner& runner,
                                tasks::TaskRunner& tasks) {
  // Each route lambda holds a copy of this pointer, so the Services object lives as long as the
  // handlers, beyond this function. The coroutines receive a plain reference to it.
  auto svc = std::make_shared<const Services>(Services{service, runner, tasks});
  const std::string tag = "reanalysis";
  auto doc = [&](http::Route& r, std::string summary, std::vector<std::string> query = {}) {
    r.doc = http::RouteDoc{std::move(summary), tag, nullptr, std::move(query)};
  };
  doc(router.get("/api/reanalysis/proposals", [svc](http::Request& r) { return list_route(*svc, r); }),
      "Änderungsvorschläge", {"field", "page", "page_size"});
  doc(router.post("/api/reanalysis/proposals/apply-all", [svc](http::Request& r) { return apply_all_route(*svc, r); }),
      "Alle Vorschläge übernehmen");
  doc(router.post("/api/reanalysis/proposals/discard-all",
                  [svc](http::Request& r) { return discard_all_route(*svc, r); }),
      "Alle Vorschläge verwerfen");
  doc(router.get("/api/reanalysis/proposals/{document_id}", [svc](http::Request& r) { return get_route(*svc, r); }),
      "Änderungsvorschlag eines Dokuments");
  doc(router.post("/api/reanalysis/proposals/{document_id}/apply",
                  [svc](http::Request& r) { return apply_route(*svc, r); }),
      "Vorschlag übernehmen");
  doc(router.post("/api/reanalysis/proposals/{document_id}/discard",
                  [svc](http::Request& r) { return discard_route(*svc, r); }),
      "Vorschlag verwerfen");
  doc(router.post("/api/reanalysis/runs/preview", [svc](http::Request& r) { return preview_route(*svc, r); }),
      "Neu-Analyse-Lauf: Vorschau");
  doc(router.post("/api/reanalysis/runs", [svc](http::Request& r) { return start_route(*svc, r); }),
      "Neu-Analyse-Lauf starten");
  doc(router.get("/api/reanalysis/runs/current", [svc](http::Request& r) { return current_route(*svc, r); }),
      "Aktueller Neu-Analyse-Lauf");
  // Needs two segments after "runs", so it does not compete with the POST on runs/preview, which
  // has one.
  doc(router.post("/api/reanalysis/runs/{run_id}/{action}", [svc](http::Request& r) { return action_route(*svc, r); }),
      "Neu-Analyse-Lauf steuern");
}

}  // namespace ordvena::reanalysis
