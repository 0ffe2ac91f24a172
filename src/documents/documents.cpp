/*
 * Builds the JSON answers for documents, tags and the dashboard, and applies edits, all on the
 * caller's session. The list first picks the ids of one page from the narrow documents_meta rows,
 * then loads those documents and their tags and puts them back in order. The writing functions
 * share one sequence: find the document, change its rows, write the audit entry, bring the
 * full-text index up to date and commit once. An edit that moves a document to another scope also
 * wraps this transaction in a file relocation, prepared before the first write and finished only
 * after the commit.
 */
#include "documents/documents.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <date/tz.h>

#include <algorithm>
#include <map>

#include "archive/relocation.hpp"
#include "config/settings.hpp"
#include "core/json_optional.hpp"
#include "core/errors.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/rows.hpp"
#include "search/document_filters.hpp"
#include "search/fts_index.hpp"
#include "tax/year.hpp"
#include "db/audit.hpp"
#include "split/lifecycle.hpp"

namespace ordvena::documents {

namespace {

// Here and in the two helpers below an unset value becomes JSON null, so its key stays in the
// answer.
Json time_json(const std::optional<UtcTime>& t) { return t ? Json(t->to_iso()) : Json(nullptr); }
Json date_json(const std::optional<db::Date>& d) { return d ? Json(db::date_to_db(*d)) : Json(nullptr); }
Json money_json(const std::optional<Money>& m) { return m ? Json(m->to_db_number()) : Json(nullptr); }

// The keys that the list item and the detail answer share, in their order.
void add_leading_fields(Json& j, const db::Document& d) {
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
}

Json tag_json(const db::Tag& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["category"] = optional_json(t.category);
  j["is_auto_generated"] = t.is_auto_generated;
  return j;
}

// Tag responses per document id, for many documents in one query.
std::map<std::string, Json> tags_of(db::Session& s, const std::vector<std::string>& ids) {
  std::map<std::string, Json> out;
  // A document without tags gets no entry in the map, so callers have to look an id up before
  // using its list.
  if (ids.empty()) return out;
  auto q = s.statement("SELECT dt.document_id, t.* FROM document_tags dt JOIN tags t ON t.id = dt.tag_id "
                       "WHERE dt.document_id IN (" + search::placeholders(ids.size()) + ") ORDER BY t.name");
  for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
  while (q.executeStep()) {
    auto& list = out[q.getColumn(0).getString()];
    // operator[] has just created a null value for a new id; the first tag turns it into an array.
    // The query sorts by tag name over all documents, which leaves each document's own list sorted
    // too.
    if (list.is_null()) list = Json::array();
    list.push_back(tag_json(db::read_tag(q)));
  }
  return out;
}

// Being noreturn, it lets callers dereference the document right after their check.
[[noreturn]] void not_found_document() { throw ApiError(404, DOCUMENT_NOT_FOUND); }


// ---- change recording ----

std::string change_text(const Json& v) {
  // Null and the empty text both read as "None" in the audit entry; a number takes its JSON form,
  // so the year 2024 becomes "2024".
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>().empty() ? "None" : v.get<std::string>();
  return v.dump();
}

// The stored value of an editable field, in the same JSON form as the validated edit.
Json stored_value(const db::Document& d, const std::string& field) {
  if (field == "title") return d.title;
  if (field == "document_type") return std::string(db::to_db(d.document_type));
  if (field == "document_date") return date_json(d.document_date);
  // The amount is text here, unlike the number that money_json gives, because edits carry it as
  // text. The comparison in update_document is therefore one of spelling: an edit counts as
  // unchanged only if it is written as to_string writes it.
  if (field == "amount") return d.amount ? Json(d.amount->to_string()) : Json(nullptr);
  if (field == "currency") return d.currency;
  if (field == "issuer") return optional_json(d.issuer);
  if (field == "recipient") return optional_json(d.recipient);
  if (field == "reference_number") return optional_json(d.reference_number);
  if (field == "summary") return optional_json(d.summary);
  if (field == "tax_relevant") return d.tax_relevant;
  if (field == "tax_year") return optional_json(d.tax_year);
  if (field == "tax_category") return d.tax_category ? Json(std::string(db::to_db(*d.tax_category))) : Json(nullptr);
  if (field == "filing_scope_id") return optional_json(d.filing_scope_id);
  return nullptr;
}

void bind_field(SQLite::Statement& q, int index, const std::string& field, const Json& v) {
  // Null has to be tested first, since the typed reads below would throw on it; bind with the
  // index alone stores NULL.
  if (v.is_null()) {
    q.bind(index);
  } else if (field == "amount") {
    // The amount needs its own branch before the general text case, or it would be bound as text.
    // The result of parse is dereferenced without a check, so the edit must have been validated
    // before.
    q.bind(index, Money::parse(v.get<std::string>())->to_db_number());
  } else if (v.is_boolean()) {
    q.bind(index, v.get<bool>() ? 1 : 0);
  } else if (v.is_number_integer()) {
    q.bind(index, v.get<std::int64_t>());
  } else {
    q.bind(index, v.get<std::string>());
  }
}

}  // namespace

// Highest priority first, then the oldest; the id settles ties so that the order is the same on
// each call. Without with_times the two time keys are left out altogether, not set to null.
Json review_questions_json(db::Session& s, const std::string& document_id, bool with_times) {
  Json questions = Json::array();
  auto q = s.statement(
      "SELECT id, question, question_type, explanation, answer, field_affected, suggested_answers, is_answered, "
      "priority, created_at, answered_at FROM review_questions WHERE document_id = ? "
      "ORDER BY priority DESC, created_at, id");
  q.bind(1, document_id);
  while (q.executeStep()) {
    Json r = Json::object();
    r["id"] = q.getColumn(0).getString();
    r["question"] = q.getColumn(1).getString();
    r["question_type"] = optional_json(db::opt_string(q.getColumn(2)));
    r["explanation"] = optional_json(db::opt_string(q.getColumn(3)));
    r["answer"] = optional_json(db::opt_string(q.getColumn(4)));
    r["field_affected"] = optional_json(db::opt_string(q.getColumn(5)));
    // Passed on as the stored text, not parsed into a JSON list.
    r["suggested_answers"] = optional_json(db::opt_string(q.getColumn(6)));
    r["is_answered"] = db::get_bool(q.getColumn(7));
    // A NULL priority is reported as 0, but SQLite sorts NULL lowest, so such a question comes
    // last.
    r["priority"] = db::opt_int(q.getColumn(8)).value_or(0);
    if (with_times) {
      r["created_at"] = time_json(db::opt_time(q.getColumn(9)));
      r["answered_at"] = time_json(db::opt_time(q.getColumn(10)));
    }
    questions.push_back(std::move(r));
  }
  return questions;
}

// The document's own fields come from the d passed in, while scope name, tags, warranty, questions
// and split state are queried at the time of the call. A caller that has changed columns of
// documents must therefore read the row again first; one that has changed only tags need not.
Json document_detail(db::Session& s, const db::Document& d, const config::Settings& settings,
                     std::chrono::system_clock::time_point now) {
  std::optional<std::string> scope_name;
  if (d.filing_scope_id) {
    auto q = s.statement("SELECT name FROM filing_scopes WHERE id = ?");
    q.bind(1, *d.filing_scope_id);
    // If the scope row is missing, the name stays unset and is answered as null.
    if (q.executeStep()) scope_name = q.getColumn(0).getString();
  }
  Json tags = Json::array();
  // Without an entry from tags_of the empty array above remains, so "tags" is a list in either
  // case.
  if (auto t = tags_of(s, {d.id}); t.count(d.id)) tags = std::move(t[d.id]);

  Json warranty = nullptr;
  {
    auto q = s.statement("SELECT * FROM warranty_info WHERE document_id = ?");
    q.bind(1, d.id);
    if (q.executeStep()) {
      auto w = db::read_warranty_info(q);
      warranty = Json::object();
      warranty["id"] = w.id;
      warranty["product_name"] = w.product_name;
      warranty["product_category"] = optional_json(w.product_category);
      warranty["purchase_date"] = db::date_to_db(w.purchase_date);
      warranty["warranty_end_date"] = db::date_to_db(w.warranty_end_date);
      warranty["warranty_type"] = std::string(db::to_db(w.warranty_type));
      warranty["warranty_duration_months"] = w.warranty_duration_months;
      warranty["retailer"] = optional_json(w.retailer);
      // Worked out from `now` and the local time zone for each answer, so the flag can change
      // without any write to the row.
      warranty["is_expired"] = db::is_expired(w, settings.local_tz(), now);
      warranty["reminder_sent"] = w.reminder_sent;
      warranty["notes"] = optional_json(w.notes);
    }
  }
  Json questions = review_questions_json(s, d.id, true);

  Json j = Json::object();
  add_leading_fields(j, d);
  j["recipient"] = optional_json(d.recipient);
  j["reference_number"] = optional_json(d.reference_number);
  j["summary"] = optional_json(d.summary);
  j["ocr_text"] = d.ocr_text;
  j["ocr_confidence"] = d.ocr_confidence;
  j["tax_relevant"] = d.tax_relevant;
  j["tax_year"] = optional_json(d.tax_year);
  j["tax_category"] = d.tax_category ? Json(std::string(db::to_db(*d.tax_category))) : Json(nullptr);
  j["status"] = std::string(db::to_db(d.status));
  j["review_status"] = std::string(db::to_db(d.review_status));
  j["ai_confidence"] = d.ai_confidence;
  j["created_at"] = time_json(d.created_at);
  j["updated_at"] = time_json(d.updated_at);
  j["scanned_at"] = time_json(d.scanned_at);
  j["filing_scope_id"] = optional_json(d.filing_scope_id);
  j["filing_scope_name"] = optional_json(scope_name);
  j["tags"] = std::move(tags);
  j["warranty_info"] = std::move(warranty);
  j["review_questions"] = std::move(questions);
  j["split_batch_id"] = optional_json(d.split_batch_id);
  j["split_part_index"] = optional_json(d.split_part_index);
  const auto split_info = split::document_split_info(s, d);
  j["split_part_count"] = optional_json(split_info.part_count);
  j["split_source_filename"] = optional_json(split_info.source_filename);
  j["source_pages"] = optional_json(d.source_pages);
  j["can_undo_split"] = split_info.can_undo;
  j["split_undo_blocked_reason"] = optional_json(split_info.undo_blocked_reason);
  j["analysis_model"] = optional_json(d.analysis_model);
  j["has_proposal"] = false;
  return j;
}

// Pages count from 1. "total" is the number of matches over all pages, and a page past the end
// gives an empty list with that total still filled in.
Json list_documents(db::Session& s, const ListParams& p) {
  search::DocumentFilters filters;
  filters.document_types = p.document_types;
  filters.date_from = p.date_from;
  filters.date_to = p.date_to;
  filters.tax_relevant = p.tax_relevant;
  filters.status = p.status;
  filters.filing_scope_id = p.filing_scope_id;
  // The order and the filters come from the narrow documents_meta rows (kept equal to documents by
  // triggers, see search/fts_index.hpp) and their partial indexes; only the page's rows are read in full.
  std::vector<search::SqlValue> values;
  // document_conditions also fills `values`, which each query below binds before its own
  // parameters. "WHERE 1" is true for every row, so the further parts can be joined with AND even
  // when no filter is set.
  const std::string where = " WHERE 1" + search::document_conditions(filters, values, "m", "doc_id");
  auto count = [&](const std::string& extra) {
    auto q = s.statement("SELECT count(*) FROM documents_meta m" + where + extra);
    search::bind_values(q, values);
    return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
  };
  const std::int64_t total = count("");

  // Sort column from a fixed list; empty values last in both directions, then the id. The documents with
  // a value come first in the column's order (an index serves it), then those without one.
  static const std::map<std::string, std::string> columns = {
      {"created_at", "m.created_at"}, {"document_date", "m.document_date"}, {"title", "m.title"},
      {"amount", "m.amount"},         {"document_type", "m.document_type"}};
  // A column name cannot be a bound parameter, so it goes into the SQL text, and only names from
  // the map get there. An unknown sort_by falls back to the creation time.
  const std::string col = columns.count(p.sort_by) ? columns.at(p.sort_by) : std::string("m.created_at");
  const std::string order = " ORDER BY " + col + (p.sort_order == "asc" ? " ASC" : " DESC") + ", m.doc_id ASC";
  // This condition and the next are exact opposites: each matching document falls into one of the
  // two parts, so none is listed twice or lost between them.
  const std::string with_value = " AND " + col + " IS NOT NULL AND " + col + " != ''";
  const std::string without_value = " AND (" + col + " IS NULL OR " + col + " = '')";
  // Widened before the multiplication, so the product is formed in 64 bits. Page 3 with 50 per
  // page skips 100 documents.
  const std::int64_t offset = static_cast<std::int64_t>(p.page - 1) * p.page_size;
  std::vector<std::string> ids;
  auto take_ascending = [&](const std::string& part, std::int64_t limit, std::int64_t skip) {
    auto q = s.statement("SELECT m.doc_id FROM documents_meta m" + where + part + order + " LIMIT ? OFFSET ?");
    search::bind_values(q, values);
    // LIMIT and OFFSET stand last in the statement, so their parameters follow those of the
    // filters.
    q.bind(static_cast<int>(values.size() + 1), limit);
    q.bind(static_cast<int>(values.size() + 2), skip);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  };
  // Descending, the index (column, id) read backwards gives equal values with the ids descending as
  // well; each run of equal values is turned round here, so that no sort is needed (SQLite would sort
  // every run up to the page, all 20,000 invoices of a list by type).
  auto take_descending = [&](const std::string& part, std::int64_t limit, std::int64_t skip) {
    // There is no LIMIT because the run that crosses the end of the page has to be read to its
    // last row: its lowest ids come last here but belong first in the answer. The loop stops at
    // the run after it.
    auto q = s.statement("SELECT " + col + ", m.doc_id FROM documents_meta m" + where + part + " ORDER BY " + col +
                         " DESC, m.doc_id DESC");
    search::bind_values(q, values);
    // Position just behind the page within this part: skip 40 and limit 20 give 60.
    const std::int64_t end = skip + limit;
    std::int64_t position = 0;  // of the first row of the current run
    // Only the last rows read of a run can reach the page (turned round they come first): a ring of
    // them, as many as the page still needs, so a long run costs no copies.
    std::vector<std::string> ring;
    // The first run starts at position 0 and can fill the skipped rows as well as the page, so it
    // needs room for `end` ids; flush lowers this for later runs.
    std::int64_t capacity = end;
    std::int64_t in_run = 0;
    // Gives out the current run in ascending id order, from the newest ring slot backwards. With
    // capacity 3 and the ids e, d, c, b, a read in that order, the ring holds b, a, c; the slots 4
    // % 3, 3 % 3 and 2 % 3 then yield a, b, c. Rows before `skip` are passed over but still count
    // towards the position.
    auto flush = [&] {
      const std::int64_t kept = std::min(in_run, capacity);
      for (std::int64_t j = 0; j < kept; ++j) {
        if (position + j >= skip) ids.push_back(ring[static_cast<std::size_t>((in_run - 1 - j) % capacity)]);
      }
      position += in_run;
      in_run = 0;
      // The lower bound of 1 keeps the modulo from dividing by zero once the page is full.
      capacity = std::max<std::int64_t>(1, end - position);
    };
    // No SQLite type code is -1, so the first row always opens a run; the flush it triggers finds
    // an empty run and adds nothing.
    int type = -1;
    double number = 0;
    std::string text;
    while (q.executeStep()) {
      const auto value = q.getColumn(0);
      const int t = value.getType();
      // Unlike in SQL, two NULLs count as equal here, so all rows with NULL form one run and are
      // turned round together. Empty texts form a run of their own.
      const bool same = t == type && (t == SQLITE_NULL || ((t == SQLITE_INTEGER || t == SQLITE_FLOAT)
                                                                ? value.getDouble() == number
                                                                : value.getString() == text));
      if (!same) {
        flush();
        // After the flush, position is the start of the run that begins with this row; at or
        // behind `end`, neither it nor a later run can reach the page.
        if (position >= end) break;
        // Emptied together with in_run, because the ring has to grow slot by slot again: the
        // choice between appending and overwriting below assumes that it holds exactly in_run ids
        // until it is full.
        ring.clear();
        type = t;
        if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
          number = value.getDouble();
        } else if (t != SQLITE_NULL) {
          text = value.getString();
        }
      }
      const auto id = q.getColumn(1);
      if (in_run < capacity) {
        ring.emplace_back(id.getText(), static_cast<std::size_t>(id.getBytes()));
      } else {
        // The ring is full, so the new id replaces the oldest one kept, which after turning round
        // would lie furthest back.
        ring[static_cast<std::size_t>(in_run % capacity)].assign(id.getText(), static_cast<std::size_t>(id.getBytes()));
      }
      ++in_run;
    }
    // When the rows run out, the last run is still waiting in the ring and would be lost without
    // this. After the break it has already been given out and position has reached `end`, so
    // nothing is added twice.
    if (position < end) flush();
  };
  auto take = [&](const std::string& part, std::int64_t limit, std::int64_t skip) {
    // Any value other than "asc" sorts descending.
    if (p.sort_order == "asc") {
      take_ascending(part, limit, skip);
    } else {
      take_descending(part, limit, skip);
    }
  };
  if (offset < total) {
    take(with_value, p.page_size, offset);
    if (static_cast<std::int64_t>(ids.size()) < p.page_size) {
      // The page reaches the documents without a value: it starts at their beginning unless it lies
      // wholly behind the documents with one.
      const std::int64_t valued = ids.empty() ? total - count(without_value) : offset + static_cast<std::int64_t>(ids.size());
      // Take 30 documents with a value, 40 without and a page size of 20. Page 2 (offset 20) gets
      // 10 from the first part, so valued is 20 + 10 = 30 and 10 more are taken from the start of
      // the second. Page 3 (offset 40) gets none, so valued is counted as 70 - 40 = 30 and the
      // second part is entered at 10, just where page 2 stopped.
      take(without_value, p.page_size - static_cast<std::int64_t>(ids.size()), std::max<std::int64_t>(0, offset - valued));
    }
  }

  // The IN query promises no order, so the items are collected by id here and the loop over `ids`
  // below restores the order of the page.
  std::map<std::string, Json> by_id;
  if (!ids.empty()) {
    auto q = s.statement("SELECT d.*, fs.name AS scope_name FROM documents d LEFT JOIN filing_scopes fs ON fs.id = "
                         "d.filing_scope_id WHERE d.id IN (" + search::placeholders(ids.size()) + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
    while (q.executeStep()) {
      auto d = db::read_document(q);
      Json j = Json::object();
      add_leading_fields(j, d);
      j["tax_relevant"] = d.tax_relevant;
      j["status"] = std::string(db::to_db(d.status));
      j["review_status"] = std::string(db::to_db(d.review_status));
      j["ai_confidence"] = d.ai_confidence;
      j["filing_scope_id"] = optional_json(d.filing_scope_id);
      j["filing_scope_name"] = optional_json(db::opt_string(q.getColumn("scope_name")));
      j["created_at"] = time_json(d.created_at);
      j["tags"] = Json::array();
      by_id.emplace(d.id, std::move(j));
    }
  }
  auto tags = tags_of(s, ids);
  Json list = Json::array();
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    // An id from documents_meta that has no documents row any more is left out, so the page may
    // then be shorter than page_size.
    if (it == by_id.end()) continue;
    Json item = std::move(it->second);
    if (auto t = tags.find(id); t != tags.end()) item["tags"] = std::move(t->second);
    list.push_back(std::move(item));
  }
  Json r = Json::object();
  r["items"] = std::move(list);
  r["total"] = total;
  r["page"] = p.page;
  r["page_size"] = p.page_size;
  return r;
}

namespace {

// Writes the accepted changes with their audit entry, the full-text entry and a prepared file move,
// then commits.
void write_document_changes(db::Session& s, const db::Document& doc,
                            const std::vector<std::pair<std::string, Json>>& assigned, const Json& recorded,
                            const std::optional<archive::ScopeRelocation>& relocation) {
  // `recorded` has the edited fields as its keys, and it alone decides below whether the full-text
  // entry is renewed.
  auto changed = [&](std::string_view f) { return recorded.contains(std::string(f)); };
  std::string sql = "UPDATE documents SET ";
  // The names go into the statement as they are, so each key must be a column of documents; the
  // values are bound. Each name leaves a trailing comma, which the updated_at assignment after the
  // loop completes, as in "title = ?, currency = ?, " and then updated_at.
  for (const auto& [field, value] : assigned) sql += field + " = ?, ";
  sql += std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?";
  {
    auto q = s.statement(sql);
    int i = 1;
    for (const auto& [field, value] : assigned) bind_field(q, i++, field, value);
    // After the loop `i` is the next free parameter, the id in the WHERE clause: 3 when two fields
    // were assigned.
    q.bind(i, doc.id);
    q.exec();
  }
  db::write_audit(s, doc.id, db::AuditAction::UPDATED, recorded);
  bool fts_changed = false;
  for (auto f : search::FTS_DOCUMENT_FIELDS) fts_changed = fts_changed || changed(f);
  // Gets only the id and so depends on the row as stored, which is why it has to follow the
  // UPDATE.
  if (fts_changed) search::reindex_document_fts(s, doc.id);
  // Part of the same transaction: if it throws, nothing has been committed and update_document can
  // still roll back all of the steps above.
  if (relocation) archive::assign_relocation(s, *relocation);
  s.commit();
}

}  // namespace

// `changes` holds only the fields to edit, already validated: an absent key leaves the field
// alone, null clears it. The answer is the detail of the document after the edit.
Json update_document(db::Session& s, const std::string& id, const Json& changes, const config::Settings& settings,
                     std::chrono::system_clock::time_point now) {
  auto doc = db::find_active_document(s, id);
  if (!doc) not_found_document();

  std::optional<db::FilingScope> new_scope;
  // Looked up before anything is written, so an unknown scope ends the edit without a trace. A
  // null scope clears the assignment and leaves new_scope empty, so no file is moved.
  if (changes.contains("filing_scope_id") && !changes["filing_scope_id"].is_null()) {
    auto q = s.statement("SELECT * FROM filing_scopes WHERE id = ?");
    q.bind(1, changes["filing_scope_id"].get<std::string>());
    if (!q.executeStep()) throw ApiError(422, "Ablagebereich nicht gefunden");
    new_scope = db::read_filing_scope(q);
  }

  Json recorded = Json::object();
  std::vector<std::pair<std::string, Json>> assigned;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const Json old_value = stored_value(*doc, it.key());
    // Fields sent with their present value are dropped, so they show up neither in the UPDATE nor
    // in the audit entry.
    if (old_value == it.value()) continue;
    Json entry = Json::object();
    entry["old"] = change_text(old_value);
    entry["new"] = change_text(it.value());
    recorded[it.key()] = std::move(entry);
    assigned.emplace_back(it.key(), it.value());
  }
  // An edit without a real change writes nothing: no audit entry, and updated_at keeps its value.
  if (assigned.empty()) return document_detail(s, *doc, settings, now);

  auto changed = [&](std::string_view f) { return recorded.contains(std::string(f)); };
  // Tax year: derived only when the document is now tax relevant and has none.
  const bool tax_relevant = changes.contains("tax_relevant") ? changes["tax_relevant"].get<bool>() : doc->tax_relevant;
  // Both values describe the document after the edit, with a key in the edit taking precedence
  // over the stored field. A stored year of 2023 with tax_year null in the edit counts as having
  // no year.
  const bool has_year = changes.contains("tax_year") ? !changes["tax_year"].is_null() : doc->tax_year.has_value();
  if (tax_relevant && !has_year) {
    // The year is derived on a copy that carries the edited date, so a date changed in the same
    // edit already counts. The stored year is cleared because it may still be there when the edit
    // removes it.
    db::Document edited = *doc;
    edited.tax_relevant = true;
    edited.tax_year.reset();
    if (changes.contains("document_date"))
      edited.document_date =
          changes["document_date"].is_null() ? std::nullopt : db::date_from_db(changes["document_date"].get<std::string>());
    const int current_year = static_cast<int>(db::local_today(settings.local_tz(), now).year());
    if (tax::ensure_tax_year(edited, current_year)) {
      // An edit that cleared the year has already put a null for it in the list; without this the
      // UPDATE would name the column twice. The derived year enters `assigned` but not `recorded`,
      // so the audit entry lists only fields from the edit.
      std::erase_if(assigned, [](const auto& a) { return a.first == "tax_year"; });
      assigned.emplace_back("tax_year", *edited.tax_year);
    }
  }

  // A new scope moves the file: the copy is made first, before anything is written, so the write
  // transaction below stays short (a large file never holds the database lock).
  std::optional<archive::ScopeRelocation> relocation;
  // A file is moved only when the scope really changes and the new one exists; sending the current
  // scope again prepares no copy.
  if (changed("filing_scope_id") && new_scope) {
    // Nothing has been written at this point, so a failure needs no rollback.
    try {
      relocation = archive::prepare_relocation(s, *doc, *new_scope, settings.ARCHIVE_DIR);
    } catch (const archive::RelocationError& e) {
      throw ApiError(500, std::string(e.what()));
    }
  }

  try {
    write_document_changes(s, *doc, assigned, recorded, relocation);
  } catch (const archive::RelocationError& e) {
    // The database is rolled back first, then the prepared copy is given up. The unchecked
    // dereference relies on this error coming from assign_relocation, which runs only when a
    // relocation is set; the general handler below has to test for it.
    s.rollback();
    archive::abandon_relocation(*relocation);
    throw ApiError(500, std::string(e.what()));
  } catch (...) {
    s.rollback();
    if (relocation) archive::abandon_relocation(*relocation);
    throw;
  }
  // Only after the commit, because until then a failure must still be able to abandon the move.
  if (relocation) archive::finish_relocation(*relocation);
  // `doc` still holds the values from before the edit; reading it again brings in the new ones,
  // updated_at and a derived tax year.
  auto updated = db::find_document(s, doc->id);
  return document_detail(s, *updated, settings, now);
}

// Marks the row as deleted but keeps it. False means that the id is unknown. Deleting twice
// returns true without a second audit entry, which is why the lookup must also find deleted
// documents.
bool delete_document(db::Session& s, const std::string& id) {
  auto doc = db::find_document(s, id);
  if (!doc) return false;
  if (doc->status == db::DocumentStatus::DELETED) return true;
  {
    auto q = s.statement("UPDATE documents SET status = 'DELETED', " + std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
    q.bind(1, id);
    q.exec();
  }
  {
    // Reanalysis proposals of the document go with it (the table exists once reanalysis is set up).
    auto exists = s.statement("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'reanalysis_proposals'");
    // SQLite refuses to prepare a statement on a table that does not exist, so the DELETE may only
    // be built after this check.
    if (exists.executeStep()) {
      auto q = s.statement("DELETE FROM reanalysis_proposals WHERE document_id = ?");
      q.bind(1, id);
      q.exec();
    }
  }
  // Status, proposals, audit entry and index removal share the one commit below, so no other
  // connection sees a document that is only partly deleted.
  db::write_audit(s, id, db::AuditAction::DELETED);
  search::remove_document_from_index(s, id);
  s.commit();
  return true;
}

Json list_tags(db::Session& s) {
  Json out = Json::array();
  auto q = s.statement("SELECT * FROM tags ORDER BY name");
  while (q.executeStep()) out.push_back(tag_json(db::read_tag(q)));
  return out;
}

Json add_tag(db::Session& s, const std::string& id, const std::string& raw_name, const config::Settings& settings,
             std::chrono::system_clock::time_point now) {
  auto doc = db::find_active_document(s, id);
  if (!doc) not_found_document();
  // Names are compared and stored trimmed and in lower case, so " Rechnung " finds the tag
  // "rechnung" instead of creating another. A name of blanks alone becomes empty and is refused.
  const std::string name = uni::to_lower(str::trim(raw_name));
  if (name.empty()) throw ApiError(422, "Tag-Name darf nicht leer sein");

  std::int64_t tag_id = 0;
  {
    auto q = s.statement("SELECT id FROM tags WHERE name = ?");
    q.bind(1, name);
    if (q.executeStep()) {
      tag_id = q.getColumn(0).getInt64();
    } else {
      auto ins = s.statement("INSERT INTO tags (name, is_auto_generated) VALUES (?, 0)");
      ins.bind(1, name);
      ins.exec();
      // Has to be read before the next insert on this connection, since the link below would
      // replace it.
      tag_id = s.db().getLastInsertRowid();
    }
  }
  auto link = s.statement("INSERT OR IGNORE INTO document_tags (document_id, tag_id) VALUES (?, ?)");
  link.bind(1, id);
  link.bind(2, tag_id);
  // Zero rows means that the document already has the tag, and then there is nothing to record or
  // commit. A tag created just above cannot be linked yet, so it always reaches the commit.
  if (link.exec() > 0) {
    Json details = Json::object();
    details["tag"] = name;
    db::write_audit(s, id, db::AuditAction::TAG_ADDED, details);
    search::reindex_document_fts(s, id);
    s.commit();
  }
  // `doc` was loaded before the change, but the detail queries the tags anew and so includes the
  // one just added.
  return document_detail(s, *doc, settings, now);
}

// Takes away only the link; the tag itself stays in the tags table even if no document uses it any
// more. Returns the name of the tag.
std::string remove_tag(db::Session& s, const std::string& id, std::int64_t tag_id) {
  auto doc = db::find_active_document(s, id);
  if (!doc) not_found_document();
  std::string name;
  {
    auto q = s.statement("SELECT name FROM tags WHERE id = ?");
    q.bind(1, tag_id);
    if (!q.executeStep()) throw ApiError(404, "Tag nicht gefunden");
    name = q.getColumn(0).getString();
  }
  auto del = s.statement("DELETE FROM document_tags WHERE document_id = ? AND tag_id = ?");
  del.bind(1, id);
  del.bind(2, tag_id);
  // Raised before the audit entry is written, so removing a tag that is not assigned leaves no
  // record.
  if (del.exec() == 0) throw ApiError(404, "Tag ist diesem Dokument nicht zugewiesen");
  Json details = Json::object();
  details["tag"] = name;
  db::write_audit(s, id, db::AuditAction::TAG_REMOVED, details);
  search::reindex_document_fts(s, id);
  s.commit();
  return name;
}

Json dashboard_stats(db::Session& s, const config::Settings& settings, std::chrono::system_clock::time_point now) {
  const auto* tz = settings.local_tz();
  const db::Date today = db::local_today(tz, now);
  // First day of the month, 00:00 local time, as a UTC instant.
  const auto first_days =
      std::chrono::sys_days{db::Date{today.year(), today.month(), std::chrono::day{1}}}.time_since_epoch();
  const auto first_seconds = std::chrono::duration_cast<std::chrono::seconds>(first_days);
  std::chrono::sys_seconds first_utc{first_seconds};
  // The first of the month is read as wall-clock time and converted: in Europe/Berlin 1 July 00:00
  // becomes 30 June 22:00 UTC. Without a zone the date is taken as UTC.
  if (tz) {
    first_utc = date::zoned_time<std::chrono::seconds>(tz, date::local_seconds{first_seconds}).get_sys_time();
  }
  const std::string month_start = UtcTime::from(first_utc).to_db();
  // Added on a day count, so the end of a month needs no special care: 10 May gives 9 June.
  const auto in_30 = std::chrono::sys_days{today} + std::chrono::days{30};

  auto count = [&](const std::string& sql, const std::vector<std::string>& values) {
    auto q = s.statement(sql);
    for (std::size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
    return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
  };
  // The narrow documents_meta rows (see search/fts_index.hpp) answer the document counters from their
  // partial indexes over the live documents.
  Json j = Json::object();
  j["total_documents"] = count("SELECT count(*) FROM documents_meta WHERE status != 'DELETED'", {});
  // created_at is stored in UTC in two textual forms (and older rows may carry an offset); julianday
  // compares them as instants. The text bound a day earlier only lets the index skip older rows: every
  // stored form begins with its date, and no offset reaches a day.
  const std::string day_before = db::date_to_db(db::Date{std::chrono::sys_days{db::Date{today.year(), today.month(),
                                                                                          std::chrono::day{1}}} -
                                                         std::chrono::days{2}});
  // For July day_before is 29 June, two days before the first, as the UTC start of the month can
  // itself fall on 30 June. It only narrows the search; the julianday comparison decides which
  // documents count.
  j["documents_this_month"] =
      count("SELECT count(*) FROM documents_meta WHERE status != 'DELETED' AND created_at >= ? "
            "AND julianday(created_at) >= julianday(?)",
            {day_before, month_start});
  j["pending_reviews"] =
      count("SELECT count(*) FROM documents_meta WHERE status != 'DELETED' AND review_status = 'NEEDS_REVIEW'", {});
  // Both ends are included, so a warranty that ends today still counts and one that ended
  // yesterday does not.
  j["expiring_warranties_30d"] = count(
      "SELECT count(*) FROM warranty_info w JOIN documents_meta m ON m.doc_id = w.document_id "
      "WHERE m.status != 'DELETED' AND w.warranty_end_date >= ? AND w.warranty_end_date <= ?",
      {db::date_to_db(today), db::date_to_db(db::Date{in_30})});
  j["processing_jobs"] = count("SELECT count(*) FROM processing_jobs WHERE status IN ('PENDING', 'PROCESSING')", {});
  return j;
}

}  // namespace ordvena::documents
