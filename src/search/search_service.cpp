#include "search/search_service.hpp"

#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <map>
#include <set>
#include <variant>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/rows.hpp"
#include "search/document_filters.hpp"
#include "search/fts_index.hpp"

namespace ordvena::search {

namespace {

bool blank(const std::optional<std::string>& s) { return !s || str::is_blank(*s); }

bool is_rejected_expression(const std::string& message) {
  const std::string m = str::to_lower_ascii(message);
  return m.find("fts5") != std::string::npos || m.find("unterminated string") != std::string::npos ||
         m.find("no such column") != std::string::npos || m.find("unknown special query") != std::string::npos;
}

// The column a sort key is read from (a fixed whitelist; never user text).
const char* sort_column(const std::string& sort_by) {
  if (sort_by == "date") return "d.document_date";
  if (sort_by == "amount") return "d.amount";
  if (sort_by == "title") return "d.title";
  return "d.created_at";
}

Json empty_search_response(const SearchParams& p) {
  Json r = Json::object();
  r["results"] = Json::array();
  r["total"] = 0;
  r["page"] = p.page;
  r["page_size"] = p.page_size;
  r["facets"] = empty_facets();
  return r;
}

// Fills the working table temp.search_hits with every document that passes the match and all
// conditions except the two facet dimensions (document type, filing scope); whether a row passes
// those is kept in type_ok / scope_ok so that the total, the page and all facets come from this one
// evaluation of the match.
void fill_hits(db::Session& s, const SearchParams& p, const std::string& match, bool full_text) {
  s.exec("CREATE TEMP TABLE IF NOT EXISTS search_hits ("
         "doc_id TEXT NOT NULL, fts_rowid INTEGER, rank REAL, sort_key, document_type TEXT, "
         "year TEXT, issuer TEXT, filing_scope_id TEXT, type_ok INTEGER NOT NULL, scope_ok INTEGER NOT NULL)");
  s.exec("DELETE FROM temp.search_hits");

  // The facet dimensions are kept as flags; every other filter is a condition.
  std::vector<SqlValue> values;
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

  std::string sql = "INSERT INTO temp.search_hits SELECT d.id, ";
  sql += full_text ? "f.rowid, f.rank, " : "NULL, 0.0, ";
  sql += std::string(sort_column(p.sort_by)) + ", d.document_type, substr(d.document_date, 1, 4), d.issuer, "
         "d.filing_scope_id, " + type_ok + ", " + scope_ok;
  if (full_text) {
    sql += " FROM documents_fts f JOIN documents d ON d.id = f.doc_id WHERE documents_fts MATCH ?";
    values.emplace_back(match);
  } else {
    sql += " FROM documents d WHERE 1";
  }
  DocumentFilters filters = p;
  filters.document_types.clear();
  filters.filing_scope_id.reset();
  sql += document_conditions(filters, values);
  auto q = s.statement(sql);
  bind_values(q, values);
  q.exec();
}

Json count_object(db::Session& s, const std::string& sql) {
  Json out = Json::object();
  auto q = s.statement(sql);
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  return out;
}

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

struct PageRow {
  std::string id;
  std::int64_t fts_rowid = 0;
  double rank = 0.0;
};

std::vector<PageRow> page_rows(db::Session& s, const SearchParams& p, bool full_text) {
  std::string order;
  if (full_text && p.sort_by == "relevance") {
    order = "rank";
  } else {
    order = std::string("sort_key ") + (p.sort_order == "asc" ? "ASC" : "DESC");
  }
  auto q = s.statement("SELECT doc_id, fts_rowid, rank FROM temp.search_hits WHERE type_ok AND scope_ok ORDER BY " +
                       order + " LIMIT ? OFFSET ?");
  q.bind(1, p.page_size);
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

Json run_search(db::Session& s, const SearchParams& p, const std::string& match, bool full_text) {
  fill_hits(s, p, match, full_text);

  Json response = Json::object();
  auto rows = page_rows(s, p, full_text);

  std::int64_t total = 0;
  {
    auto q = s.statement("SELECT count(*) FROM temp.search_hits WHERE type_ok AND scope_ok");
    if (q.executeStep()) total = q.getColumn(0).getInt64();
  }

  // Display fields of the page's documents, by id.
  std::map<std::string, Json> items;
  std::map<std::string, Json> tags;
  if (!rows.empty()) {
    auto q = s.statement(
        "SELECT id, title, document_type, document_date, amount, currency, issuer, tax_relevant, ai_confidence, "
        "created_at FROM documents WHERE id IN (" + placeholders(rows.size()) + ")");
    auto t = s.statement(
        "SELECT dt.document_id, tg.name FROM document_tags dt JOIN tags tg ON tg.id = dt.tag_id "
        "WHERE dt.document_id IN (" + placeholders(rows.size()) + ") ORDER BY tg.name");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      q.bind(static_cast<int>(i + 1), rows[i].id);
      t.bind(static_cast<int>(i + 1), rows[i].id);
    }
    while (q.executeStep()) {
      Json item = Json::object();
      item["id"] = q.getColumn(0).getString();
      item["title"] = q.getColumn(1).isNull() ? std::string() : q.getColumn(1).getString();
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
      const std::string id = item["id"].get<std::string>();
      items[id] = std::move(item);
    }
    while (t.executeStep()) {
      auto& list = tags[t.getColumn(0).getString()];
      if (list.is_null()) list = Json::array();
      list.push_back(t.getColumn(1).getString());
    }
  }

  // Snippets only for the page: each a seek to one row of the same match.
  std::optional<SQLite::Statement> snip;
  if (full_text && !rows.empty()) {
    snip.emplace(s.db(),
                 "SELECT snippet(documents_fts, -1, char(2), char(3), '…', 32) FROM documents_fts "
                 "WHERE documents_fts MATCH ? AND rowid = ?");
  }

  Json results = Json::array();
  for (const auto& row : rows) {
    auto it = items.find(row.id);
    if (it == items.end()) continue;
    Json item = std::move(it->second);
    if (auto tg = tags.find(row.id); tg != tags.end()) item["tags"] = std::move(tg->second);
    if (snip) {
      snip->reset();
      snip->bind(1, match);
      snip->bind(2, static_cast<std::int64_t>(row.fts_rowid));
      if (snip->executeStep()) item["highlight"] = snip->getColumn(0).getString();
      item["relevance_score"] = -row.rank;
    }
    results.push_back(std::move(item));
  }

  response["results"] = std::move(results);
  response["total"] = total;
  response["page"] = p.page;
  response["page_size"] = p.page_size;
  response["facets"] = facets_from_hits(s);
  s.exec("DELETE FROM temp.search_hits");
  return response;
}

}  // namespace

std::string like_contains_pattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Json empty_facets() {
  Json f = Json::object();
  f["document_types"] = Json::object();
  f["years"] = Json::object();
  f["top_issuers"] = Json::object();
  f["filing_scopes"] = Json::array();
  return f;
}

Json search_documents(db::Database& database, const SearchParams& p) {
  if (!blank(p.q) && build_fts_query(*p.q).empty()) return empty_search_response(p);
  return database.run([&](db::Session& s) { return search_documents(s, p); });
}

Json search_documents(db::Session& s, const SearchParams& p) {
  const bool full_text = !blank(p.q);
  std::string match;
  if (full_text) {
    match = build_fts_query(*p.q);
    if (match.empty()) return empty_search_response(p);
  }
  try {
    return run_search(s, p, match, full_text);
  } catch (const SQLite::Exception& e) {
    if (full_text && is_rejected_expression(e.what())) {
      logging::get("ordvena.search")
          ->warn("Ungueltiger FTS5-Ausdruck {} (Eingabe {}): {}", str::quoted(match), str::quoted(*p.q),
                 e.what());
      throw InvalidSearchQueryError();
    }
    throw;
  }
}

std::vector<std::string> suggest(db::Session& s, const std::string& query) {
  std::vector<std::string> out;
  if (uni::length(query) < 2) return out;
  const std::string pattern = like_contains_pattern(query);
  std::set<std::string> seen;
  static const char* const sources[] = {
      "SELECT DISTINCT issuer FROM documents WHERE status != 'DELETED' AND issuer LIKE ? ESCAPE '\\' "
      "ORDER BY issuer LIMIT ?",
      "SELECT DISTINCT t.name FROM tags t JOIN document_tags dt ON dt.tag_id = t.id "
      "JOIN documents d ON d.id = dt.document_id WHERE d.status != 'DELETED' AND t.name LIKE ? ESCAPE '\\' "
      "ORDER BY t.name LIMIT ?",
      "SELECT DISTINCT title FROM documents WHERE status != 'DELETED' AND title LIKE ? ESCAPE '\\' "
      "ORDER BY title LIMIT ?",
  };
  for (const char* sql : sources) {
    if (static_cast<int>(out.size()) >= SUGGEST_LIMIT) break;
    auto q = s.statement(sql);
    q.bind(1, pattern);
    q.bind(2, SUGGEST_LIMIT - static_cast<int>(out.size()));
    while (q.executeStep() && static_cast<int>(out.size()) < SUGGEST_LIMIT) {
      if (q.getColumn(0).isNull()) continue;
      std::string v = q.getColumn(0).getString();
      if (v.empty() || !seen.insert(v).second) continue;
      out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace ordvena::search
