#pragma once
// Full-text search with metadata filters, facets and snippets, and completion suggestions.
//
// Blocking (SQLite): call on a worker thread with a session of the caller. Searches only read. One
// statement visits every hit once (the full-text match joined by rowid to the narrow documents_meta
// rows, see fts_index.hpp); the total, the four facets and the page come from that one pass, and only
// the page's documents are read further (tags, snippets).
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "search/document_filters.hpp"

namespace ordvena::search {

inline constexpr const char* INVALID_SEARCH_QUERY_MESSAGE = "Ungültige Suchanfrage";

// SQLite rejected a generated match expression; answered 400 {"detail": "Ungültige Suchanfrage"}.
class InvalidSearchQueryError : public ApiError {
public:
  InvalidSearchQueryError() : ApiError(400, std::string(INVALID_SEARCH_QUERY_MESSAGE)) {}
};

// The filters, plus the query and the page. Document type and filing scope are the facet dimensions:
// every hit is counted for their facets, and they narrow the results.
struct SearchParams : DocumentFilters {
  std::optional<std::string> q;
  std::string sort_by = "relevance";        // relevance, date, amount, title, created_at
  std::string sort_order = "desc";          // asc, desc
  int page = 1;
  int page_size = 25;
};

// The facets object with nothing counted.
[[nodiscard]] Json empty_facets();

// The search response {"results", "total", "page", "page_size", "facets"}. The session is used only
// when there is something to search (a query of only punctuation returns at once). Throws
// InvalidSearchQueryError when SQLite rejects the match expression.
[[nodiscard]] Json search_documents(db::Database& database, const SearchParams& params);
[[nodiscard]] Json search_documents(db::Session& s, const SearchParams& params);

inline constexpr int SUGGEST_LIMIT = 10;
// Issuers, tag names and titles of non-deleted documents containing the query (at most 10).
[[nodiscard]] std::vector<std::string> suggest(db::Session& s, const std::string& query);

// LIKE pattern "%<text>%" with "%", "_" and "\" escaped by "\" (use with ESCAPE '\').
[[nodiscard]] std::string like_contains_pattern(const std::string& text);

}  // namespace ordvena::search
