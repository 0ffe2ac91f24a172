// The search, the document list, the dashboard counters and the suggestions on a generated archive,
// compared with plain reference queries straight on `documents` (and a plain MATCH joined by doc_id)
// after writes through every path that changes documents, tags or the index: filing, edits, scope
// changes, tags, deletes, review answers, re-analysis applies, scope deletion, split undo (restore),
// rows removed outright, the full rebuild and compaction; and on databases whose index predates
// documents_meta or whose triggers were lost with a rebuilt documents table.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "admin/system_health.hpp"
#include "analysis/result.hpp"
#include "archive/filing.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "documents/documents.hpp"
#include "reanalysis/proposal_store.hpp"
#include "search/document_filters.hpp"
#include "search/fts_index.hpp"
#include "search/search_service.hpp"
#include "startup/application.hpp"
#include "support/app/test_server.hpp"
#include "support/recording_vectors.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::search {
namespace {

namespace fs = std::filesystem;

// ---- the generated archive ----

const char* const kWords[] = {"rechnung", "strom", "gas", "wasser", "miete", "vertrag", "kunde", "betrag",
                              "müller", "köln", "stadtwerke", "versicherung", "auto", "steuer", "arzt",
                              "zahlung", "konto", "garantie", "lieferung", "mahnung"};
// These names are also among the search words, so a term such as strom can hit through the text or
// through a tag.
const char* const kTags[] = {"strom", "gas", "wasser", "versicherung", "steuer"};

// Gives "<null>" both for a missing row and for SQL NULL. Callers that turn the result into a
// number therefore pass a count, which yields a row even on an empty table.
std::string scalar(db::Session& s, const std::string& sql) {
  auto q = s.statement(sql);
  if (!q.executeStep() || q.getColumn(0).isNull()) return "<null>";
  return q.getColumn(0).getString();
}

// Scopes "Arbeit" and "Haus" beside the default scope; documents with gaps and ties in every sort
// column, all statuses, both stored forms of created_at, tags, tax fields.
void generate(db::Database& database, int count, unsigned seed) {
  // A fixed seed repeats the same number sequence on each run. An added or removed pick call
  // shifts the values of all rows after it.
  std::mt19937 rng(seed);
  // Yields 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The smaller of two draws from 0 to 19 is 0 with a chance of about 39 in 400 and 19 with about
  // 1 in 400, so rechnung is far more frequent than mahnung.
  auto words = [&](int n) {
    std::string t;
    // Skewed towards the first words, so that some terms match most documents.
    for (int i = 0; i < n; ++i) t += (i ? " " : "") + std::string(kWords[std::min(pick(20), pick(20))]);
    return t;
  };
  database.run([&](db::Session& s) {
    // Fixed ids let the search and list cases name scope-arbeit directly, while the id of the
    // default scope has to be looked up by its slug.
    s.exec("INSERT OR IGNORE INTO filing_scopes (id, name, slug) VALUES ('scope-arbeit', 'Arbeit', 'arbeit'), "
           "('scope-haus', 'Haus', 'haus')");
    const std::string privat = scalar(s, "SELECT id FROM filing_scopes WHERE slug = 'privat'");
    const std::vector<std::string> scopes = {privat, "scope-arbeit", "scope-haus"};
    const char* types[] = {"RECHNUNG", "QUITTUNG", "KONTOAUSZUG", "VERTRAG", "SONSTIGES", ""};
    // The percent sign is a LIKE wildcard and has to be matched literally in the issuer filter and
    // the suggestions. The empty name stands beside the NULL issuers produced below.
    const char* issuers[] = {"Stadtwerke Köln", "Müller GmbH", "50% Rabatt AG", "Allianz", "Telekom", ""};
    // Listing ACTIVE three times makes about three fifths of the documents active and one fifth
    // each archived and deleted.
    const char* statuses[] = {"ACTIVE", "ACTIVE", "ACTIVE", "ARCHIVED", "DELETED"};
    const char* categories[] = {"Werbungskosten", "Sonderausgaben"};
    for (int i = 0; i < count; ++i) {
      char id[48];
      // The random first part makes the id order differ from the insertion order; the counter at
      // the end keeps ids unique even if the random part repeats.
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(rng()), static_cast<unsigned>(i));
      // A parameter that is not bound stays NULL in SQLite. The conditional binds below rely on
      // this to leave out dates, amounts, issuers, summaries, tax fields and scopes.
      auto q = s.statement(
          "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
          "file_hash, document_type, title, document_date, amount, issuer, ocr_text, summary, tax_relevant, tax_year, "
          "tax_category, filing_scope_id, status, review_status, ai_confidence, created_at) "
          "VALUES (?, 'a.pdf', 'a.pdf', '/nowhere/a.pdf', 'pdf', 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      q.bind(1, id);
      q.bind(2, std::string("hash-") + id);
      q.bind(3, types[pick(6)]);
      // Titles repeat (ties) and a few are empty.
      q.bind(4, pick(12) == 0 ? std::string() : words(1 + pick(2)));
      if (pick(6) != 0) {
        char date[16];
        // Days stop at 28, so each month gives a valid date.
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2019 + pick(6), 1 + pick(12), 1 + pick(28));
        q.bind(5, std::string(date));
      }
      // Amounts repeat (ties); some are missing.
      if (pick(5) != 0) q.bind(6, static_cast<double>(pick(40) * 250 + 99) / 100.0);
      if (pick(7) != 0) q.bind(7, issuers[pick(6)]);
      q.bind(8, words(6 + pick(30)));
      if (pick(3) != 0) q.bind(9, words(5));
      // About a third of the documents are tax relevant. These get a year, and about half of them
      // a category too, so the tax filters meet partly filled rows.
      const bool tax = pick(3) == 0;
      q.bind(10, tax ? 1 : 0);
      if (tax) q.bind(11, 2020 + pick(4));
      if (tax && pick(2) == 0) q.bind(12, categories[pick(2)]);
      if (pick(5) != 0) q.bind(13, scopes[static_cast<std::size_t>(pick(3))]);
      q.bind(14, statuses[pick(5)]);
      q.bind(15, pick(6) == 0 ? "NEEDS_REVIEW" : "OK");
      q.bind(16, static_cast<double>(pick(100)) / 100.0);
      char created[40];
      const int day = 1 + pick(28), hour = pick(24), minute = pick(60);
      const int month = 4 + pick(3);  // April to June 2026
      if (pick(3) == 0) {
        std::snprintf(created, sizeof created, "2026-%02d-%02d %02d:%02d:00", month, day, hour, minute);
      } else {
        // Padding to six digits keeps text order equal to time order: 42 microseconds become
        // .000042 and sort before .000100.
        std::snprintf(created, sizeof created, "2026-%02d-%02d %02d:%02d:00.%06d", month, day, hour, minute, pick(999999));
      }
      q.bind(17, std::string(created));
      q.exec();
      for (int t = 0; t < 5; ++t) {
        if (pick(4) != 0) continue;
        // Inserts nothing when the tag name is unknown, so create_tags has to run before generate.
        auto link = s.statement("INSERT INTO document_tags (document_id, tag_id) SELECT ?, id FROM tags WHERE name = ?");
        link.bind(1, id);
        link.bind(2, kTags[t]);
        link.exec();
      }
      // Comes after the tag links because the index row contains the tag names. It also runs for
      // DELETED documents, for which expect_index_content wants no row.
      reindex_document_fts(s, id);
    }
    s.commit();
  });
}

// Names that already exist are kept as they are, so a tag created elsewhere does not make this
// fail.
void create_tags(db::Database& database) {
  database.run([](db::Session& s) {
    for (const char* t : kTags) {
      auto q = s.statement("INSERT OR IGNORE INTO tags (name) VALUES (?)");
      q.bind(1, t);
      q.exec();
    }
    s.commit();
  });
}

// ---- reference queries ----

// A sort key or rank as comparable text ("<null>", "n:<number>", "t:<text>").
std::string key_text(const SQLite::Column& c) {
  if (c.isNull()) return "<null>";
  // Integers and floats take the same path, so an amount stored as 5 equals one stored as 5.0.
  if (c.isInteger() || c.isFloat()) {
    char number[40];
    // Seventeen significant digits are enough to tell any two doubles apart, so different ranks
    // cannot become equal as text.
    std::snprintf(number, sizeof number, "n:%.17g", c.getDouble());
    return number;
  }
  return "t:" + c.getString();
}

// Holds the end of a statement and its parameters. The text already contains WHERE, so a caller
// can append further AND conditions; the values stand in the order of their question marks.
struct Base {
  std::string from;  // "FROM documents d ... WHERE ..."
  std::vector<SqlValue> values;
};

// The base selection on documents, optionally without the type or the scope condition.
Base base(const SearchParams& p, const std::string& match, bool with_type, bool with_scope) {
  Base b;
  // Works on a copy, so dropping a condition here leaves the caller's parameters complete for the
  // next query.
  DocumentFilters f = p;
  if (!with_type) f.document_types.clear();
  if (!with_scope) f.filing_scope_id.reset();
  if (match.empty()) {
    // The constant condition lets document_conditions append its parts with AND even when there is
    // no query.
    b.from = " FROM documents d WHERE 1";
  } else {
    b.from = " FROM documents d JOIN documents_fts f ON f.doc_id = d.id WHERE documents_fts MATCH ?";
    // Has to be added before the filter values because its question mark comes first in the text.
    b.values.emplace_back(match);
  }
  b.from += document_conditions(f, b.values);
  return b;
}

// Expects the name in the first column and the count in the second. The queries group by name, so
// no entry overwrites another.
Json reference_counts(db::Session& s, const std::string& sql, const std::vector<SqlValue>& values) {
  Json out = Json::object();
  auto q = s.statement(sql);
  bind_values(q, values);
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  return out;
}

Json reference_facets(db::Session& s, const SearchParams& p, const std::string& match) {
  Json f = Json::object();
  // A facet leaves out its own filter: with the type VERTRAG selected, the counts of the other
  // types still have to appear. The scopes below work the same way, while years and issuers apply
  // all filters.
  auto no_type = base(p, match, false, true);
  f["document_types"] = reference_counts(
      s, "SELECT d.document_type, count(*) AS c" + no_type.from +
             " AND d.document_type IS NOT NULL AND d.document_type != '' GROUP BY d.document_type ORDER BY c DESC, "
             "d.document_type",
      no_type.values);
  auto all = base(p, match, true, true);
  // The first four characters of a date such as 2021-03-04 are the year; missing and empty dates
  // are left out.
  f["years"] = reference_counts(s, "SELECT substr(d.document_date, 1, 4) AS y, count(*)" + all.from +
                                       " AND d.document_date IS NOT NULL AND substr(d.document_date, 1, 4) != '' GROUP BY y ORDER BY y DESC",
                                all.values);
  // The name as second sort key settles which of several equally frequent issuers still fits into
  // the ten.
  f["top_issuers"] = reference_counts(s, "SELECT d.issuer, count(*) AS c" + all.from +
                                             " AND d.issuer IS NOT NULL AND d.issuer != '' GROUP BY d.issuer "
                                             "ORDER BY c DESC, d.issuer LIMIT 10",
                                      all.values);
  auto no_scope = base(p, match, true, false);
  Json scopes = Json::array();
  // A JOIN must stand before WHERE, so the text is cut at the first WHERE and the join is put in
  // between. It has no parameter of its own, which keeps the bound values in order. As an inner
  // join it drops documents without a scope.
  auto q = s.statement("SELECT fs.id, fs.name, count(*) AS c" + no_scope.from.substr(0, no_scope.from.find(" WHERE")) +
                       " JOIN filing_scopes fs ON fs.id = d.filing_scope_id" +
                       no_scope.from.substr(no_scope.from.find(" WHERE")) + " GROUP BY fs.id, fs.name ORDER BY c DESC, fs.name");
  bind_values(q, no_scope.values);
  while (q.executeStep()) {
    scopes.push_back(Json{{"id", q.getColumn(0).getString()}, {"name", q.getColumn(1).getString()},
                          {"count", q.getColumn(2).getInt64()}});
  }
  f["filing_scopes"] = std::move(scopes);
  return f;
}

// The key is the sort column in the form of key_text; the rank is the raw FTS5 value, or 0 without
// a query.
struct ReferenceHit {
  std::string key;
  double rank = 0;
};

struct ReferenceSearch {
  std::vector<std::pair<std::string, ReferenceHit>> ordered;  // in the required order (ties in any order)
  Json facets;
};

ReferenceSearch reference_search(db::Session& s, const SearchParams& p) {
  // Empty both without a query and for text that holds no usable term, such as "!!!". Both cases
  // then read documents alone.
  const std::string match = p.q ? build_fts_query(*p.q) : std::string();
  ReferenceSearch out;
  out.facets = reference_facets(s, p, match);
  // Relevance needs a match. Without one this sort falls through to created_at, the initial key
  // below.
  const bool by_rank = !match.empty() && p.sort_by == "relevance";
  std::string key = "d.created_at";
  if (p.sort_by == "date") key = "d.document_date";
  if (p.sort_by == "amount") key = "d.amount";
  if (p.sort_by == "title") key = "d.title";
  if (by_rank) key = "f.rank";
  auto b = base(p, match, true, true);
  // FTS5 ranks are lower for better matches, so relevance uses plain ascending order and ignores
  // sort_order. No second key is given because the comparison accepts ties in any order.
  auto q = s.statement("SELECT d.id, " + key + ", " + (match.empty() ? "0.0" : "f.rank") + b.from + " ORDER BY " + key +
                       (by_rank ? "" : (p.sort_order == "asc" ? " ASC" : " DESC")));
  bind_values(q, b.values);
  while (q.executeStep()) {
    out.ordered.emplace_back(q.getColumn(0).getString(), ReferenceHit{key_text(q.getColumn(1)), q.getColumn(2).getDouble()});
  }
  return out;
}

// Sorted by name, since the tags of a search item are compared as a list.
std::vector<std::string> tag_names(db::Session& s, const std::string& id) {
  std::vector<std::string> out;
  auto q = s.statement("SELECT t.name FROM document_tags dt JOIN tags t ON t.id = dt.tag_id WHERE dt.document_id = ? "
                       "ORDER BY t.name");
  q.bind(1, id);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Every page of the search (small pages, so that page borders fall inside runs of equal keys) against
// the reference: total, facets, each document once, keys in order, and the item fields.
void expect_search_matches(db::Database& database, SearchParams p) {
  // Added to each failure below, as many cases run through the same checks.
  SCOPED_TRACE("q=" + p.q.value_or("<none>") + " sort=" + p.sort_by + " " + p.sort_order);
  // Computed once before paging starts; the database must not change until the last page is read.
  const auto ref = database.run([&](db::Session& s) { return reference_search(s, p); });
  const std::string match = p.q ? build_fts_query(*p.q) : std::string();
  p.page_size = 8;
  std::vector<Json> items;
  // Runs up to the first empty page, so total and facets are checked beyond the end as well, and
  // for a search without hits.
  for (p.page = 1;; ++p.page) {
    const Json r = search_documents(database, p);
    ASSERT_EQ(r["total"].get<std::int64_t>(), static_cast<std::int64_t>(ref.ordered.size()));
    ASSERT_EQ(r["facets"], ref.facets);
    if (r["results"].empty()) break;
    for (const auto& item : r["results"]) items.push_back(item);
    // Ends the loop if the search keeps returning results for page numbers past the end.
    ASSERT_LE(p.page, 1000);
  }
  ASSERT_EQ(items.size(), ref.ordered.size());
  std::map<std::string, ReferenceHit> by_id(ref.ordered.begin(), ref.ordered.end());
  // The map merges equal ids, so a smaller size reveals a document joined to two index rows.
  ASSERT_EQ(by_id.size(), ref.ordered.size()) << "a document matched twice in the reference";
  std::set<std::string> seen;
  database.run([&](db::Session& s) {
    std::map<std::string, std::string> snippets;
    if (!match.empty()) {
      // Column -1 lets FTS5 choose the column for the excerpt. The markers, the ellipsis and the
      // 32 tokens have to agree with those of the search, because the highlight is compared
      // character by character.
      auto sn = s.statement("SELECT doc_id, snippet(documents_fts, -1, char(2), char(3), '…', 32) FROM documents_fts "
                            "WHERE documents_fts MATCH ?");
      sn.bind(1, match);
      while (sn.executeStep()) snippets[sn.getColumn(0).getString()] = sn.getColumn(1).getString();
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json& item = items[i];
      const std::string id = item["id"].get<std::string>();
      // An assertion in this lambda leaves only the lambda, which is enough here as nothing
      // follows it.
      ASSERT_TRUE(seen.insert(id).second) << id << " on two pages";
      auto it = by_id.find(id);
      ASSERT_NE(it, by_id.end()) << id << " is no hit of the reference";
      // Compares the item's key with the key at this position, not the ids. Two documents with the
      // amount 3.49 may thus swap places, but a 5.99 between them would fail.
      EXPECT_EQ(it->second.key, ref.ordered[i].second.key) << "position " << i;

      auto q = s.statement("SELECT title, document_type, document_date, amount, issuer, tax_relevant FROM documents "
                           "WHERE id = ?");
      q.bind(1, id);
      ASSERT_TRUE(q.executeStep());
      // A missing title is reported as empty text, unlike date, amount and issuer below, which
      // become JSON null.
      EXPECT_EQ(item["title"], q.getColumn(0).isNull() ? "" : q.getColumn(0).getString());
      const std::string type = q.getColumn(1).getString();
      // An empty type is shown as SONSTIGES in the item, while the type facet leaves such
      // documents out.
      EXPECT_EQ(item["document_type"], type.empty() ? "SONSTIGES" : type);
      EXPECT_EQ(item["document_date"], q.getColumn(2).isNull() ? Json(nullptr) : Json(q.getColumn(2).getString()));
      EXPECT_EQ(item["amount"], q.getColumn(3).isNull() ? Json(nullptr) : Json(q.getColumn(3).getDouble()));
      EXPECT_EQ(item["issuer"], q.getColumn(4).isNull() ? Json(nullptr) : Json(q.getColumn(4).getString()));
      EXPECT_EQ(item["tax_relevant"], q.getColumn(5).getInt() != 0);
      EXPECT_EQ(item["tags"], Json(tag_names(s, id)));
      if (match.empty()) {
        EXPECT_EQ(item["relevance_score"], 0.0);
        EXPECT_EQ(item["highlight"], "");
      } else {
        // The sign is turned, so a rank of -2.5 becomes a score of 2.5 and higher means better.
        EXPECT_EQ(item["relevance_score"], -it->second.rank);
        EXPECT_EQ(item["highlight"], snippets[id]);
      }
    }
  });
}

// The list as a plain ORDER BY on documents: empty values last, then the id.
void expect_list_matches(db::Database& database, documents::ListParams p) {
  SCOPED_TRACE("list " + p.sort_by + " " + p.sort_order);
  // The list has its own parameter type; its filters are copied so that the reference can use
  // document_conditions too.
  DocumentFilters f;
  f.document_types = p.document_types;
  f.date_from = p.date_from;
  f.date_to = p.date_to;
  f.tax_relevant = p.tax_relevant;
  f.status = p.status;
  f.filing_scope_id = p.filing_scope_id;
  p.page_size = 9;
  std::vector<std::string> expected;
  database.run([&](db::Session& s) {
    std::vector<SqlValue> values;
    const std::string where = " WHERE 1" + document_conditions(f, values);
    const std::string col = "d." + p.sort_by;
    // The first sort key is 0 for filled and 1 for missing or empty values, which puts those last
    // in both directions. The id at the end makes the order complete, so pages can be compared id
    // by id, unlike in the search.
    auto q = s.statement("SELECT d.id FROM documents d" + where + " ORDER BY (" + col + " IS NULL OR " + col +
                         " = '') ASC, " + col + (p.sort_order == "asc" ? " ASC" : " DESC") + ", d.id ASC");
    bind_values(q, values);
    while (q.executeStep()) expected.push_back(q.getColumn(0).getString());
  });
  // Reaches at least one page past the end: 20 documents at 9 per page give 20 / 9 + 2 = 4 pages,
  // of which the third holds two and the fourth none.
  const int pages = static_cast<int>(expected.size()) / p.page_size + 2;
  for (p.page = 1; p.page <= pages; ++p.page) {
    const Json r = database.run([&](db::Session& s) { return documents::list_documents(s, p); });
    ASSERT_EQ(r["total"].get<std::size_t>(), expected.size());
    std::vector<std::string> got;
    for (const auto& item : r["items"]) got.push_back(item["id"].get<std::string>());
    // Limiting both ends to the size keeps the slice valid past the end: with 20 documents, page 4
    // would start at 27 but gets 20 to 20, an empty range.
    const auto first = std::min(expected.size(), static_cast<std::size_t>((p.page - 1) * p.page_size));
    const auto last = std::min(expected.size(), first + static_cast<std::size_t>(p.page_size));
    ASSERT_EQ(got, std::vector<std::string>(expected.begin() + static_cast<std::ptrdiff_t>(first),
                                            expected.begin() + static_cast<std::ptrdiff_t>(last)))
        << "page " << p.page;
  }
}

// The index holds exactly one row per live document, with its current texts and tags.
void expect_index_content(db::Database& database) {
  database.run([](db::Session& s) {
    // Turns each row into one string, so that a failed comparison prints readable rows. Both
    // statements must return exactly the six columns read here.
    auto rows = [&](const std::string& sql) {
      std::vector<std::string> out;
      auto q = s.statement(sql);
      while (q.executeStep()) {
        std::string row;
        for (int i = 0; i < 6; ++i) row += q.getColumn(i).getString() + "|";
        out.push_back(row);
      }
      return out;
    };
    // Ordering by rowid as well places a second row of the same document next to the first, and
    // the two lists then differ in length.
    EXPECT_EQ(rows("SELECT doc_id, title, ocr_text, issuer, summary, tags FROM documents_fts ORDER BY doc_id, rowid"),
              rows("SELECT d.id, COALESCE(d.title, ''), COALESCE(d.ocr_text, ''), COALESCE(d.issuer, ''), "
                   "COALESCE(d.summary, ''), COALESCE((SELECT group_concat(name, ' ') FROM (SELECT t.name AS name "
                   "FROM document_tags dt JOIN tags t ON t.id = dt.tag_id WHERE dt.document_id = d.id ORDER BY t.name)), '') "
                   "FROM documents d WHERE d.status != 'DELETED' ORDER BY d.id"));
  });
}

std::vector<SearchParams> search_cases(const std::string& scope) {
  std::vector<SearchParams> out;
  // Starts from default parameters and lets the given function change what matters for the case.
  // The function runs at once, so it may capture loop variables by reference.
  auto add = [&](auto set) {
    SearchParams p;
    set(p);
    out.push_back(p);
  };
  add([](SearchParams& p) { p.q = "rechnung"; });
  add([](SearchParams& p) { p.q = "strom gas"; });
  add([](SearchParams& p) { p.q = "miete OR wasser"; });
  add([](SearchParams& p) { p.q = "\"stadtwerke köln\""; });
  // Finds müller only if case and umlaut are both folded by the index.
  add([](SearchParams& p) { p.q = "MULLER"; });
  // Not among the generated words, so totals, facets and paging are checked for an empty result.
  add([](SearchParams& p) { p.q = "zzzz"; });
  add([](SearchParams&) {});
  // With a type filter active, the type facet has to count more documents than the result shows if
  // other types match too.
  add([](SearchParams& p) {
    p.q = "rechnung";
    p.document_types = {"RECHNUNG", "QUITTUNG"};
  });
  add([&](SearchParams& p) {
    p.q = "vertrag";
    p.filing_scope_id = scope;
  });
  add([&](SearchParams& p) {
    p.document_types = {"VERTRAG"};
    p.filing_scope_id = scope;
  });
  add([](SearchParams& p) {
    p.q = "strom";
    p.tags = {"strom", "gas"};
  });
  add([](SearchParams& p) {
    p.date_from = "2021-01-01";
    p.date_to = "2022-06-30";
    p.sort_by = "date";
    p.sort_order = "asc";
  });
  add([](SearchParams& p) {
    p.q = "rechnung";
    // Generated amounts run from 0.99 in steps of 2.50, so this range takes in 10.99 to 58.49, 20
    // of the 40 possible values, and leaves out documents without an amount.
    p.amount_min = 10.0;
    p.amount_max = 60.0;
    p.sort_by = "amount";
    p.sort_order = "asc";
  });
  add([](SearchParams& p) {
    p.q = "kunde";
    p.issuer = "50%";
  });
  add([](SearchParams& p) {
    p.tax_relevant = true;
    p.tax_year = 2021;
    p.tax_category = "Werbungskosten";
  });
  add([](SearchParams& p) {
    p.q = "konto";
    p.status = "ARCHIVED";
  });
  // Has no query on purpose: deleted documents have no full-text row, so a match would find none
  // of them.
  add([](SearchParams& p) {
    p.status = "DELETED";
  });
  // Each sort column in both directions with a frequent word, giving long runs of equal keys
  // across page borders.
  for (const std::string sort : {"date", "amount", "title", "created_at"}) {
    for (const std::string order : {"asc", "desc"}) {
      add([&](SearchParams& p) {
        p.q = "betrag";
        p.sort_by = sort;
        p.sort_order = order;
      });
    }
  }
  // SQLite treats NULL as smaller than any number, so in this descending search the missing
  // amounts come last, and an ascending one would begin with them.
  add([](SearchParams& p) {
    p.sort_by = "amount";
    p.sort_order = "desc";
  });
  return out;
}

// Five sort columns in two directions, followed by two filtered lists. The scope passed in has to
// exist as long as the checks run.
std::vector<documents::ListParams> list_cases(const std::string& scope) {
  std::vector<documents::ListParams> out;
  for (const std::string sort : {"created_at", "document_date", "title", "amount", "document_type"}) {
    for (const std::string order : {"asc", "desc"}) {
      documents::ListParams p;
      p.sort_by = sort;
      p.sort_order = order;
      out.push_back(p);
    }
  }
  documents::ListParams filtered;
  filtered.document_types = {"RECHNUNG", "KONTOAUSZUG"};
  filtered.date_from = "2020-01-01";
  filtered.date_to = "2023-12-31";
  filtered.sort_by = "amount";
  out.push_back(filtered);
  documents::ListParams scoped;
  scoped.filing_scope_id = scope;
  scoped.tax_relevant = false;
  scoped.status = "ARCHIVED";
  scoped.sort_by = "title";
  scoped.sort_order = "asc";
  out.push_back(scoped);
  return out;
}

// Everything that reads the index or documents_meta, against the reference.
void expect_consistent(db::Database& database, const config::Settings& settings) {
  // Comes first because wrong index rows explain many of the differences the searches would report
  // afterwards.
  expect_index_content(database);
  // The scope scope-arbeit is used since the tests delete scope-haus but leave this one in place.
  for (const auto& p : search_cases("scope-arbeit")) expect_search_matches(database, p);
  for (const auto& p : list_cases("scope-arbeit")) expect_list_matches(database, p);

  // 2026-06-15 in Berlin: this month began 2026-05-31 22:00 UTC.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + std::chrono::hours{12};
  database.run([&](db::Session& s) {
    const Json stats = documents::dashboard_stats(s, settings, now);
    EXPECT_EQ(stats["total_documents"].get<std::int64_t>(),
              std::stoll(scalar(s, "SELECT count(*) FROM documents WHERE status != 'DELETED'")));
    // julianday reads the stored times with and without a fraction, so the limit is compared as a
    // time and not as text.
    EXPECT_EQ(stats["documents_this_month"].get<std::int64_t>(),
              std::stoll(scalar(s, "SELECT count(*) FROM documents WHERE status != 'DELETED' AND "
                                   "julianday(created_at) >= julianday('2026-05-31 22:00:00.000000')")));
    EXPECT_EQ(stats["pending_reviews"].get<std::int64_t>(),
              std::stoll(scalar(s, "SELECT count(*) FROM documents WHERE status != 'DELETED' AND "
                                   "review_status = 'NEEDS_REVIEW'")));
    // Issuers, then tag names, then titles, each alphabetically and limited to the number still
    // missing; empty and repeated values are skipped.
    for (const std::string text : {"st", "50%", "Köln", "vert", "ga"}) {
      std::vector<std::string> expected;
      for (const std::string sql :
           {"SELECT DISTINCT issuer FROM documents WHERE status != 'DELETED' AND issuer LIKE ? ESCAPE '\\' ORDER BY issuer",
            "SELECT DISTINCT t.name FROM tags t JOIN document_tags dt ON dt.tag_id = t.id JOIN documents d ON "
            "d.id = dt.document_id WHERE d.status != 'DELETED' AND t.name LIKE ? ESCAPE '\\' ORDER BY t.name",
            "SELECT DISTINCT title FROM documents WHERE status != 'DELETED' AND title LIKE ? ESCAPE '\\' ORDER BY title"}) {
        // Each query may add at most the number still missing, so the list cannot grow beyond
        // SUGGEST_LIMIT and the loop stops once it is full.
        const auto missing = static_cast<int>(SUGGEST_LIMIT - expected.size());
        if (missing <= 0) break;
        auto q = s.statement(sql + " LIMIT ?");
        // The statements declare a backslash as escape character, which allows a typed percent
        // sign, as in 50%, to be taken literally.
        q.bind(1, like_contains_pattern(text));
        q.bind(2, missing);
        while (q.executeStep()) {
          const std::string v = q.getColumn(0).getString();
          // A repeated value keeps its first place: strom found as a tag is not listed again as a
          // title. It has still used up a row of the LIMIT, so the list may end shorter than the
          // maximum.
          if (!v.empty() && std::find(expected.begin(), expected.end(), v) == expected.end()) expected.push_back(v);
        }
      }
      EXPECT_EQ(suggest(s, text), expected) << text;
    }
  });
}

// ---- through the application ----

class IndexConsistency : public ::testing::Test {
protected:
  IndexConsistency()
      : server({}, std::make_shared<SystemClock>(), test::Queue::Paused,
               [this](startup::Application& app) { app.use_document_vectors(vectors); }) {
    // Has to run before generate, which links only tags that already exist.
    create_tags(db());
    generate(db(), 160, 11);
  }

  db::Database& db() { return server.app().db(); }
  // Names the preceding step in each failure, since the same checks run after all of them.
  void check(const std::string& step) {
    SCOPED_TRACE("after " + step);
    config::Settings settings = server.settings();
    // Set on a copy to agree with the month border that expect_consistent computes for Berlin; the
    // server keeps its own settings.
    settings.TIMEZONE = "Europe/Berlin";
    expect_consistent(db(), settings);
  }
  std::string text(const std::string& sql) {
    return db().run([&](db::Session& s) { return scalar(s, sql); });
  }
  // Commits at once, so that the next request to the server finds the rows.
  void exec(const std::string& sql) {
    db().run([&](db::Session& s) {
      s.exec(sql);
      s.commit();
    });
  }
  // The id of the n-th document (in id order) of a status.
  std::string nth(const std::string& status, int n) {
    // Evaluated against the current state: after a delete or a status change the same n can name
    // another document. With too few documents the result is "<null>".
    return text("SELECT id FROM documents WHERE status = '" + status + "' ORDER BY id LIMIT 1 OFFSET " +
                std::to_string(n));
  }
  // The n-th active document (in id order) that no write of this test has touched yet.
  std::string untouched(int n) {
    // The audit log may hold rows without a document. They have to be filtered out, because NOT IN
    // over a list with NULL is never true and the query would find nothing.
    return text("SELECT id FROM documents WHERE status = 'ACTIVE' AND id NOT IN (SELECT document_id FROM audit_log "
                "WHERE document_id IS NOT NULL) AND id NOT IN (SELECT document_id FROM review_questions) "
                "AND id NOT IN (SELECT document_id FROM reanalysis_proposals) ORDER BY id LIMIT 1 OFFSET " +
                std::to_string(n));
  }
  test::TestResponse patch(const std::string& id, const Json& body) {
    return server.request("PATCH", "/api/documents/" + id, body.dump(), {{"content-type", "application/json"}});
  }

  // Declared before the server because members are initialised in this order and the server's
  // setup function already uses the vectors.
  std::shared_ptr<test::RecordingVectors> vectors = std::make_shared<test::RecordingVectors>();
  test::TestServer server;
};

TEST_F(IndexConsistency, EveryWritePathKeepsSearchListAndCountersEqualToTheDocuments) {
  // A check before the first write shows that the generated state itself agrees with the
  // reference, so a later failure belongs to its step.
  check("generating");

  // Filing: two documents through the archive, each with tags and a scope of its own.
  std::vector<std::string> filed;
  for (int i = 0; i < 2; ++i) {
    const fs::path file = server.dir() / ("upload" + std::to_string(i) + ".pdf");
    // The temporary stream is closed at the end of this statement, so the size read below is the
    // full one. The number makes the two files differ.
    std::ofstream(file) << "%PDF-1.4 Beleg " << i;
    archive::ArchiveRequest r;
    r.file_path = file;
    r.original_filename = "beleg.pdf";
    r.stored_filename = "beleg" + std::to_string(i) + ".pdf";
    r.file_type = "pdf";
    r.file_size_bytes = static_cast<std::int64_t>(fs::file_size(file));
    r.ocr_result = analysis::DocumentText{"Rechnung Strom Stadtwerke Köln Betrag Kunde " + std::to_string(i), 0.9, 1};
    analysis::AnalysisResult a;
    a.document_type = "RECHNUNG";
    a.title = "Stromrechnung " + std::to_string(i);
    a.sender = "Stadtwerke Köln";
    // Gives 2024-03-10 and 2024-03-11, with amounts of 42.50 and 43.50.
    a.document_date = "2024-03-1" + std::to_string(i);
    a.amount = Money::from_cents(4250 + 100 * i);
    // The tag strom exists already, whereas neu is not created by create_tags, so filing meets
    // both a known and a new name.
    a.tags = {"strom", "neu"};
    r.analysis_result = a;
    r.forced_scope_id = "scope-arbeit";
    r.now = std::chrono::system_clock::now();
    // Filing and commit share a session. The returned id is kept because the scope change below
    // needs a document that has a real file.
    filed.push_back(db().run([&](db::Session& s) {
      std::vector<std::string> created;
      auto d = archive::archive_document(r, server.settings(), s, created, nullptr);
      s.commit();
      return d.id;
    }));
  }
  check("filing");

  // Edits: a full-text field, fields outside the index, the type, a cleared date.
  const std::string a = nth("ACTIVE", 3), b = nth("ACTIVE", 7), c = nth("ARCHIVED", 2);
  ASSERT_EQ(patch(a, Json{{"title", "Mahnung Versicherung"}, {"issuer", "Müller GmbH"}}).status, 200);
  // None of these values is part of the full-text row, so the sorts, filters and facets are what
  // would reveal an outdated copy.
  ASSERT_EQ(patch(b, Json{{"amount", "7.49"}, {"document_date", ""}, {"document_type", "QUITTUNG"}}).status, 200);
  // An archived document is still in the index, so its new summary has to become searchable as
  // well.
  ASSERT_EQ(patch(c, Json{{"summary", "Garantie Lieferung"}, {"tax_relevant", true}, {"tax_category", "Werbungskosten"}})
                .status,
            200);
  check("edits");

  // Scope changes: a filed document moves to another scope (its file with it), another loses its scope.
  ASSERT_EQ(patch(filed[0], Json{{"filing_scope_id", "scope-haus"}}).status, 200);
  // Without a scope the document has to vanish from the scope facet but remain in the total.
  ASSERT_EQ(patch(nth("ACTIVE", 11), Json{{"filing_scope_id", nullptr}}).status, 200);
  check("scope changes");

  // Tags added and removed.
  ASSERT_EQ(server.post_json("/api/documents/" + b + "/tags", Json{{"name", "Gas"}}).status, 200);
  // Looks for an active document that carries the tag at this moment, as earlier steps have
  // changed tags and statuses.
  const std::string tagged = text("SELECT document_id FROM document_tags dt JOIN tags t ON t.id = dt.tag_id "
                                  "JOIN documents d ON d.id = dt.document_id WHERE t.name = 'strom' AND d.status = 'ACTIVE' "
                                  "ORDER BY document_id LIMIT 1");
  // The route expects the id of the tag, not its name.
  const std::string strom = text("SELECT id FROM tags WHERE name = 'strom'");
  ASSERT_EQ(server.request("DELETE", "/api/documents/" + tagged + "/tags/" + strom).status, 200);
  check("tags");

  // Deletes.
  ASSERT_EQ(server.request("DELETE", "/api/documents/" + nth("ACTIVE", 0)).status, 204);
  // Archived documents have index rows too, so deleting one has to remove its row just as for an
  // active one.
  ASSERT_EQ(server.request("DELETE", "/api/documents/" + nth("ARCHIVED", 0)).status, 204);
  check("deletes");

  // A review answer that sets the issuer (a full-text field).
  const std::string reviewed = nth("ACTIVE", 5);
  // The question is inserted directly and tied to the issuer through field_affected, so the answer
  // below changes that column.
  exec("INSERT INTO review_questions (id, document_id, question, question_type, field_affected, priority, is_answered) "
       "VALUES ('q1', '" + reviewed + "', 'Wer?', 'text', 'issuer', 1, 0)");
  // Zahnarzt and Weiß occur nowhere in the generated texts; if the answer changed documents alone,
  // the index row would lack them.
  ASSERT_EQ(server.post_json("/api/review/questions/q1/answer", Json{{"answer", "Vertrag Zahnarzt Weiß"}}).status, 200);
  check("review answer");

  // A re-analysis proposal applied: title, type, amount and tags.
  const std::string reanalysed = untouched(0);
  {
    // A complete analysis in dictionary form, with null for values the proposal leaves open.
    Json dict = Json::object();
    dict["document_type"] = "KONTOAUSZUG";
    dict["confidence"] = 0.9;
    dict["title"] = "Kontoauszug Garantie";
    dict["sender"] = nullptr;
    dict["recipient"] = nullptr;
    dict["document_date"] = "2023-02-01";
    dict["amount"] = 1234.5;
    dict["currency"] = "EUR";
    dict["reference_number"] = nullptr;
    dict["tags"] = Json::array({"wasser"});
    dict["summary"] = nullptr;
    dict["tax_relevant"] = false;
    dict["tax_category"] = nullptr;
    dict["tax_year"] = nullptr;
    dict["warranty_info"] = nullptr;
    dict["needs_review"] = false;
    dict["review_questions"] = Json::array();
    dict["filing_scope"] = nullptr;
    dict["filing_scope_confidence"] = 0.0;
    reanalysis::Proposal p;
    p.id = "proposal-1";
    p.document_id = reanalysed;
    p.model = "test:1b";
    // Going through AnalysisResult stores the analysis in the form that to_dict produces, not in
    // the hand-written one.
    p.analysis = analysis::AnalysisResult::from_dict(dict).to_dict();
    p.created_at = UtcTime::from(std::chrono::system_clock::now());
    db().run([&](db::Session& s) {
      reanalysis::insert_proposal(s, p);
      s.commit();
    });
  }
  // The path takes the id of the document, not that of the proposal. The field list limits what is
  // taken over, so values such as the empty summary are not requested.
  auto applied = server.post_json("/api/reanalysis/proposals/" + reanalysed + "/apply",
                                  Json{{"fields", {"title", "document_type", "amount", "tags", "document_date"}}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  check("re-analysis apply");

  // Scope deletion: its documents fall back to the default scope.
  ASSERT_EQ(server.request("DELETE", "/api/filing-scopes/scope-haus").status, 204);
  // The first filed document was moved to this scope above, so a document with a file is among
  // those that fall back. Its scope has to change wherever filters and facets read it.
  check("scope deletion");

  // Split undo: the original, retired by a manual split, comes back; the parts go.
  const std::string original = untouched(0), part1 = untouched(1), part2 = untouched(2);
  // The ids were read together before any write of this step, so the offsets 0, 1 and 2 name three
  // different documents. The batch is entered as already finished.
  exec("INSERT INTO split_batches (id, origin, status, version, source_document_id, job_source, original_filename, "
       "file_path, file_hash) VALUES ('batch-1', 'MANUAL', 'DONE', 4, '" + original + "', 'SPLIT_REQUEST', 'a.pdf', "
       "'/nowhere/batch.pdf', 'batch-hash')");
  exec("UPDATE documents SET split_batch_id = 'batch-1', split_part_index = 0 WHERE id = '" + part1 + "'");
  exec("UPDATE documents SET split_batch_id = 'batch-1', split_part_index = 1 WHERE id = '" + part2 + "'");
  // Recreates the state after a split in one transaction: the original is marked deleted, its
  // index row is removed, and the audit entry records the status it had before.
  db().run([&](db::Session& s) {
    s.exec("UPDATE documents SET status = 'DELETED' WHERE id = '" + original + "'");
    remove_document_from_index(s, original);
    s.exec("INSERT INTO audit_log (document_id, action, details) VALUES ('" + original +
           "', 'SPLIT', '{\"split_batch_id\": \"batch-1\", \"previous_status\": \"ARCHIVED\"}')");
    s.commit();
  });
  check("split");
  // Carries the version 4 that the batch row was given above.
  auto undone = server.post_json("/api/split/batch-1/undo", Json{{"version", 4}});
  ASSERT_EQ(undone.status, 200) << undone.body;
  // The original was ACTIVE when it was picked, but the audit entry says ARCHIVED. Getting
  // ARCHIVED back shows that the undo reads the recorded status and does not simply activate the
  // document.
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = '" + original + "'"), "ARCHIVED");
  check("split undo");

  // Rows removed outright (the gaps let a compaction renumber tables without an explicit key).
  for (int i = 0; i < 6; ++i) exec("DELETE FROM documents WHERE id = '" + untouched(3 * i) + "'");
  // The list of untouched documents is read anew after each delete and moves up by one, so the
  // offsets 0, 3, 6, 9, 12 and 15 hit the original positions 0, 4, 8, 12, 16 and 20. No request is
  // involved, so the index has to follow from the deletes themselves.
  check("rows removed outright");

  ASSERT_EQ(server.post_json("/api/system/maintenance/rebuild-index", Json::object()).status, 200);
  check("full rebuild");

  // Runs after the outright deletes on purpose: without gaps, renumbered rows would keep their
  // numbers and a lost pairing would go unnoticed.
  ASSERT_EQ(server.post_json("/api/system/maintenance/optimize-db", Json::object()).status, 200);
  check("compaction");
}

// ---- databases from before documents_meta, and lost triggers ----

class IndexUpgrade : public ::testing::Test {
protected:
  // The order matters: the tables come from the migrations, the index and its triggers from
  // ensure_fts_table, and the tags have to exist before generate links them.
  IndexUpgrade() {
    db::run_migrations(path);
    database = std::make_unique<db::Database>(path);
    database->run([](db::Session& s) { ensure_fts_table(s); });
    create_tags(*database);
    generate(*database, 150, 23);
  }
  void run(const std::string& sql) {
    database->run([&](db::Session& s) {
      s.exec(sql);
      s.commit();
    });
  }
  // The folder is declared before the path built from it and before the database. Destruction runs
  // in reverse, so the database is closed before the folder goes away.
  test::TempDir dir;
  const std::string path = (dir / "ordvena.db").string();
  std::unique_ptr<db::Database> database;
  config::Settings settings;
};

// An index as the earlier version left it, without documents_meta and its triggers: rowids of its own
// order, a second row for one document, a row of a document that no longer exists. Ensuring the tables
// at start pairs every row with its document and drops the rest, without re-indexing the texts.
TEST_F(IndexUpgrade, AnIndexBuiltBeforeTheMetaTableIsTakenOver) {
  // The triggers belong to documents and would outlive documents_meta; a later write to documents
  // would then refer to a missing table.
  for (const char* t : {"documents_meta_insert", "documents_meta_update", "documents_meta_delete"})
    run(std::string("DROP TRIGGER ") + t);
  run("DROP TABLE documents_meta");
  run("DELETE FROM documents_fts");
  // The highest document id gets rowid 5001, the next 5002 and so on. Rows thus run against the id
  // order, and a pairing by position instead of by doc_id would be noticed.
  run("INSERT INTO documents_fts (rowid, doc_id, title, ocr_text, issuer, summary, tags) SELECT 5000 + "
      "row_number() OVER (ORDER BY d.id DESC), d.id, COALESCE(d.title, ''), COALESCE(d.ocr_text, ''), "
      "COALESCE(d.issuer, ''), COALESCE(d.summary, ''), COALESCE((SELECT group_concat(name, ' ') FROM (SELECT "
      "t.name AS name FROM document_tags dt JOIN tags t ON t.id = dt.tag_id WHERE dt.document_id = d.id ORDER BY "
      "t.name)), '') FROM documents d WHERE d.status != 'DELETED'");
  // Gives the document at rowid 5003 a second row at 9000, of which one has to be dropped.
  run("INSERT INTO documents_fts (rowid, doc_id, title, ocr_text, issuer, summary, tags) SELECT 9000, doc_id, "
      "title, ocr_text, issuer, summary, tags FROM documents_fts WHERE rowid = 5003");
  run("INSERT INTO documents_fts (rowid, doc_id, title, ocr_text, issuer, summary, tags) VALUES "
      "(9001, 'gone', 'rechnung', 'rechnung strom', '', '', '')");
  // Written while no trigger watched.
  run("UPDATE documents SET amount = 3.49, document_type = 'VERTRAG' WHERE id IN (SELECT id FROM documents "
      "ORDER BY id LIMIT 10)");

  // Has to build documents_meta from the current documents, including the amounts and types
  // changed above without a trigger.
  database->run([](db::Session& s) { ensure_fts_table(s); });
  expect_consistent(*database, settings);
  // The rows kept their rowids: nothing was indexed again.
  EXPECT_EQ(database->run([](db::Session& s) { return scalar(s, "SELECT min(rowid) || '-' || max(rowid) FROM documents_fts"); }),
            "5001-" + database->run([](db::Session& s) {
              // With n live documents the remaining rows span 5001 to 5000 + n. A surviving row
              // 9000 or 9001 would raise the maximum, and indexing the texts again would give new
              // numbers.
              return std::to_string(5000 + std::stoi(scalar(s, "SELECT count(*) FROM documents WHERE status != 'DELETED'")));
            }));

  // Later writes go through the triggers.
  run("UPDATE documents SET amount = NULL, filing_scope_id = NULL, created_at = '2026-06-02 08:00:00' WHERE id IN "
      "(SELECT id FROM documents ORDER BY id DESC LIMIT 10)");
  // The tables are not ensured again before this check, so the triggers recreated above have to
  // carry the change. The new created_at also lies in the month the dashboard counts.
  expect_consistent(*database, settings);
}

// A migration that rebuilds the documents table (copy, drop, rename) drops the triggers with the old
// table; what is written before the next start is caught up when the tables are ensured.
TEST_F(IndexUpgrade, TriggersLostWithARebuiltDocumentsTableAreRestoredAndCaughtUp) {
  {
    // Uses a connection of its own, which closes at the end of the block, before the tables are
    // ensured.
    auto c = db::open_connection(path, false);
    c->exec("BEGIN");
    c->exec(db::create_table_sql(db::table_def("documents"), "documents_new"));
    // Copies by position, which requires both tables to have the same columns in the same order.
    c->exec("INSERT INTO documents_new SELECT * FROM documents");
    c->exec("DROP TABLE documents");
    c->exec("ALTER TABLE documents_new RENAME TO documents");
    // Dropping the old table removed its indexes along with the triggers. The indexes are created
    // again, the triggers are deliberately not.
    for (const auto& ix : db::indexes_of("documents")) c->exec(ix.sql);
    // Written before the next start, without triggers: values outside the texts, and a row removed.
    c->exec("UPDATE documents SET document_type = 'QUITTUNG', review_status = 'NEEDS_REVIEW' WHERE id IN (SELECT id "
            "FROM documents ORDER BY id LIMIT 12)");
    c->exec("DELETE FROM document_tags WHERE document_id = (SELECT id FROM documents WHERE status = 'DELETED' ORDER BY id LIMIT 1)");
    // An active document has an index row, which now belongs to nothing and has to be dropped when
    // the tables are ensured.
    c->exec("DELETE FROM documents WHERE id = (SELECT id FROM documents WHERE status = 'ACTIVE' ORDER BY id LIMIT 1)");
    c->exec("COMMIT");
  }
  // Restoring the triggers is not enough, as they act on later writes only; the twelve changed
  // rows and the removed one have to be caught up here.
  database->run([](db::Session& s) { ensure_fts_table(s); });
  EXPECT_EQ(database->run([](db::Session& s) {
              // Counts the triggers on documents: one each for insert, update and delete, the
              // three that the other test drops by name.
              return scalar(s, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'documents'");
            }),
            "3");
  expect_consistent(*database, settings);
}

}  // namespace
}  // namespace ordvena::search
