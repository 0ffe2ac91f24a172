// The search, the document list and the dashboard counters as they were before the narrow
// documents_meta table (one MATCH into a per-connection working table joined to `documents` by the
// text id, the list sorted over all document rows, the counters over the document rows), kept only
// so that the benchmark measures old and new side by side in one run on the same database.
#include "baseline.hpp"

#include <SQLiteCpp/Statement.h>
#include <date/tz.h>

#include <map>
#include <optional>

#include "config/settings.hpp"
#include "core/json_optional.hpp"
#include "db/models.hpp"
#include "db/rows.hpp"
#include "search/document_filters.hpp"
#include "search/fts_query.hpp"

namespace ordvena::bench {

using search::bind_values;
using search::document_conditions;
using search::DocumentFilters;
using search::placeholders;
using search::SearchParams;
using search::SqlValue;

namespace {

// A missing value, an empty string and one made up only of spaces, tabs or line breaks count alike
// as no search text, which sends baseline_search down the path without MATCH.
bool blank(const std::optional<std::string>& s) { return !s || s->find_first_not_of(" \t\r\n") == std::string::npos; }

// The result is pasted into the SQL text, so the request value is merely compared and never passed
// through. Any other value, "relevance" included, falls back to the creation time.
const char* sort_column(const std::string& sort_by) {
  if (sort_by == "date") return "d.document_date";
  if (sort_by == "amount") return "d.amount";
  if (sort_by == "title") return "d.title";
  return "d.created_at";
}

// Fills the working table temp.search_hits with every document that passes the match and all
// conditions except the two facet dimensions (document type, filing scope); whether a row passes
// those is kept in type_ok / scope_ok so that the total, the page and all facets come from this one
// evaluation of the match.
void fill_hits(db::Session& s, const SearchParams& p, const std::string& match, bool full_text) {
  // The temporary table stays on the connection between searches, hence IF NOT EXISTS. sort_key
  // has no declared type so that SQLite stores the chosen column as it is: amounts stay numbers
  // and sort as numbers, titles sort as text.
  s.exec("CREATE TEMP TABLE IF NOT EXISTS search_hits ("
         "doc_id TEXT NOT NULL, fts_rowid INTEGER, rank REAL, sort_key, document_type TEXT, "
         "year TEXT, issuer TEXT, filing_scope_id TEXT, type_ok INTEGER NOT NULL, scope_ok INTEGER NOT NULL)");
  // Rows left from an earlier search on this connection would otherwise be counted in the total
  // and the facets.
  s.exec("DELETE FROM temp.search_hits");

  // The facet dimensions are kept as flags; every other filter is a condition.
  std::vector<SqlValue> values;
  // Without a type filter the flag is the constant 1. Its placeholders stand in the SELECT list,
  // ahead of MATCH and the conditions, so their values have to enter the vector first. With two
  // types, a scope and a text the parameters are 1 and 2 for the types, 3 for the scope, 4 for the
  // match, then those of the other filters.
  std::string type_ok = "1";
  if (!p.document_types.empty()) {
    type_ok = "(d.document_type IN (" + placeholders(p.document_types.size()) + "))";
    values.insert(values.end(), p.document_types.begin(), p.document_types.end());
  }
  std::string scope_ok = "1";
  if (p.filing_scope_id) {
    scope_ok = "(d.filing_scope_id = ?)";
    values.emplace_back(*p.filing_scope_id);
  }

  // The INSERT names no columns, so the SELECT must give its ten values in exactly the order of
  // the CREATE TABLE above; a column added in one place has to be added in the other.
  std::string sql = "INSERT INTO temp.search_hits SELECT d.id, ";
  sql += full_text ? "f.rowid, f.rank, " : "NULL, 0.0, ";
  // The year is cut from the front of the stored date, so 2026-11-14 is filed under 2026.
  sql += std::string(sort_column(p.sort_by)) + ", d.document_type, substr(d.document_date, 1, 4), d.issuer, "
         "d.filing_scope_id, " + type_ok + ", " + scope_ok;
  if (full_text) {
    // The name left of MATCH is the hidden column that FTS5 names after its table, which is why it
    // works although the table has the alias f.
    sql += " FROM documents_fts f JOIN documents d ON d.id = f.doc_id WHERE documents_fts MATCH ?";
    values.emplace_back(match);
  } else {
    // The constant condition gives the text from document_conditions a WHERE clause to continue,
    // even when there is no filter at all.
    sql += " FROM documents d WHERE 1";
  }
  // A copy is changed because the caller's parameters are constant. The two facet dimensions are
  // cleared here since a condition on them would remove the rows that the other facet values are
  // counted from.
  DocumentFilters filters = p;
  filters.document_types.clear();
  filters.filing_scope_id.reset();
  // This call also appends its own values to the vector, so it has to come after the match text
  // has been added.
  sql += document_conditions(filters, values);
  auto q = s.statement(sql);
  bind_values(q, values);
  q.exec();
}

// Expects a query with the key in the first column and the count in the second. The key must be
// grouped and not NULL: a repeated key would overwrite the earlier count.
Json count_object(db::Session& s, const std::string& sql) {
  Json out = Json::object();
  auto q = s.statement(sql);
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  return out;
}

// The type and scope facets each ignore their own filter but respect the other one, so a user who
// picked one type still sees the counts of the types to switch to. Years and issuers respect both
// flags. With a filter on type A, documents of type B still appear under document_types but add
// nothing to years.
Json facets_from_hits(db::Session& s) {
  Json f = Json::object();
  f["document_types"] = count_object(
      s, "SELECT document_type, count(*) AS c FROM temp.search_hits WHERE scope_ok "
         "AND document_type IS NOT NULL AND document_type != '' GROUP BY document_type ORDER BY c DESC, document_type");
  f["years"] = count_object(
      s, "SELECT year, count(*) FROM temp.search_hits WHERE type_ok AND scope_ok AND year IS NOT NULL "
         "AND year != '' GROUP BY year ORDER BY year DESC");
  f["top_issuers"] = count_object(
      s, "SELECT issuer, count(*) AS c FROM temp.search_hits WHERE type_ok AND scope_ok AND issuer IS NOT NULL "
         "AND issuer != '' GROUP BY issuer ORDER BY c DESC, issuer LIMIT 10");
  Json scopes = Json::array();
  // The inner join leaves out documents without a filing scope. Scopes go into an array rather
  // than an object because each needs an id besides its name, and two scopes may share a name.
  auto q = s.statement(
      "SELECT fs.id, fs.name, count(*) AS c FROM temp.search_hits h JOIN filing_scopes fs ON fs.id = h.filing_scope_id "
      "WHERE h.type_ok GROUP BY fs.id, fs.name ORDER BY c DESC, fs.name");
  while (q.executeStep()) {
    Json e = Json::object();
    e["id"] = q.getColumn(0).getString();
    e["name"] = q.getColumn(1).getString();
    e["count"] = q.getColumn(2).getInt64();
    scopes.push_back(std::move(e));
  }
  f["filing_scopes"] = std::move(scopes);
  return f;
}

// One hit of the requested page: fts_rowid leads back to the index row for the snippet, and rank
// becomes the relevance score.
struct PageRow {
  std::string id;
  std::int64_t fts_rowid = 0;
  double rank = 0.0;
};

std::vector<PageRow> page_rows(db::Session& s, const SearchParams& p, bool full_text) {
  std::string order;
  if (full_text && p.sort_by == "relevance") {
    // FTS5 gives better matches a smaller rank, so ascending order puts the best first; sort_order
    // has no effect here. Without a search text, "relevance" takes the other branch and sorts by
    // creation time.
    order = "rank";
  } else {
    order = std::string("sort_key ") + (p.sort_order == "asc" ? "ASC" : "DESC");
  }
  auto q = s.statement("SELECT doc_id, fts_rowid, rank FROM temp.search_hits WHERE type_ok AND scope_ok ORDER BY " +
                       order + " LIMIT ? OFFSET ?");
  q.bind(1, p.page_size);
  // Pages count from 1: page 3 with 20 rows skips 40. The cast makes the multiplication 64 bits
  // wide, so a high page number does not overflow it.
  q.bind(2, static_cast<std::int64_t>(p.page - 1) * p.page_size);
  std::vector<PageRow> rows;
  while (q.executeStep()) {
    PageRow r;
    r.id = q.getColumn(0).getString();
    r.fts_rowid = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
    r.rank = q.getColumn(2).getDouble();
    rows.push_back(std::move(r));
  }
  return rows;
}

// Fills the working table first, then reads page, total and facets from it, and goes back to the
// real tables just for the display fields, tags and snippets of the page's documents.
Json run_search(db::Session& s, const SearchParams& p, const std::string& match, bool full_text) {
  fill_hits(s, p, match, full_text);

  Json response = Json::object();
  auto rows = page_rows(s, p, full_text);

  // Counted apart from the page, so a page past the end has no results but still reports the full
  // total.
  std::int64_t total = 0;
  {
    auto q = s.statement("SELECT count(*) FROM temp.search_hits WHERE type_ok AND scope_ok");
    if (q.executeStep()) total = q.getColumn(0).getInt64();
  }

  // Display fields of the page's documents, by id.
  std::map<std::string, Json> items;
  // Tags come from a second query, as joining them to the documents would repeat a document once
  // per tag.
  std::map<std::string, Json> tags;
  if (!rows.empty()) {
    auto q = s.statement(
        "SELECT id, title, document_type, document_date, amount, currency, issuer, tax_relevant, ai_confidence, "
        "created_at FROM documents WHERE id IN (" + placeholders(rows.size()) + ")");
    auto t = s.statement(
        "SELECT dt.document_id, tg.name FROM document_tags dt JOIN tags tg ON tg.id = dt.tag_id "
        "WHERE dt.document_id IN (" + placeholders(rows.size()) + ") ORDER BY tg.name");
    // Both statements hold the same number of placeholders, so one loop binds the ids to both;
    // SQLite counts parameters from 1.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      q.bind(static_cast<int>(i + 1), rows[i].id);
      t.bind(static_cast<int>(i + 1), rows[i].id);
    }
    while (q.executeStep()) {
      Json item = Json::object();
      item["id"] = q.getColumn(0).getString();
      item["title"] = q.getColumn(1).isNull() ? std::string() : q.getColumn(1).getString();
      // A missing or empty type is shown as SONSTIGES, while the type facet leaves such documents
      // out.
      item["document_type"] = q.getColumn(2).isNull() || q.getColumn(2).getString().empty()
                                  ? std::string("SONSTIGES")
                                  : q.getColumn(2).getString();
      auto date = db::opt_date(q.getColumn(3));
      item["document_date"] = date ? Json(db::date_to_db(*date)) : Json(nullptr);
      auto amount = db::opt_money(q.getColumn(4));
      item["amount"] = amount ? Json(amount->to_db_number()) : Json(nullptr);
      item["currency"] = q.getColumn(5).isNull() || q.getColumn(5).getString().empty() ? std::string("EUR")
                                                                                          : q.getColumn(5).getString();
      item["issuer"] = q.getColumn(6).isNull() ? Json(nullptr) : Json(q.getColumn(6).getString());
      item["tags"] = Json::array();
      item["tax_relevant"] = db::get_bool(q.getColumn(7));
      item["highlight"] = "";
      item["relevance_score"] = 0.0;
      item["ai_confidence"] = q.getColumn(8).isNull() ? 0.0 : q.getColumn(8).getDouble();
      auto created = db::opt_time(q.getColumn(9));
      item["created_at"] = created ? Json(created->to_iso()) : Json(nullptr);
      // The id is copied before the item is moved into the map, since a moved-from item could no
      // longer supply the key.
      const std::string id = item["id"].get<std::string>();
      items[id] = std::move(item);
    }
    while (t.executeStep()) {
      auto& list = tags[t.getColumn(0).getString()];
      // The first access to an id creates a null entry, which has to become an array before names
      // are added.
      if (list.is_null()) list = Json::array();
      list.push_back(t.getColumn(1).getString());
    }
  }

  // Snippets only for the page: each a seek to one row of the same match.
  std::optional<SQLite::Statement> snip;
  if (full_text && !rows.empty()) {
    // The snippet may come from any column (-1) and spans at most 32 tokens; the control
    // characters 2 and 3 mark the start and end of each matched part.
    snip.emplace(s.db(),
                 "SELECT snippet(documents_fts, -1, char(2), char(3), '…', 32) FROM documents_fts "
                 "WHERE documents_fts MATCH ? AND rowid = ?");
  }

  Json results = Json::array();
  // The IN query returns documents in no promised order, so the results are put together by
  // walking the page rows, which carry the sort order.
  for (const auto& row : rows) {
    auto it = items.find(row.id);
    if (it == items.end()) continue;
    Json item = std::move(it->second);
    if (auto tg = tags.find(row.id); tg != tags.end()) item["tags"] = std::move(tg->second);
    if (snip) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come first for each row.
      snip->reset();
      snip->bind(1, match);
      snip->bind(2, static_cast<std::int64_t>(row.fts_rowid));
      if (snip->executeStep()) item["highlight"] = snip->getColumn(0).getString();
      // The sign is turned so that a higher score means a better match: a rank of -7.5 becomes
      // 7.5.
      item["relevance_score"] = -row.rank;
    }
    results.push_back(std::move(item));
  }

  response["results"] = std::move(results);
  response["total"] = total;
  response["page"] = p.page;
  response["page_size"] = p.page_size;
  // The facets read the working table, so they must be built before it is emptied below.
  response["facets"] = facets_from_hits(s);
  s.exec("DELETE FROM temp.search_hits");
  return response;
}


Json time_json(const std::optional<UtcTime>& t) { return t ? Json(t->to_iso()) : Json(nullptr); }
Json date_json(const std::optional<db::Date>& d) { return d ? Json(db::date_to_db(*d)) : Json(nullptr); }
Json money_json(const std::optional<Money>& m) { return m ? Json(m->to_db_number()) : Json(nullptr); }

Json tag_json(const db::Tag& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["category"] = optional_json(t.category);
  j["is_auto_generated"] = t.is_auto_generated;
  return j;
}

// Returns tag lists by document id, sorted by name. A document without tags has no entry, so
// callers keep the empty array they started with.
std::map<std::string, Json> tags_of(db::Session& s, const std::vector<std::string>& ids) {
  std::map<std::string, Json> out;
  if (ids.empty()) return out;
  auto q = s.statement("SELECT dt.document_id, t.* FROM document_tags dt JOIN tags t ON t.id = dt.tag_id "
                       "WHERE dt.document_id IN (" + placeholders(ids.size()) + ") ORDER BY t.name");
  for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
  while (q.executeStep()) {
    auto& list = out[q.getColumn(0).getString()];
    if (list.is_null()) list = Json::array();
    list.push_back(tag_json(db::read_tag(q)));
  }
  return out;
}

}  // namespace

Json baseline_search(db::Database& database, const SearchParams& p) {
  const bool full_text = !blank(p.q);
  std::string match;
  if (full_text) {
    match = search::build_fts_query(*p.q);
    // Text that yields no usable query gives an empty object, without results or total, instead of
    // listing all documents.
    if (match.empty()) return Json::object();
  }
  // The whole search runs in one session, because the temporary table is visible only on the
  // connection that created it.
  return database.run([&](db::Session& s) { return run_search(s, p, match, full_text); });
}

Json baseline_list(db::Session& s, const documents::ListParams& p) {
  DocumentFilters filters;
  filters.document_types = p.document_types;
  filters.date_from = p.date_from;
  filters.date_to = p.date_to;
  filters.tax_relevant = p.tax_relevant;
  filters.status = p.status;
  filters.filing_scope_id = p.filing_scope_id;
  std::vector<SqlValue> values;
  // The count and the page query share this text and the same values, so the total always matches
  // the filters of the listed rows.
  const std::string where = " WHERE 1" + document_conditions(filters, values);

  std::int64_t total = 0;
  {
    auto q = s.statement("SELECT count(*) FROM documents d" + where);
    bind_values(q, values);
    if (q.executeStep()) total = q.getColumn(0).getInt64();
  }
  static const std::map<std::string, std::string> columns = {
      {"created_at", "d.created_at"}, {"document_date", "d.document_date"}, {"title", "d.title"},
      {"amount", "d.amount"},         {"document_type", "d.document_type"}};
  // Only the column names from the map reach the SQL text; an unknown sort key falls back to the
  // creation time.
  auto col = columns.count(p.sort_by) ? columns.at(p.sort_by) : std::string("d.created_at");
  // The first term is 0 for filled and 1 for missing or empty values, so these come last in both
  // directions: titles descending give B, A, then the untitled. The id settles ties, so that equal
  // values keep one order from page to page.
  const std::string order = " ORDER BY (" + col + " IS NULL OR " + col + " = '') ASC, " + col +
                            (p.sort_order == "asc" ? " ASC" : " DESC") + ", d.id ASC";
  // The left join keeps documents that have no filing scope; their scope name is then null.
  auto q = s.statement("SELECT d.*, fs.name AS scope_name FROM documents d LEFT JOIN filing_scopes fs ON fs.id = "
                       "d.filing_scope_id" + where + order + " LIMIT ? OFFSET ?");
  bind_values(q, values);
  // Limit and offset follow the filter values: with three of those they are parameters 4 and 5.
  q.bind(static_cast<int>(values.size() + 1), p.page_size);
  q.bind(static_cast<int>(values.size() + 2), static_cast<std::int64_t>(p.page - 1) * p.page_size);
  std::vector<Json> items;
  std::vector<std::string> ids;
  while (q.executeStep()) {
    auto d = db::read_document(q);
    Json j = Json::object();
    j["id"] = d.id;
    j["original_filename"] = d.original_filename;
    j["file_type"] = d.file_type;
    j["file_size_bytes"] = d.file_size_bytes;
    j["document_type"] = std::string(db::to_db(d.document_type));
    j["title"] = d.title;
    j["document_date"] = date_json(d.document_date);
    j["amount"] = money_json(d.amount);
    j["currency"] = d.currency;
    j["issuer"] = optional_json(d.issuer);
    j["tax_relevant"] = d.tax_relevant;
    j["status"] = std::string(db::to_db(d.status));
    j["review_status"] = std::string(db::to_db(d.review_status));
    j["ai_confidence"] = d.ai_confidence;
    j["filing_scope_id"] = optional_json(d.filing_scope_id);
    j["filing_scope_name"] = optional_json(db::opt_string(q.getColumn("scope_name")));
    j["created_at"] = time_json(d.created_at);
    j["tags"] = Json::array();
    ids.push_back(d.id);
    items.push_back(std::move(j));
  }
  auto tags = tags_of(s, ids);
  Json list = Json::array();
  for (auto& item : items) {
    if (auto it = tags.find(item["id"].get<std::string>()); it != tags.end()) item["tags"] = std::move(it->second);
    list.push_back(std::move(item));
  }
  Json r = Json::object();
  r["items"] = std::move(list);
  r["total"] = total;
  r["page"] = p.page;
  r["page_size"] = p.page_size;
  return r;
}

Json baseline_stats(db::Session& s, const config::Settings& settings, std::chrono::system_clock::time_point now) {
  const auto* tz = settings.local_tz();
  const db::Date today = db::local_today(tz, now);
  const auto first_days =
      std::chrono::sys_days{db::Date{today.year(), today.month(), std::chrono::day{1}}}.time_since_epoch();
  const auto first_seconds = std::chrono::duration_cast<std::chrono::seconds>(first_days);
  std::chrono::sys_seconds first_utc{first_seconds};
  // The month starts at local midnight, turned into UTC for the comparison: with Europe/Berlin, 1
  // November 2026 begins at 23:00 UTC on 31 October. Without a time zone, midnight UTC is used.
  if (tz) first_utc = date::zoned_time<std::chrono::seconds>(tz, date::local_seconds{first_seconds}).get_sys_time();
  const std::string month_start = UtcTime::from(first_utc).to_db();
  // The addition is done on a day count, which carries over month and year ends: 14 November plus
  // 30 days is 14 December.
  const auto in_30 = std::chrono::sys_days{today} + std::chrono::days{30};
  auto count = [&](const std::string& sql, const std::vector<std::string>& values) {
    auto q = s.statement(sql);
    for (std::size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
    return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
  };
  Json j = Json::object();
  j["total_documents"] = count("SELECT count(*) FROM documents WHERE status != 'DELETED'", {});
  // julianday compares points in time instead of text, so the two sides need not be written in the
  // same format. A creation time it cannot read gives NULL and the document is not counted.
  j["documents_this_month"] =
      count("SELECT count(*) FROM documents WHERE status != 'DELETED' AND julianday(created_at) >= julianday(?)",
            {month_start});
  j["pending_reviews"] =
      count("SELECT count(*) FROM documents WHERE status != 'DELETED' AND review_status = 'NEEDS_REVIEW'", {});
  // Counts warranty rows, not documents, with both ends included: a warranty ending today or on
  // the thirtieth day from now is counted.
  j["expiring_warranties_30d"] = count(
      "SELECT count(*) FROM warranty_info w JOIN documents d ON d.id = w.document_id WHERE d.status != 'DELETED' "
      "AND w.warranty_end_date >= ? AND w.warranty_end_date <= ?",
      {db::date_to_db(today), db::date_to_db(db::Date{in_30})});
  j["processing_jobs"] = count("SELECT count(*) FROM processing_jobs WHERE status IN ('PENDING', 'PROCESSING')", {});
  return j;
}

}  // namespace ordvena::bench
