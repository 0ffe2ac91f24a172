#include "search/search_service.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  if (sort_by == "date") return "m.document_date";
  if (sort_by == "amount") return "m.amount";
  if (sort_by == "title") return "m.title";
  return "m.created_at";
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

// A statement on SQLite's C interface, for the loop over every hit: no object per column read.
class HitStatement {
public:
  HitStatement(sqlite3* db, const std::string& sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
  }
  ~HitStatement() { sqlite3_finalize(st_); }
  HitStatement(const HitStatement&) = delete;
  HitStatement& operator=(const HitStatement&) = delete;

  void bind(const std::vector<SqlValue>& values) {
    int i = 1;
    for (const auto& v : values) {
      int rc = SQLITE_OK;
      if (const auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text(st_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st_, i, *d);
      } else {
        rc = sqlite3_bind_int64(st_, i, std::get<std::int64_t>(v));
      }
      if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
      ++i;
    }
  }
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(db_, rc);
  }
  [[nodiscard]] bool null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  [[nodiscard]] int type(int col) const { return sqlite3_column_type(st_, col); }
  [[nodiscard]] std::int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  [[nodiscard]] double real(int col) const { return sqlite3_column_double(st_, col); }
  // The text of a column (empty for NULL); valid until the next step.
  [[nodiscard]] std::string_view text(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
  }
  [[nodiscard]] std::string_view blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    if (!p) return {};
    return {static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
  }

private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Counts per text value; looked up by view, so a hit costs no allocation once its value was seen.
struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
};
class Counter {
public:
  void add(std::string_view key) {
    if (auto it = counts_.find(key); it != counts_.end()) {
      ++it->second;
    } else {
      counts_.emplace(std::string(key), 1);
    }
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> entries() const {
    return {counts_.begin(), counts_.end()};
  }
  [[nodiscard]] std::int64_t count(const std::string& key) const {
    auto it = counts_.find(std::string_view(key));
    return it == counts_.end() ? 0 : it->second;
  }

private:
  std::unordered_map<std::string, std::int64_t, ViewHash, std::equal_to<>> counts_;
};

// A sort value as SQLite orders it: NULL, then numbers (by value), then text (bytewise, the BINARY
// collation), then blobs. Text and blob bytes live in the pass's arena.
struct SortValue {
  int cls = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  double number = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

struct Hit {
  std::int64_t rowid = 0;
  double rank = 0;
  SortValue key;
};

// What one pass over the hits collects: the hits that pass every condition, the total and the facet
// counts. The facet dimensions (document type, filing scope) are counted for every hit that passes the
// other dimension, so that the other values stay selectable with their counts.
struct Pass {
  std::vector<Hit> hits;
  std::string arena;
  Counter types;
  Counter years;
  Counter issuers;
  Counter scopes;
};

int compare_values(const SortValue& a, const SortValue& b, const std::string& arena) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  if (a.cls == 0) return 0;
  if (a.cls == 1) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
  const std::string_view x(arena.data() + a.offset, a.length);
  const std::string_view y(arena.data() + b.offset, b.length);
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The one statement of a search: the hits (the full-text matches, or every document without a
// full-text query), restricted by every condition except the two facet dimensions, joined to their
// narrow meta rows by rowid. Columns: rowid, rank, document type, scope, year, issuer, sort key.
std::string pass_sql(const SearchParams& p, bool full_text, bool by_rank, std::vector<SqlValue>& values) {
  std::string sql = "SELECT m.fts_rowid, ";
  sql += full_text ? "f.rank" : "0.0";
  sql += ", m.document_type, m.filing_scope_id, m.year, m.issuer, ";
  sql += by_rank ? "NULL" : sort_column(p.sort_by);
  // CROSS JOIN keeps the full-text table outside: the match drives, each hit is one rowid lookup.
  sql += full_text ? " FROM documents_fts f CROSS JOIN documents_meta m ON m.fts_rowid = f.rowid WHERE documents_fts MATCH ?"
                   : " FROM documents_meta m WHERE 1";
  DocumentFilters filters = p;
  filters.document_types.clear();
  filters.filing_scope_id.reset();
  sql += document_conditions(filters, values, "m", "doc_id");
  return sql;
}

// The hit list of a broad search is megabytes large (40 bytes a hit). Allocated afresh for every
// search, it would come from new pages each time: the allocator hands a freed block of that size back
// to the system, and the next search pays a page fault for every 4 KB it writes. Each thread keeps the
// buffer of its largest search instead and reuses it.
thread_local std::vector<Hit> spare_hits;

std::vector<Hit> take_hit_buffer() {
  std::vector<Hit> buffer = std::move(spare_hits);
  buffer.clear();
  return buffer;
}

void return_hit_buffer(std::vector<Hit>&& buffer) {
  if (buffer.capacity() > spare_hits.capacity()) spare_hits = std::move(buffer);
}

Pass collect(db::Session& s, const SearchParams& p, const std::string& match, bool full_text, bool by_rank) {
  std::vector<SqlValue> values;
  if (full_text) values.emplace_back(match);
  HitStatement q(s.db().getHandle(), pass_sql(p, full_text, by_rank, values));
  q.bind(values);

  const std::set<std::string, std::less<>> wanted_types(p.document_types.begin(), p.document_types.end());
  Pass out;
  out.hits = take_hit_buffer();
  while (q.step()) {
    const bool has_type = !q.null(2);
    const std::string_view type = q.text(2);
    const bool has_scope = !q.null(3);
    const std::string_view scope = q.text(3);
    const bool type_ok = wanted_types.empty() || (has_type && wanted_types.count(type) > 0);
    const bool scope_ok = !p.filing_scope_id || (has_scope && scope == *p.filing_scope_id);
    if (scope_ok && has_type && !type.empty()) out.types.add(type);
    if (type_ok && has_scope) out.scopes.add(scope);
    if (!type_ok || !scope_ok) continue;

    if (!q.null(4)) {
      if (const auto year = q.text(4); !year.empty()) out.years.add(year);
    }
    if (!q.null(5)) {
      if (const auto issuer = q.text(5); !issuer.empty()) out.issuers.add(issuer);
    }
    Hit h;
    h.rowid = q.int64(0);
    h.rank = q.real(1);
    if (!by_rank) {
      switch (q.type(6)) {
        case SQLITE_NULL:
          break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          h.key.cls = 1;
          h.key.number = q.real(6);
          break;
        default: {
          const bool is_text = q.type(6) == SQLITE_TEXT;
          const std::string_view bytes = is_text ? q.text(6) : q.blob(6);
          h.key.cls = is_text ? 2 : 3;
          h.key.offset = static_cast<std::uint32_t>(out.arena.size());
          h.key.length = static_cast<std::uint32_t>(bytes.size());
          out.arena.append(bytes);
        }
      }
    }
    out.hits.push_back(h);
  }
  return out;
}

// The hits of the requested page, in order: by rank (best first) or by the sort key in the requested
// direction (NULL first when ascending, last when descending); equal keys in rowid order, so that
// pages never overlap.
std::vector<Hit> page_of(Pass& pass, const SearchParams& p, bool by_rank) {
  const std::size_t offset = static_cast<std::size_t>(p.page - 1) * static_cast<std::size_t>(p.page_size);
  if (offset >= pass.hits.size()) return {};
  const std::size_t end = std::min(pass.hits.size(), offset + static_cast<std::size_t>(p.page_size));
  const bool desc = p.sort_order != "asc";
  auto before = [&](const Hit& a, const Hit& b) {
    if (by_rank) {
      if (a.rank != b.rank) return a.rank < b.rank;
    } else if (const int c = compare_values(a.key, b.key, pass.arena); c != 0) {
      return desc ? c > 0 : c < 0;
    }
    return a.rowid < b.rowid;
  };
  std::partial_sort(pass.hits.begin(), pass.hits.begin() + static_cast<std::ptrdiff_t>(end), pass.hits.end(), before);
  return {pass.hits.begin() + static_cast<std::ptrdiff_t>(offset), pass.hits.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Counts as a JSON object, ordered by `before`, at most `limit` entries.
template <class Before>
Json count_object(std::vector<std::pair<std::string, std::int64_t>> entries, Before before,
                  std::size_t limit = SIZE_MAX) {
  std::sort(entries.begin(), entries.end(), before);
  Json out = Json::object();
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) out[entries[i].first] = entries[i].second;
  return out;
}

Json facets_of(db::Session& s, const Pass& pass) {
  auto by_count = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  Json f = Json::object();
  f["document_types"] = count_object(pass.types.entries(), by_count);
  f["years"] = count_object(pass.years.entries(), [](const auto& a, const auto& b) { return a.first > b.first; });
  f["top_issuers"] = count_object(pass.issuers.entries(), by_count, 10);

  // Scopes that exist, with their names.
  struct Scope {
    std::string id, name;
    std::int64_t count;
  };
  std::vector<Scope> scopes;
  auto q = s.statement("SELECT id, name FROM filing_scopes");
  while (q.executeStep()) {
    std::string id = q.getColumn(0).getString();
    if (const auto c = pass.scopes.count(id); c > 0) scopes.push_back({std::move(id), q.getColumn(1).getString(), c});
  }
  std::sort(scopes.begin(), scopes.end(),
            [](const Scope& a, const Scope& b) { return a.count != b.count ? a.count > b.count : a.name < b.name; });
  Json list = Json::array();
  for (auto& sc : scopes) {
    Json e = Json::object();
    e["id"] = std::move(sc.id);
    e["name"] = std::move(sc.name);
    e["count"] = sc.count;
    list.push_back(std::move(e));
  }
  f["filing_scopes"] = std::move(list);
  return f;
}

// The result items of the page, from the meta rows, with tags, snippet and score.
Json result_items(db::Session& s, const std::vector<Hit>& page, const std::string& match, bool full_text) {
  Json results = Json::array();
  if (page.empty()) return results;

  std::map<std::int64_t, Json> items;
  std::vector<std::string> ids;
  {
    auto q = s.statement(
        "SELECT fts_rowid, doc_id, title, document_type, document_date, amount, currency, issuer, tax_relevant, "
        "ai_confidence, created_at FROM documents_meta WHERE fts_rowid IN (" + placeholders(page.size()) + ")");
    for (std::size_t i = 0; i < page.size(); ++i) q.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(page[i].rowid));
    while (q.executeStep()) {
      Json item = Json::object();
      item["id"] = q.getColumn(1).getString();
      item["title"] = q.getColumn(2).isNull() ? std::string() : q.getColumn(2).getString();
      item["document_type"] = q.getColumn(3).isNull() || q.getColumn(3).getString().empty()
                                  ? std::string("SONSTIGES")
                                  : q.getColumn(3).getString();
      auto date = db::opt_date(q.getColumn(4));
      item["document_date"] = date ? Json(db::date_to_db(*date)) : Json(nullptr);
      auto amount = db::opt_money(q.getColumn(5));
      item["amount"] = amount ? Json(amount->to_db_number()) : Json(nullptr);
      item["currency"] = q.getColumn(6).isNull() || q.getColumn(6).getString().empty() ? std::string("EUR")
                                                                                          : q.getColumn(6).getString();
      item["issuer"] = q.getColumn(7).isNull() ? Json(nullptr) : Json(q.getColumn(7).getString());
      item["tags"] = Json::array();
      item["tax_relevant"] = db::get_bool(q.getColumn(8));
      item["highlight"] = "";
      item["relevance_score"] = 0.0;
      item["ai_confidence"] = q.getColumn(9).isNull() ? 0.0 : q.getColumn(9).getDouble();
      auto created = db::opt_time(q.getColumn(10));
      item["created_at"] = created ? Json(created->to_iso()) : Json(nullptr);
      ids.push_back(item["id"].get<std::string>());
      items.emplace(q.getColumn(0).getInt64(), std::move(item));
    }
  }

  // Tags of all page documents in one query.
  std::map<std::string, Json> tags;
  if (!ids.empty()) {
    auto t = s.statement(
        "SELECT dt.document_id, tg.name FROM document_tags dt JOIN tags tg ON tg.id = dt.tag_id "
        "WHERE dt.document_id IN (" + placeholders(ids.size()) + ") ORDER BY tg.name");
    for (std::size_t i = 0; i < ids.size(); ++i) t.bind(static_cast<int>(i + 1), ids[i]);
    while (t.executeStep()) {
      auto& list = tags[t.getColumn(0).getString()];
      if (list.is_null()) list = Json::array();
      list.push_back(t.getColumn(1).getString());
    }
  }

  // Snippets only for the page, in one statement: every statement with a prefix term expands it over
  // the whole index again, so one walk over the page's rowid range (the "+" keeps the IN list a plain
  // filter rather than one look-up per rowid) is cheaper than a seek per row.
  std::map<std::int64_t, std::string> snippets;
  if (full_text) {
    std::int64_t low = page.front().rowid;
    std::int64_t high = low;
    for (const auto& hit : page) {
      low = std::min(low, hit.rowid);
      high = std::max(high, hit.rowid);
    }
    auto q = s.statement(
        "SELECT rowid, snippet(documents_fts, -1, char(2), char(3), '…', 32) FROM documents_fts "
        "WHERE documents_fts MATCH ? AND rowid >= ? AND rowid <= ? AND +rowid IN (" + placeholders(page.size()) + ")");
    q.bind(1, match);
    q.bind(2, low);
    q.bind(3, high);
    for (std::size_t i = 0; i < page.size(); ++i) q.bind(static_cast<int>(i + 4), static_cast<std::int64_t>(page[i].rowid));
    while (q.executeStep()) snippets[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
  }

  for (const auto& hit : page) {
    auto it = items.find(hit.rowid);
    if (it == items.end()) continue;
    Json item = std::move(it->second);
    if (auto tg = tags.find(item["id"].get<std::string>()); tg != tags.end()) item["tags"] = std::move(tg->second);
    if (full_text) {
      if (auto sn = snippets.find(hit.rowid); sn != snippets.end()) item["highlight"] = std::move(sn->second);
      item["relevance_score"] = -hit.rank;
    }
    results.push_back(std::move(item));
  }
  return results;
}

Json run_search(db::Session& s, const SearchParams& p, const std::string& match, bool full_text) {
  const bool by_rank = full_text && p.sort_by == "relevance";
  Pass pass = collect(s, p, match, full_text, by_rank);
  const auto total = static_cast<std::int64_t>(pass.hits.size());
  const auto page = page_of(pass, p, by_rank);

  Json response = Json::object();
  response["results"] = result_items(s, page, match, full_text);
  response["total"] = total;
  response["page"] = p.page;
  response["page_size"] = p.page_size;
  response["facets"] = facets_of(s, pass);
  return_hit_buffer(std::move(pass.hits));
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
  // From the narrow meta rows and their indexes, read in order until enough are found; a tag name once,
  // when a live document carries it.
  static const char* const sources[] = {
      "SELECT DISTINCT issuer FROM documents_meta WHERE status != 'DELETED' AND issuer LIKE ? ESCAPE '\\' "
      "ORDER BY issuer LIMIT ?",
      "SELECT t.name FROM tags t WHERE t.name LIKE ? ESCAPE '\\' AND EXISTS (SELECT 1 FROM document_tags dt "
      "JOIN documents_meta d ON d.doc_id = dt.document_id WHERE dt.tag_id = t.id AND d.status != 'DELETED') "
      "ORDER BY t.name LIMIT ?",
      "SELECT DISTINCT title FROM documents_meta WHERE status != 'DELETED' AND title LIKE ? ESCAPE '\\' "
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
