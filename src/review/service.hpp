#pragma once
// The review desk: documents waiting for review, one document with its questions, answering a
// question, releasing a document from review, and the counters.
//
// Every function blocks (SQLite, for answers also the file copy of a scope change); call it on a
// worker thread, e.g. inside `co_await app.db().session(app.pool(), ...)`. Deleted documents are
// invisible: they count as not found and are not counted.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "db/models.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::review {

inline constexpr int MAX_ACTIVE_REANALYSES = 3;
inline constexpr std::size_t DETAIL_OCR_TEXT_LENGTH = 2000;

inline constexpr std::string_view DOCUMENT_NOT_FOUND_MESSAGE = "Dokument nicht gefunden";
inline constexpr std::string_view QUESTION_NOT_FOUND_MESSAGE = "Frage nicht gefunden";
inline constexpr std::string_view EMPTY_ANSWER_MESSAGE = "Antwort darf nicht leer sein";
inline constexpr std::string_view NO_OCR_TEXT_MESSAGE = "Kein OCR-Text vorhanden, Re-Analyse nicht möglich.";

// Document fields whose change makes the document's vectors stale.
inline constexpr std::string_view VECTOR_METADATA_FIELDS[] = {
    "title", "amount", "issuer", "summary", "currency", "tax_category", "tax_relevant", "document_date", "document_type"};

// {"documents": [...], "total": n}: every non-deleted NEEDS_REVIEW document, newest first.
[[nodiscard]] Json pending_documents(db::Session& s);

using ProposalCheck = std::function<bool(db::Session&, const db::Document&, const config::Settings&)>;
// The review detail; throws ApiError 404 for unknown or deleted documents.
[[nodiscard]] Json review_detail(db::Session& s, const std::string& document_id, const config::Settings& settings,
                                 const ProposalCheck& has_visible_proposal);

// {"open_documents", "open_questions", "answered_questions", "split_batches"}.
[[nodiscard]] Json review_stats(db::Session& s);

struct AnswerResult {
  std::string document_id;
  bool all_answered = false;
  Json changes = Json::object();  // field -> {"old", "new"}, including "filing_scope_id" on a move
  bool scope_changed = false;

  // Whether one of VECTOR_METADATA_FIELDS changed.
  [[nodiscard]] bool vector_metadata_changed() const;
};

// Answers a question: applies the answer, marks the question answered, writes the audit entry and the
// full-text entry, moves the file to a new filing scope or commits. Throws ApiError 400 (empty answer),
// 404 (question or document), 422 (answer not applicable) and 500 (file relocation failed); nothing is
// kept on any error.
AnswerResult answer_question(db::Session& s, const std::string& question_id, const std::string& answer,
                             const config::Settings& settings, std::chrono::system_clock::time_point now);

// Sets REVIEWED, writes the REVIEWED audit entry with {"action", "open_questions"} and commits.
// `action` is "approve" or "accept". Throws ApiError 404.
[[nodiscard]] Json mark_reviewed(db::Session& s, const std::string& document_id, std::string_view action);

// The checks before a re-analysis from the review desk: the document exists and is not deleted (404)
// and, without a new OCR pass, has stored non-blank text (400).
void check_reanalysis_allowed(db::Session& s, const std::string& document_id, bool with_ocr);

}  // namespace ordvena::review
