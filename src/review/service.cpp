/*
 * Reads and changes the review state of documents: a queue, a detail view and counters on one
 * side, answers and the release from review on the other. Work on a single document loads it
 * through active_document_or_404, so a deleted document looks like an unknown one. The public
 * writers commit themselves. Answering is the involved path: the answer is applied without a
 * commit, and when it leads to a new filing scope it is rolled back, the file is copied, and the
 * same answer is applied again before scope and copy are stored together.
 */
#include "review/service.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "archive/relocation.hpp"
#include "archive/scopes.hpp"
#include "config/settings.hpp"
#include "core/json_optional.hpp"
#include "core/errors.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "core/utc_time.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "documents/documents.hpp"
#include "review/answers.hpp"
#include "search/fts_index.hpp"
#include "db/audit.hpp"

namespace ordvena::review {

namespace {

Json time_json(const std::optional<UtcTime>& t) { return t ? Json(t->to_iso()) : Json(nullptr); }

[[noreturn]] void document_not_found() { throw not_found(std::string(DOCUMENT_NOT_FOUND_MESSAGE)); }

db::Document active_document_or_404(db::Session& s, const std::string& id) {
  auto doc = db::find_active_document(s, id);
  if (!doc) document_not_found();
  return std::move(*doc);
}

std::int64_t count_open_questions(db::Session& s, const std::string& document_id) {
  auto q = s.statement("SELECT count(*) FROM review_questions WHERE document_id = ? AND is_answered = 0");
  q.bind(1, document_id);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::int64_t count(db::Session& s, const std::string& sql) {
  auto q = s.statement(sql);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

}  // namespace

// changes is keyed by field name. A pure move holds only filing_scope_id, which is not in
// VECTOR_METADATA_FIELDS, so it yields false here while scope_changed is true.
bool AnswerResult::vector_metadata_changed() const {
  return std::any_of(std::begin(VECTOR_METADATA_FIELDS), std::end(VECTOR_METADATA_FIELDS),
                     [this](std::string_view f) { return changes.contains(std::string(f)); });
}

Json pending_documents(db::Session& s) {
  // julianday compares the creation times as numbers instead of text, and the id settles ties so
  // that the order is stable. The two subqueries give open and all questions: a document with five
  // questions, two of them answered, shows 3 and 5.
  auto q = s.statement(
      "SELECT d.id, d.title, d.document_type, d.thumbnail_path, d.file_type, d.ai_confidence, d.created_at, "
      "(SELECT count(*) FROM review_questions rq WHERE rq.document_id = d.id AND rq.is_answered = 0), "
      "(SELECT count(*) FROM review_questions rq WHERE rq.document_id = d.id) "
      "FROM documents d WHERE d.review_status = 'NEEDS_REVIEW' AND d.status != 'DELETED' "
      "ORDER BY julianday(d.created_at) DESC, d.id");
  Json list = Json::array();
  while (q.executeStep()) {
    Json j = Json::object();
    j["id"] = q.getColumn(0).getString();
    j["title"] = q.getColumn(1).getString();
    j["document_type"] = q.getColumn(2).getString();
    const auto thumb = db::opt_string(q.getColumn(3));
    j["has_thumbnail"] = thumb.has_value() && !thumb->empty();
    j["file_type"] = q.getColumn(4).getString();
    j["ai_confidence"] = db::opt_double(q.getColumn(5)).value_or(0.0);
    j["created_at"] = time_json(db::opt_time(q.getColumn(6)));
    j["open_questions"] = q.getColumn(7).getInt64();
    j["total_questions"] = q.getColumn(8).getInt64();
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  // Taken before the list is moved into out, after which its size could no longer be relied on.
  const auto total = list.size();
  out["documents"] = std::move(list);
  out["total"] = total;
  return out;
}

Json review_detail(db::Session& s, const std::string& document_id, const config::Settings& settings,
                   const ProposalCheck& has_visible_proposal) {
  const db::Document d = active_document_or_404(s, document_id);

  Json questions = documents::review_questions_json(s, d.id, false);
  std::optional<std::string> scope_name;
  if (d.filing_scope_id) {
    if (auto scope = archive::load_scope(s, *d.filing_scope_id)) scope_name = scope->name;
  }

  Json confident = Json::object();
  confident["title"] = d.title;
  confident["document_type"] = std::string(db::to_db(d.document_type));
  confident["document_date"] = d.document_date ? Json(db::date_to_db(*d.document_date)) : Json(nullptr);
  confident["amount"] = d.amount ? Json(d.amount->to_db_number()) : Json(nullptr);
  confident["currency"] = d.currency;
  confident["issuer"] = optional_json(d.issuer);
  confident["filing_scope"] = optional_json(scope_name);

  Json j = Json::object();
  j["id"] = d.id;
  j["title"] = d.title;
  j["document_type"] = std::string(db::to_db(d.document_type));
  j["file_type"] = d.file_type;
  j["ai_confidence"] = d.ai_confidence;
  j["summary"] = optional_json(d.summary);
  j["ocr_text"] = uni::substr(d.ocr_text, 0, DETAIL_OCR_TEXT_LENGTH);
  j["questions"] = std::move(questions);
  j["has_proposal"] = has_visible_proposal ? has_visible_proposal(s, d, settings) : false;
  j["confident_fields"] = std::move(confident);
  return j;
}

// Open questions count only while their document is in review, answered ones for every document
// not deleted. A document released with one open and two answered questions adds 0 to the first
// number and 2 to the second.
Json review_stats(db::Session& s) {
  Json j = Json::object();
  j["open_documents"] =
      count(s, "SELECT count(*) FROM documents WHERE status != 'DELETED' AND review_status = 'NEEDS_REVIEW'");
  j["open_questions"] = count(s,
                             "SELECT count(*) FROM review_questions rq JOIN documents d ON d.id = rq.document_id "
                             "WHERE d.status != 'DELETED' AND d.review_status = 'NEEDS_REVIEW' AND rq.is_answered = 0");
  j["answered_questions"] = count(s,
                                  "SELECT count(*) FROM review_questions rq JOIN documents d ON d.id = rq.document_id "
                                  "WHERE d.status != 'DELETED' AND rq.is_answered = 1");
  j["split_batches"] = count(s, "SELECT count(*) FROM split_batches WHERE status = 'PROPOSED'");
  return j;
}

namespace {

// The answer applied in the session's transaction, not committed: the document as it was before, and
// the scope it moves to (none when it stays).
struct AppliedAnswer {
  AnswerResult result;
  db::Document document;
  std::optional<db::FilingScope> new_scope;
};

// Does the database work of an answer except storing a new scope. A move is only reported in
// new_scope, because the scope id and the relocated file have to be recorded together. Commit and
// rollback are left to answer_question, which may run this up to three times with the same
// arguments, so it must not leave effects that a rollback cannot undo.
AppliedAnswer apply_answer_uncommitted(db::Session& s, const std::string& question_id, const std::string& raw_answer,
                                       const config::Settings& settings, std::chrono::system_clock::time_point now) {
  const std::string answer = uni::trim(raw_answer);
  if (answer.empty()) throw bad_request(std::string(EMPTY_ANSWER_MESSAGE));

  std::string document_id;
  std::optional<std::string> field_affected, suggested_answers;
  {
    auto q = s.statement("SELECT document_id, field_affected, suggested_answers FROM review_questions WHERE id = ?");
    q.bind(1, question_id);
    if (!q.executeStep()) throw not_found(std::string(QUESTION_NOT_FOUND_MESSAGE));
    document_id = q.getColumn(0).getString();
    field_affected = db::opt_string(q.getColumn(1));
    suggested_answers = db::opt_string(q.getColumn(2));
  }
  db::Document doc = active_document_or_404(s, document_id);
  // Both copies are taken before apply_answer receives doc: the relocation works from the document
  // as it was loaded, and the audit entry needs the scope it had.
  const db::Document before = doc;
  const std::optional<std::string> previous_scope_id = doc.filing_scope_id;

  AnswerOutcome outcome;
  try {
    // The year is that of the configured time zone: with now at 23:30 UTC on 31 December, a zone
    // one hour ahead is already in the next year.
    const int current_year = static_cast<int>(db::local_today(settings.local_tz(), now).year());
    outcome = apply_answer(s, doc, field_affected, answer, suggested_answers, current_year, now);
  } catch (const AnswerError& e) {
    throw ApiError(422, std::string(e.what()));
  }

  {
    auto q = s.statement("UPDATE review_questions SET answer = ?, is_answered = 1, answered_at = ? WHERE id = ?");
    q.bind(1, answer);
    q.bind(2, UtcTime::from(now).to_db());
    q.bind(3, question_id);
    q.exec();
  }

  AnswerResult result;
  result.document_id = doc.id;
  if (outcome.new_scope) {
    // Added before the audit entry is written, so a move alone is logged too. A document without a
    // scope gets the text None as its old value.
    outcome.changes["filing_scope_id"] =
        Json{{"old", previous_scope_id.value_or("None")}, {"new", outcome.new_scope->id}};
    result.scope_changed = true;
  }
  if (!outcome.changes.empty()) db::write_audit(s, doc.id, db::AuditAction::UPDATED, outcome.changes);
  const bool fts_changed = std::any_of(std::begin(search::FTS_DOCUMENT_FIELDS), std::end(search::FTS_DOCUMENT_FIELDS),
                                       [&](std::string_view f) { return outcome.changes.contains(std::string(f)); });
  if (fts_changed) search::reindex_document_fts(s, doc.id);
  // Counted after the UPDATE in the same transaction, so this question is no longer open:
  // answering the last one gives 0 and all_answered is true.
  result.all_answered = count_open_questions(s, doc.id) == 0;
  result.changes = outcome.changes;
  return AppliedAnswer{std::move(result), std::move(before), std::move(outcome.new_scope)};
}

void assign_scope(db::Session& s, const std::string& document_id, const std::string& scope_id) {
  auto q = s.statement("UPDATE documents SET filing_scope_id = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                       " WHERE id = ?");
  q.bind(1, scope_id);
  q.bind(2, document_id);
  q.exec();
}

}  // namespace

AnswerResult answer_question(db::Session& s, const std::string& question_id, const std::string& raw_answer,
                             const config::Settings& settings, std::chrono::system_clock::time_point now) {
  auto first = apply_answer_uncommitted(s, question_id, raw_answer, settings, now);
  if (!first.new_scope) {
    s.commit();
    return std::move(first.result);
  }
  // A new scope moves the file. The copy is never made under the write lock: the answer is rolled back,
  // the file copied with no transaction open, then the answer applied again and the copy assigned in
  // one short transaction.
  s.rollback();
  archive::ScopeRelocation relocation;
  try {
    relocation = archive::prepare_relocation(s, first.document, *first.new_scope, settings.ARCHIVE_DIR);
  } catch (const archive::RelocationError& e) {
    throw ApiError(500, std::string(e.what()));
  }
  try {
    auto again = apply_answer_uncommitted(s, question_id, raw_answer, settings, now);
    // The copy was made for the scope of the first run. If the second run yields another slug or
    // no move, the copy does not fit and is given up.
    if (!again.new_scope || again.new_scope->slug != first.new_scope->slug) {
      // The data changed in between: this answer's own move, made the usual way.
      s.rollback();
      archive::abandon_relocation(relocation);
      // A throw further down reaches the handlers, which call abandon_relocation on this object
      // again; clearing the move detaches the copy already given up.
      relocation.move.reset();
      again = apply_answer_uncommitted(s, question_id, raw_answer, settings, now);
      if (again.new_scope) {
        archive::relocate_document_file(s, again.document, *again.new_scope, settings.ARCHIVE_DIR);  // commits
      } else {
        s.commit();
      }
      return std::move(again.result);
    }
    // Takes the id from the second run: the first run was rolled back and only the slugs were
    // compared, so the two ids need not be equal.
    assign_scope(s, again.document.id, again.new_scope->id);
    archive::assign_relocation(s, relocation);
    s.commit();
    // Comes after the commit, because until then a failure still has to be undone by rollback and
    // abandon_relocation.
    archive::finish_relocation(relocation);
    return std::move(again.result);
  } catch (const archive::RelocationError& e) {
    s.rollback();
    archive::abandon_relocation(relocation);
    throw ApiError(500, std::string(e.what()));
  } catch (...) {
    // The rethrow keeps the original error and its status: a document deleted between the two runs
    // still ends as 404.
    s.rollback();
    archive::abandon_relocation(relocation);
    throw;
  }
}

// Open questions do not block the release; their number goes into the audit entry, so releasing
// with two open stores open_questions 2, and they stay unanswered. Status and audit entry share
// one commit.
Json mark_reviewed(db::Session& s, const std::string& document_id, std::string_view action) {
  const db::Document doc = active_document_or_404(s, document_id);
  const std::int64_t open = count_open_questions(s, doc.id);
  {
    auto q = s.statement("UPDATE documents SET review_status = 'REVIEWED', " + std::string(db::SET_UPDATED_AT_NOW) +
                         " WHERE id = ?");
    q.bind(1, doc.id);
    q.exec();
  }
  db::write_audit(s, doc.id, db::AuditAction::REVIEWED, Json{{"action", std::string(action)}, {"open_questions", open}});
  s.commit();
  return Json{{"ok", true}, {"review_status", "REVIEWED"}};
}

// Looks only at the current state and reserves nothing, so the document can still change before
// the task runs. with_ocr skips the text check but not the 404.
void check_reanalysis_allowed(db::Session& s, const std::string& document_id, bool with_ocr) {
  const db::Document doc = active_document_or_404(s, document_id);
  if (!with_ocr && uni::trim(doc.ocr_text).empty()) throw bad_request(std::string(NO_OCR_TEXT_MESSAGE));
}

}  // namespace ordvena::review
