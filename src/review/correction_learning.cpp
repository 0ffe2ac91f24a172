/*
 * Learns from what users correct. record_correction counts how often one value was replaced by
 * another, and apply_auto_corrections replays the pairs marked for automatic use on a fresh
 * analysis result; both judge sameness by comparison_form. Separately, load_tag_decisions works
 * out per document which tags were added or removed by hand, by combining the audit log with the
 * tags now attached. manual_tag_names is its view for a single document.
 */
#include "review/correction_learning.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "analysis/result.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/models.hpp"
#include "db/rows.hpp"
#include "search/document_filters.hpp"

namespace ordvena::review {

namespace {

// Each id takes one bound parameter in an IN list, and SQLite limits how many a statement may
// have.
constexpr std::size_t kTagDecisionChunk = 500;

// The AnalysisResult member a mapping field corrects; nullptr for fields outside AUTO_APPLY_FIELDS.
std::optional<std::string>* analysis_slot(analysis::AnalysisResult& a, std::string_view mapping_field) {
  if (mapping_field == "title") return &a.title;
  // The mapping field "issuer" is called `sender` in the analysis result; the other names agree.
  if (mapping_field == "issuer") return &a.sender;
  if (mapping_field == "recipient") return &a.recipient;
  if (mapping_field == "reference_number") return &a.reference_number;
  if (mapping_field == "summary") return &a.summary;
  if (mapping_field == "filing_scope") return &a.filing_scope;
  return nullptr;
}

// A tag name as the decisions compare it: trimmed and lower case.
std::string tag_key(std::string_view name) { return uni::to_lower(uni::trim(name)); }

// The tag name of a TAG_ADDED / TAG_REMOVED event, or nothing when the details are unreadable.
std::optional<std::string> event_tag(const std::optional<std::string>& details) {
  if (!details) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // filters out.
  Json j = Json::parse(*details, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("tag");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto name = tag_key(it->get<std::string>());
  if (name.empty()) return std::nullopt;
  return name;
}

// Runs two queries over the same ids: the events give the last decision per tag, the attached tags
// show what is still there. `ids` must not be empty and must fit into one statement.
void load_chunk(db::Session& s, const std::vector<std::string>& ids, std::map<std::string, TagDecisions>& out) {
  // Last event per document and tag, oldest first so that later events overwrite earlier ones.
  std::map<std::string, std::map<std::string, db::AuditAction>> last_event;
  {
    auto q = s.statement("SELECT document_id, action, details FROM audit_log WHERE action IN ('TAG_ADDED', "
                         "'TAG_REMOVED') AND document_id IN (" + search::placeholders(ids.size()) + ") ORDER BY id");
    for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
    while (q.executeStep()) {
      auto name = event_tag(db::opt_string(q.getColumn(2)));
      auto action = db::opt_enum<db::AuditAction>(q.getColumn(1));
      // An unreadable event is skipped, so an earlier readable one for the same tag keeps its
      // effect.
      if (!name || !action) continue;
      last_event[q.getColumn(0).getString()][*name] = *action;
    }
  }
  {
    auto q = s.statement("SELECT dt.document_id, t.name, t.is_auto_generated FROM document_tags dt JOIN tags t ON "
                         "t.id = dt.tag_id WHERE dt.document_id IN (" + search::placeholders(ids.size()) + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
    while (q.executeStep()) {
      const std::string doc_id = q.getColumn(0).getString();
      const std::string name = tag_key(q.getColumn(1).getString());
      const bool user_created = !db::get_bool(q.getColumn(2));
      bool added_by_event = false;
      if (auto d = last_event.find(doc_id); d != last_event.end()) {
        auto e = d->second.find(name);
        added_by_event = e != d->second.end() && e->second == db::AuditAction::TAG_ADDED;
      }
      // Only tags still attached reach this point. One counts as added by hand when a user created
      // the tag itself or when its last event here is TAG_ADDED; an automatic tag without such an
      // event does not count.
      if (user_created || added_by_event) out[doc_id].added.insert(name);
    }
  }
  // Removals rest on the last event alone. "Steuer" added and later "steuer" removed share the key
  // "steuer", so the tag ends up as removed.
  for (const auto& [doc_id, events] : last_event) {
    for (const auto& [name, action] : events) {
      if (action == db::AuditAction::TAG_REMOVED) out[doc_id].removed.insert(name);
    }
  }
}

}  // namespace

std::string comparison_form(std::string_view value) {
  std::u32string collapsed;
  bool pending_blank = false;
  for (char32_t cp : uni::decode(value)) {
    if (uni::is_space(cp)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // blanks are dropped because nothing has been collected yet, trailing ones because nothing
      // follows: "  Stadt   Werke " becomes "stadt werke".
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank) collapsed.push_back(U' ');
    pending_blank = false;
    collapsed.push_back(cp);
  }
  return uni::casefold(uni::encode(collapsed));
}

void record_correction(db::Session& s, const std::string& field, const std::string& original,
                       const std::string& corrected) {
  // Filling an empty value or clearing one says nothing about how to correct a value, so neither
  // is learned.
  if (original.empty() || corrected.empty()) return;
  // Changes in case or spacing alone are not learned either; replaying them would match the
  // corrected value itself.
  if (comparison_form(original) == comparison_form(corrected)) return;

  // The lookup compares the exact text, unlike the check above, so "ACME" and "Acme" as originals
  // are counted in separate rows.
  auto find = s.statement("SELECT id, occurrence_count, auto_apply FROM correction_mappings WHERE field = ? AND "
                          "original_value = ? AND corrected_value = ? ORDER BY created_at, id LIMIT 1");
  find.bind(1, field);
  find.bind(2, original);
  find.bind(3, corrected);
  if (find.executeStep()) {
    const std::string id = find.getColumn(0).getString();
    const int count = find.getColumn(1).getInt() + 1;
    // The count includes the present correction. Once set, the flag stays set here, even if the
    // count is below the threshold.
    const bool auto_apply = db::get_bool(find.getColumn(2)) || count >= AUTO_APPLY_THRESHOLD;
    // Ends the read on the table before the same row is updated; the column values were copied out
    // before, as they are not valid afterwards.
    find.reset();
    auto up = s.statement("UPDATE correction_mappings SET occurrence_count = ?, auto_apply = ?, " +
                          std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
    up.bind(1, count);
    db::bind_bool(up, 2, auto_apply);
    up.bind(3, id);
    up.exec();
    return;
  }
  // A new pair starts at one occurrence and without automatic use; the flag can only be raised
  // when the pair occurs again.
  auto ins = s.statement("INSERT INTO correction_mappings (id, field, original_value, corrected_value, "
                         "occurrence_count, auto_apply) VALUES (?, ?, ?, ?, 1, 0)");
  ins.bind(1, db::new_uuid());
  ins.bind(2, field);
  ins.bind(3, original);
  ins.bind(4, corrected);
  ins.exec();
}

std::vector<std::string> apply_auto_corrections(db::Session& s, analysis::AnalysisResult& analysis) {
  std::vector<std::string> applied;
  // A failed analysis carries only defaults; correcting them would invent values.
  if (analysis.llm_error) return applied;

  // Builds a quoted list such as 'title', 'issuer' from the constants in AUTO_APPLY_FIELDS, so no
  // user text enters the SQL.
  std::string fields;
  for (const auto& f : AUTO_APPLY_FIELDS) fields += std::string(fields.empty() ? "'" : ", '") + std::string(f.mapping_field) + "'";
  // Most frequent first; among equal counts the most recently confirmed one.
  auto q = s.statement("SELECT field, original_value, corrected_value, occurrence_count FROM correction_mappings "
                       "WHERE auto_apply = 1 AND field IN (" + fields + ") "
                       "ORDER BY occurrence_count DESC, updated_at DESC, id");
  auto log = logging::get("ordvena.analysis");
  while (q.executeStep()) {
    const std::string field = q.getColumn(0).getString();
    // One correction per field, the first match in the sort order. It also prevents chains: after
    // A has become B, a pair B to C is no longer tried.
    if (std::find(applied.begin(), applied.end(), field) != applied.end()) continue;
    auto* slot = analysis_slot(analysis, field);
    // A value the model did not find stays absent; corrections replace values but never fill gaps.
    if (!slot || !*slot) continue;
    const std::string original = q.getColumn(1).getString();
    // Compared here and not in the query, because the folding of case and blanks is done by
    // comparison_form.
    if (comparison_form(**slot) != comparison_form(original)) continue;
    const std::string corrected = q.getColumn(2).getString();
    const int count = q.getColumn(3).getInt();
    *slot = corrected;
    // The archive takes the corrected scope as certain (a keyword match in the text still wins).
    if (field == "filing_scope") analysis.filing_scope_confidence = 1.0;
    log->info("Auto-Korrektur angewendet: {} '{}' -> '{}' ({}x korrigiert)", field, original, corrected, count);
    applied.push_back(field);
  }
  return applied;
}

std::map<std::string, TagDecisions> load_tag_decisions(db::Session& s, const std::vector<std::string>& document_ids) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& id : document_ids) {
    // Keeps the first occurrence of each id, so a repeated one is not queried again in a later
    // chunk.
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::map<std::string, TagDecisions> out;
  // Creates an empty entry per id, so the result also holds documents without any decision.
  for (const auto& id : ids) out[id];
  for (std::size_t start = 0; start < ids.size(); start += kTagDecisionChunk) {
    // 1200 ids are read as 0 to 500, 500 to 1000 and 1000 to 1200, the end being exclusive.
    const auto end = std::min(ids.size(), start + kTagDecisionChunk);
    load_chunk(s, std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                           ids.begin() + static_cast<std::ptrdiff_t>(end)),
               out);
  }
  return out;
}

std::vector<std::string> manual_tag_names(db::Session& s, const std::string& document_id) {
  auto decisions = load_tag_decisions(s, {document_id});
  // These are the comparison keys, trimmed and in lower case, not the names as displayed.
  const auto& added = decisions[document_id].added;
  return {added.begin(), added.end()};  // std::set keeps them sorted
}

}  // namespace ordvena::review
