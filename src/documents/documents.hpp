#pragma once
// Reading, editing, tagging and soft-deleting documents, and the dashboard counters.
//
// Every function blocks (SQLite, files); call it on a worker thread inside the caller's session.
// Functions that change data commit the session themselves unless stated otherwise.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/database.hpp"
#include "db/models.hpp"

namespace ordvena::config {
struct Settings;
}

namespace ordvena::documents {

inline constexpr const char* DOCUMENT_NOT_FOUND = "Dokument nicht gefunden";

// The review questions of a document, the most urgent first; `with_times` adds created_at and
// answered_at.
[[nodiscard]] Json review_questions_json(db::Session& s, const std::string& document_id, bool with_times);

// The detail response of a document.
[[nodiscard]] Json document_detail(db::Session& s, const db::Document& doc, const config::Settings& settings,
                                   std::chrono::system_clock::time_point now);

struct ListParams {
  int page = 1;
  int page_size = 25;
  std::vector<std::string> document_types;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<bool> tax_relevant;
  std::optional<std::string> status;
  std::optional<std::string> filing_scope_id;
  std::string sort_by = "created_at";  // created_at, document_date, title, amount, document_type
  std::string sort_order = "desc";
};
// {"items", "total", "page", "page_size"}.
[[nodiscard]] Json list_documents(db::Session& s, const ListParams& p);

// Applies a validated edit (the fields present in the body only, in their stored form) and commits. Throws ApiError 404/422/500.
// Returns the updated document's detail.
[[nodiscard]] Json update_document(db::Session& s, const std::string& id, const Json& changes,
                                   const config::Settings& settings, std::chrono::system_clock::time_point now);

// Soft delete; false when the id is unknown. Idempotent for already deleted documents.
[[nodiscard]] bool delete_document(db::Session& s, const std::string& id);

// Tags.
[[nodiscard]] Json list_tags(db::Session& s);
[[nodiscard]] Json add_tag(db::Session& s, const std::string& id, const std::string& name,
                           const config::Settings& settings, std::chrono::system_clock::time_point now);
// Returns the removed tag's name.
[[nodiscard]] std::string remove_tag(db::Session& s, const std::string& id, std::int64_t tag_id);

// The counters of the dashboard; "this month" and "today" in the configured time zone.
[[nodiscard]] Json dashboard_stats(db::Session& s, const config::Settings& settings,
                                   std::chrono::system_clock::time_point now);

}  // namespace ordvena::documents
