/*
 * Keeps the result of a repeated analysis as a proposal and works out, at each reading, how it
 * differs from the document as it stands now. record_new_analysis stores the raw analysis rather
 * than the differences; listing, checking and applying then run through load_inputs and
 * make_plans, so preview and apply follow the same rules. What the user decided by hand reaches
 * the plan as a ProtectionContext and holds the document's values in place. apply_proposal copies
 * a moved file first, then writes the accepted fields, the review state and the audit entry in one
 * transaction, and removes the old file last. State is held in the database session alone, and a
 * proposal's id tells whether it was replaced in the meantime.
 */
#include "reanalysis/proposal_store.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <filesystem>

#include "analysis/date_utils.hpp"
#include "analysis/normalize.hpp"
#include "analysis/result.hpp"
#include "archive/filing.hpp"
#include "archive/scopes.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "db/audit.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "search/fts_index.hpp"
#include "split/lifecycle.hpp"
#include "tax/year.hpp"

namespace ordvena::reanalysis {
namespace {

namespace fs = std::filesystem;

auto log() { return logging::get("ordvena.reanalysis"); }

struct Label {
  std::string_view field;
  std::string_view label;
};
// The array size is fixed at 16, so it has to grow with a new entry. A field without an entry is
// shown under its raw key by field_label.
constexpr std::array<Label, 16> FIELD_LABELS{{
    {"document_type", "Dokumenttyp"},
    {"title", "Titel"},
    {"issuer", "Aussteller"},
    {"document_date", "Datum"},
    {"amount", "Betrag"},
    {"currency", "Währung"},
    {"summary", "Zusammenfassung"},
    {"tax_relevant", "Steuerrelevant"},
    {"tax_category", "Steuerkategorie"},
    {"tax_year", "Steuerjahr"},
    {"recipient", "Empfänger"},
    {"reference_number", "Referenznummer"},
    {"filing_scope_id", "Ablagebereich"},
    {"tags", "Tags"},
    {"warranty", "Garantie"},
    {"ocr_text", "Erkannter Text"},
}};

// Takes the year from the caller's time instead of the clock, so one run works with one point in
// time throughout.
int current_year(UtcTime now) { return static_cast<int>(now.date().year()); }

// An absent value becomes JSON null, while an empty text stays an empty text; comparable() later
// treats the two as equal.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The twelve re-analysed values of a document, as stored or as a new analysis would store them.
struct Values {
  db::DocumentType document_type = db::DocumentType::SONSTIGES;
  std::string title;
  std::optional<std::string> issuer;
  std::optional<db::Date> document_date;
  std::optional<Money> amount;
  std::string currency = "EUR";
  std::optional<std::string> summary;
  bool tax_relevant = false;
  std::optional<db::TaxCategory> tax_category;
  std::optional<int> tax_year;
  std::optional<std::string> recipient;
  std::optional<std::string> reference_number;
};

// Copies the stored values unchanged. The normalising happens on the analysis side alone, in
// analysis_values.
Values document_values(const db::Document& d) {
  Values v;
  v.document_type = d.document_type;
  v.title = d.title;
  v.issuer = d.issuer;
  v.document_date = d.document_date;
  v.amount = d.amount;
  v.currency = d.currency;
  v.summary = d.summary;
  v.tax_relevant = d.tax_relevant;
  v.tax_category = d.tax_category;
  v.tax_year = d.tax_year;
  v.recipient = d.recipient;
  v.reference_number = d.reference_number;
  return v;
}

// The analysis converted the way filing converts it.
Values analysis_values(const analysis::AnalysisResult& a, const db::Document& d) {
  Values v;
  // A document type text that matches no enum value falls back to SONSTIGES, so the type is set
  // whatever the model answered.
  v.document_type = db::enum_from_db<db::DocumentType>(a.document_type).value_or(db::DocumentType::SONSTIGES);
  // A missing or blank title is replaced by the original file name, so applying a proposal cannot
  // leave the document with a blank title from the model.
  v.title = a.title && !str::is_blank(*a.title) ? *a.title : d.original_filename;
  v.issuer = a.sender;
  v.document_date = analysis::parse_date_lenient(a.document_date ? std::optional<std::string_view>(*a.document_date)
                                                                  : std::nullopt);
  v.amount = a.amount;
  v.currency = analysis::normalize_currency(a.currency ? std::optional<std::string_view>(*a.currency) : std::nullopt)
                   .value_or(std::string(analysis::DEFAULT_CURRENCY));
  v.summary = a.summary;
  v.tax_relevant = a.tax_relevant;
  // Two steps: the model's wording is first normalised to a known category text, then turned into
  // the enum. If either step finds nothing, the category stays empty.
  if (auto c = analysis::normalize_tax_category(a.tax_category ? std::optional<std::string_view>(*a.tax_category)
                                                                : std::nullopt)) {
    v.tax_category = db::enum_from_db<db::TaxCategory>(*c);
  }
  v.tax_year = a.tax_year;
  v.recipient = a.recipient;
  v.reference_number = a.reference_number;
  return v;
}

// Gives one field in the form used for the comparison and the preview. Dates, amounts and enums go
// out as text. An unknown name yields null on both sides of a comparison and so never counts as a
// change; a new entry in REANALYZED_FIELDS therefore needs a branch here, in take_field and in
// write_fields.
Json value_json(const Values& v, std::string_view field) {
  if (field == "document_type") return std::string(db::to_db(v.document_type));
  if (field == "title") return v.title;
  if (field == "issuer") return opt_json(v.issuer);
  if (field == "document_date") return v.document_date ? Json(db::date_to_db(*v.document_date)) : Json(nullptr);
  if (field == "amount") return v.amount ? Json(v.amount->to_string()) : Json(nullptr);
  if (field == "currency") return v.currency;
  if (field == "summary") return opt_json(v.summary);
  if (field == "tax_relevant") return v.tax_relevant;
  if (field == "tax_category") return v.tax_category ? Json(std::string(db::to_db(*v.tax_category))) : Json(nullptr);
  if (field == "tax_year") return v.tax_year ? Json(*v.tax_year) : Json(nullptr);
  if (field == "recipient") return opt_json(v.recipient);
  if (field == "reference_number") return opt_json(v.reference_number);
  return nullptr;
}

// The form in which two values are compared: texts trimmed, an empty text equal to null.
Json comparable(const Json& v) {
  // For example " Rechnung " and "Rechnung" compare equal, and so do "" and null. Numbers and
  // booleans pass through as they are.
  if (v.is_string()) {
    std::string t = str::trim(v.get<std::string>());
    if (t.empty()) return nullptr;
    return t;
  }
  return v;
}

// Copies a single field between two sets of values, which lets make_plan leave out protected
// fields one by one. An unknown name changes nothing.
void take_field(Values& to, const Values& from, std::string_view field) {
  if (field == "document_type") to.document_type = from.document_type;
  else if (field == "title") to.title = from.title;
  else if (field == "issuer") to.issuer = from.issuer;
  else if (field == "document_date") to.document_date = from.document_date;
  else if (field == "amount") to.amount = from.amount;
  else if (field == "currency") to.currency = from.currency;
  else if (field == "summary") to.summary = from.summary;
  else if (field == "tax_relevant") to.tax_relevant = from.tax_relevant;
  else if (field == "tax_category") to.tax_category = from.tax_category;
  else if (field == "tax_year") to.tax_year = from.tax_year;
  else if (field == "recipient") to.recipient = from.recipient;
  else if (field == "reference_number") to.reference_number = from.reference_number;
}

// Leaves out the row id and the reminder flags, so two warranties that differ only in those count
// as equal and make no change entry.
Json warranty_json(const std::optional<db::WarrantyInfo>& w) {
  if (!w) return nullptr;
  Json j = Json::object();
  j["product_name"] = w->product_name;
  j["purchase_date"] = db::date_to_db(w->purchase_date);
  j["warranty_end_date"] = db::date_to_db(w->warranty_end_date);
  j["warranty_type"] = std::string(db::to_db(w->warranty_type));
  j["warranty_duration_months"] = w->warranty_duration_months;
  j["retailer"] = opt_json(w->retailer);
  return j;
}

// A scope id that is not in the list keeps its id with a null name, so the preview can still show
// that the document was assigned to something.
Json scope_json(const std::optional<std::string>& id, const std::vector<archive::ScopeRecord>& scopes) {
  if (!id) return nullptr;
  Json name = nullptr;
  for (const auto& r : scopes)
    if (r.id == *id) name = r.name;
  return Json{{"id", *id}, {"name", name}};
}

// Takes its own copy to sort, so the caller's list keeps its order.
Json sorted_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return Json(names);
}

// What the changes are computed from besides the document and the proposal.
struct Inputs {
  ProtectionContext protection;
  // The scopes offered to the matching; when empty, make_plan skips the filing scope altogether.
  std::vector<archive::ScopeRecord> scopes;
  std::vector<std::string> tags;  // current tag names
  // None when the document has no warranty row; write_warranty then inserts instead of updating.
  std::optional<db::WarrantyInfo> warranty;
};

std::vector<std::string> document_tag_names(db::Session& s, const std::string& document_id) {
  std::vector<std::string> out;
  auto q = s.statement(
      "SELECT t.name FROM tags t JOIN document_tags dt ON dt.tag_id = t.id WHERE dt.document_id = ? ORDER BY t.name");
  q.bind(1, document_id);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::optional<db::WarrantyInfo> document_warranty(db::Session& s, const std::string& document_id) {
  auto q = s.statement("SELECT * FROM warranty_info WHERE document_id = ?");
  q.bind(1, document_id);
  if (q.executeStep()) return db::read_warranty_info(q);
  return std::nullopt;
}

// A caller that handles many documents passes the scopes it has already loaded, as
// list_visible_proposals does; with a null pointer they are read here.
Inputs load_inputs(db::Session& s, const db::Document& doc, const std::vector<archive::ScopeRecord>* scopes) {
  Inputs in;
  in.protection = load_protection(s, doc);
  in.scopes = scopes ? *scopes : archive::scopes_for_analysis(s);
  in.tags = document_tag_names(s, doc.id);
  in.warranty = document_warranty(s, doc.id);
  return in;
}

// The plan: what an apply would store, and the differences to the document.
struct Plan {
  // All twelve values, with the document's own value wherever a field is protected.
  Values target;
  std::vector<FieldChange> changes;
  // Set together with the "filing_scope_id" entry in changes; empty when the document stays where
  // it is.
  std::optional<archive::ScopeRecord> new_scope;
  // Kept even when no new scope follows from it, because replace_questions builds the scope
  // question from it.
  archive::ScopeMatch scope_match;
  // The full set of tags after an apply, not just the additions.
  std::vector<std::string> target_tags;
  std::optional<db::WarrantyInfo> target_warranty;

  // The pointer leads into the changes vector and is valid only as long as that vector is not
  // altered.
  [[nodiscard]] const FieldChange* change(std::string_view field) const {
    for (const auto& c : changes)
      if (c.field == field) return &c;
    return nullptr;
  }
};

// Builds the target values first and derives the change list from them. It takes no session and
// works only on what load_inputs gathered, so it can run twice on the same inputs: once as
// proposed, once with reject_date for a user who declines the new date.
Plan make_plan(const db::Document& doc, const Proposal& proposal, const analysis::AnalysisResult& analysis,
               const Inputs& in, bool reject_date, UtcTime now) {
  const auto& prot = in.protection;
  const Values current = document_values(doc);
  const Values proposed = analysis_values(analysis, doc);
  Plan plan;
  // Starting from the current values is what protects a field: a protected one is simply not
  // overwritten in the loop below.
  plan.target = current;
  for (auto field : REANALYZED_FIELDS) {
    if (!prot.is_protected(field)) take_field(plan.target, proposed, field);
  }
  // The old date has to be back in place before base_date is taken, since the tax year and the
  // warranty below are both worked out from base_date.
  if (reject_date) plan.target.document_date = current.document_date;
  const std::optional<db::Date> base_date = plan.target.document_date;
  // The loop above has copied the analysis' tax year as it is; here a missing one is derived when
  // the target is tax relevant. The target's flag decides, not the analysis' one: if the user has
  // fixed tax_relevant to false, no year is derived, even if the model says true. Without a year
  // and without tax relevance the field becomes empty.
  if (!prot.is_protected("tax_year")) {
    std::optional<int> year = proposed.tax_year;
    if (!year && plan.target.tax_relevant) year = tax::derive_tax_year_for(doc, base_date, current_year(now));
    plan.target.tax_year = year;
  }

  for (auto field : REANALYZED_FIELDS) {
    if (prot.is_protected(field)) continue;
    // The comparison uses the trimmed form, but the entry carries the values themselves, so the
    // preview shows what would really be stored.
    Json old_value = value_json(current, field);
    Json new_value = value_json(plan.target, field);
    if (comparable(old_value) != comparable(new_value)) {
      plan.changes.push_back(FieldChange{std::string(field), std::move(old_value), std::move(new_value), std::nullopt});
    }
  }

  // Filing scope: a real decision only, never the mere fallback while the document lies in a scope.
  if (!in.scopes.empty() && !prot.is_protected("filing_scope_id")) {
    // The matching looks at newly recognised text when the proposal brings one, otherwise at the
    // text stored with the document.
    const std::optional<std::string> text = proposal.ocr_text ? proposal.ocr_text : std::optional(doc.ocr_text);
    plan.scope_match = archive::match_scope(in.scopes, text, analysis, prot.forced_scope_id);
    const auto& m = plan.scope_match;
    // True only if the document's scope is still in the list. A document whose scope is no longer
    // listed is treated like one without a scope and may receive the default.
    bool in_existing_scope = false;
    for (const auto& r : in.scopes)
      if (doc.filing_scope_id && r.id == *doc.filing_scope_id) in_existing_scope = true;
    // With a document in listed scope A, a match on B by any source other than "default" proposes
    // B, while a "default" match on B proposes nothing. If the document has no scope, the default
    // match is proposed too.
    if (m.scope_id && m.scope_id != doc.filing_scope_id && !(m.source == "default" && in_existing_scope)) {
      for (const auto& r : in.scopes)
        if (r.id == *m.scope_id) plan.new_scope = r;
      // An id that is not found among the scopes produces neither a new scope nor a change entry,
      // so apply_proposal always has the slug it needs for the move.
      if (plan.new_scope) {
        plan.changes.push_back(FieldChange{"filing_scope_id", scope_json(doc.filing_scope_id, in.scopes),
                                           scope_json(m.scope_id, in.scopes), std::nullopt});
      }
    }
  }

  // Tags: the user's additions stay, the user's removals never come back.
  {
    // Example: the document has the tags a, c and d, the user added c and once removed b, and the
    // analysis names a and b. The target is a and c: b is held back by the removal, c stays as the
    // user's own, and d goes because neither the analysis nor the user supports it.
    std::set<std::string> target;
    for (const auto& name : archive::normalize_tag_names(analysis.tags))
      if (!prot.tags.removed.count(name)) target.insert(name);
    // Walks over the current tags, so an added tag that the document no longer carries is not
    // brought back.
    for (const auto& name : in.tags)
      if (prot.tags.added.count(name)) target.insert(name);
    plan.target_tags.assign(target.begin(), target.end());
    // Compared as sets, so a different order or a repeated name is no change.
    const std::set<std::string> current_tags(in.tags.begin(), in.tags.end());
    if (current_tags != target) {
      plan.changes.push_back(FieldChange{"tags", sorted_list(in.tags), sorted_list(plan.target_tags), std::nullopt});
    }
  }

  if (!prot.warranty_protected()) {
    // An analysis without warranty data is passed on as null. If no warranty comes out of it while
    // the document has one, that is a change too, and applying it deletes the row.
    plan.target_warranty = archive::build_warranty(analysis.warranty_info.value_or(Json(nullptr)), base_date, doc.id);
    Json old_w = warranty_json(in.warranty);
    Json new_w = warranty_json(plan.target_warranty);
    if (old_w != new_w) plan.changes.push_back(FieldChange{"warranty", std::move(old_w), std::move(new_w), std::nullopt});
  } else {
    // One protected warranty field keeps the whole record, so no mixture of the user's and the
    // model's values can arise.
    plan.target_warranty = in.warranty;
  }

  // Compared exactly, without the trimming used for the other texts: a difference in white space
  // alone is listed here. A proposal made without new text makes no entry.
  if (proposal.ocr_text && *proposal.ocr_text != doc.ocr_text) {
    plan.changes.push_back(FieldChange{"ocr_text",
                                       Json{{"text", doc.ocr_text}, {"confidence", doc.ocr_confidence}},
                                       Json{{"text", *proposal.ocr_text},
                                            {"confidence", proposal.ocr_confidence ? Json(*proposal.ocr_confidence)
                                                                                   : Json(nullptr)}},
                                       std::nullopt});
  }

  // Field order of the listing.
  std::stable_sort(plan.changes.begin(), plan.changes.end(), [](const FieldChange& a, const FieldChange& b) {
    // A field's place in PROPOSAL_FIELDS is its sort key; a name missing there gets the end
    // position and sorts last.
    auto pos = [](const std::string& f) {
      return std::find(PROPOSAL_FIELDS.begin(), PROPOSAL_FIELDS.end(), f) - PROPOSAL_FIELDS.begin();
    };
    return pos(a.field) < pos(b.field);
  });
  return plan;
}

// The plan and, when it changes the date, the plan for a rejected date; the first carries the
// "without_new_date" hints so that the preview shows exactly what an apply stores.
struct Plans {
  Plan main;
  // Present only when the main plan changes the document date; otherwise rejecting the date makes
  // no difference.
  std::optional<Plan> without_date;
};

// Computes the second plan only when there is a new date to reject, and compares it with the first
// for the two fields that depend on the date.
Plans make_plans(const db::Document& doc, const Proposal& proposal, const Inputs& in, UtcTime now) {
  const auto analysis = analysis::AnalysisResult::from_dict(proposal.analysis);
  Plans p;
  p.main = make_plan(doc, proposal, analysis, in, false, now);
  if (p.main.change("document_date")) {
    p.without_date = make_plan(doc, proposal, analysis, in, true, now);
    for (auto& c : p.main.changes) {
      if (c.field != "tax_year" && c.field != "warranty") continue;
      // Example: if the main plan sets the tax year to 2024 and the plan with the old date sets
      // 2023, the hint is {"new": 2023}. If the second plan leaves the stored year alone, the hint
      // is {"unchanged": true}. If both plans give 2024, there is no hint.
      const FieldChange* alt = p.without_date->change(c.field);
      if (!alt) c.without_new_date = Json{{"unchanged", true}};
      else if (alt->new_value != c.new_value) c.without_new_date = Json{{"new", alt->new_value}};
    }
  }
  return p;
}

// Reads the columns by name, so the query may join other tables as long as the proposal's own
// column names stay unambiguous.
Proposal read_proposal(SQLite::Statement& q) {
  Proposal p;
  p.id = q.getColumn("id").getString();
  p.document_id = q.getColumn("document_id").getString();
  p.model = q.getColumn("model").getString();
  p.with_ocr = db::get_bool(q.getColumn("with_ocr"));
  try {
    p.analysis = Json::parse(q.getColumn("analysis").getString());
  } catch (const std::exception&) {
    // An analysis text that cannot be parsed is read as an empty object, so one damaged row does
    // not make the whole listing fail.
    p.analysis = Json::object();
  }
  p.ocr_text = db::opt_string(q.getColumn("ocr_text"));
  p.ocr_confidence = db::opt_double(q.getColumn("ocr_confidence"));
  p.ocr_note = db::opt_string(q.getColumn("ocr_note"));
  p.run_id = db::opt_string(q.getColumn("run_id"));
  // A missing time falls back to the default UtcTime value instead of failing the read.
  p.created_at = db::opt_time(q.getColumn("created_at")).value_or(UtcTime{});
  return p;
}

// ---- apply: the writes ----

void write_fields(db::Session& s, const std::string& id, const Values& v, const std::vector<std::string>& fields) {
  // Builds the statement in one pass over the fields and binds the values in a second pass. Both
  // walk the same list in the same order, and that order alone ties a value to its placeholder.
  std::vector<std::string> sets;
  for (const auto& f : fields)
    if (std::find(REANALYZED_FIELDS.begin(), REANALYZED_FIELDS.end(), f) != REANALYZED_FIELDS.end())
      sets.push_back(f + " = ?");  // column names from the fixed field list only
  // Without a column there is nothing to update, and the SET list would begin with a comma. The
  // document's change time also stays as it is.
  if (sets.empty()) return;
  auto q = s.statement("UPDATE documents SET " + str::join(sets, ", ") + ", " + std::string(db::SET_UPDATED_AT_NOW) +
                       " WHERE id = ?");
  // The counter moves only when a value is bound. For title and amount the placeholders are 1 and
  // 2, and the document id below takes 3. A field accepted into the SET list without a branch here
  // would shift all the values after it.
  int i = 1;
  for (const auto& f : fields) {
    if (f == "document_type") q.bind(i++, std::string(db::to_db(v.document_type)));
    else if (f == "title") q.bind(i++, v.title);
    else if (f == "issuer") db::bind_opt(q, i++, v.issuer);
    else if (f == "document_date") db::bind_date(q, i++, v.document_date);
    else if (f == "amount") db::bind_money(q, i++, v.amount);
    else if (f == "currency") q.bind(i++, v.currency);
    else if (f == "summary") db::bind_opt(q, i++, v.summary);
    else if (f == "tax_relevant") db::bind_bool(q, i++, v.tax_relevant);
    else if (f == "tax_category") db::bind_enum(q, i++, v.tax_category);
    else if (f == "tax_year") db::bind_opt(q, i++, v.tax_year);
    else if (f == "recipient") db::bind_opt(q, i++, v.recipient);
    else if (f == "reference_number") db::bind_opt(q, i++, v.reference_number);
  }
  q.bind(i, id);
  q.exec();
}

// Writes only the difference between the two lists, so links that stay are not touched.
void write_tags(db::Session& s, const std::string& id, const std::vector<std::string>& current,
                const std::vector<std::string>& target) {
  const std::set<std::string> want(target.begin(), target.end());
  const std::set<std::string> have(current.begin(), current.end());
  for (const auto& name : have) {
    if (want.count(name)) continue;
    // Removes the link alone; the row in tags stays, since other documents may use it.
    auto q = s.statement("DELETE FROM document_tags WHERE document_id = ? AND tag_id IN (SELECT id FROM tags WHERE name = ?)");
    q.bind(1, id);
    q.bind(2, name);
    q.exec();
  }
  for (const auto& name : want) {
    if (have.count(name)) continue;
    {
      // The tag must exist before it can be linked. OR IGNORE passes over a row that would violate
      // a constraint instead of raising an error, so a name already held under a unique constraint
      // keeps its row and its flag.
      auto ins = s.statement("INSERT OR IGNORE INTO tags (name, is_auto_generated) VALUES (?, 1)");
      ins.bind(1, name);
      ins.exec();
    }
    // The id comes from a lookup by name, so the statement works alike for a tag just created and
    // for one that was there before.
    auto link = s.statement("INSERT OR IGNORE INTO document_tags (document_id, tag_id) SELECT ?, id FROM tags WHERE name = ?");
    link.bind(1, id);
    link.bind(2, name);
    link.exec();
  }
}

// Three cases: no target deletes the row, no current warranty inserts one under a new id, and
// otherwise the existing row is updated in place.
void write_warranty(db::Session& s, const std::string& id, const std::optional<db::WarrantyInfo>& current,
                    const std::optional<db::WarrantyInfo>& target) {
  if (!target) {
    auto q = s.statement("DELETE FROM warranty_info WHERE document_id = ?");
    q.bind(1, id);
    q.exec();
    return;
  }
  if (!current) {
    auto q = s.statement(
        "INSERT INTO warranty_info (id, document_id, product_name, purchase_date, warranty_end_date, warranty_type, "
        "warranty_duration_months, retailer) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, db::new_uuid());
    q.bind(2, id);
    q.bind(3, target->product_name);
    db::bind_date(q, 4, target->purchase_date);
    db::bind_date(q, 5, target->warranty_end_date);
    q.bind(6, std::string(db::to_db(target->warranty_type)));
    q.bind(7, target->warranty_duration_months);
    db::bind_opt(q, 8, target->retailer);
    q.exec();
    return;
  }
  // Starts from the stored record so that its id and its reminder flags survive; the other values
  // are replaced from the target.
  db::WarrantyInfo w = *current;
  w.product_name = target->product_name;
  w.purchase_date = target->purchase_date;
  w.warranty_type = target->warranty_type;
  w.warranty_duration_months = target->warranty_duration_months;
  w.retailer = target->retailer;
  // The flags are reset only for a different end date. Resetting them for a mere change of product
  // name or retailer would make reminders that were already sent come again.
  if (w.warranty_end_date != target->warranty_end_date) {
    w.warranty_end_date = target->warranty_end_date;
    db::rearm_reminders(w);  // a new end date deserves its reminders again
  }
  auto q = s.statement(
      "UPDATE warranty_info SET product_name = ?, purchase_date = ?, warranty_end_date = ?, warranty_type = ?, "
      "warranty_duration_months = ?, retailer = ?, reminder_sent = ?, reminder_90d_sent = ?, reminder_30d_sent = ?, "
      "reminder_0d_sent = ? WHERE id = ?");
  q.bind(1, w.product_name);
  db::bind_date(q, 2, w.purchase_date);
  db::bind_date(q, 3, w.warranty_end_date);
  q.bind(4, std::string(db::to_db(w.warranty_type)));
  q.bind(5, w.warranty_duration_months);
  db::bind_opt(q, 6, w.retailer);
  db::bind_bool(q, 7, w.reminder_sent);
  db::bind_bool(q, 8, w.reminder_90d_sent);
  db::bind_bool(q, 9, w.reminder_30d_sent);
  db::bind_bool(q, 10, w.reminder_0d_sent);
  // Addressed by the id of the row that was read, not by the document.
  q.bind(11, w.id);
  q.exec();
}

// A copy of one stored question, which lets replace_questions finish reading before it deletes
// anything.
struct QuestionRow {
  std::string id;
  std::string question;
  std::optional<std::string> field;
  bool answered = false;
};

// Replaces the open questions of the replaced fields with the new analysis' questions; returns
// whether any open question was kept or added.
bool replace_questions(db::Session& s, const db::Document& doc, const analysis::AnalysisResult& analysis,
                       const std::vector<std::string>& applied, const Plan& plan,
                       const std::vector<archive::ScopeRecord>& scopes) {
  // Works in three rounds: sort the stored questions into kept and deleted, add those of the new
  // analysis that fit, and finally add a scope question if the scope was changed. Questions on a
  // field the user rejected stay as they are.
  std::set<std::string> replaced(applied.begin(), applied.end());
  const bool scope_applied = replaced.count("filing_scope_id") > 0;
  // Questions about the scope carry the key "filing_scope", while the proposal calls the field
  // "filing_scope_id". Without this second name they would not be recognised as replaced.
  if (scope_applied) replaced.insert("filing_scope");

  // The rows are collected first so that the query is closed before the loop below deletes from
  // the same table.
  std::vector<QuestionRow> rows;
  {
    auto q = s.statement("SELECT id, question, field_affected, is_answered FROM review_questions WHERE document_id = ?");
    q.bind(1, doc.id);
    while (q.executeStep()) {
      QuestionRow r;
      r.id = q.getColumn(0).getString();
      r.question = q.getColumn(1).getString();
      r.field = db::opt_string(q.getColumn(2));
      // A blank field is treated like a missing one: the question belongs to the document as a
      // whole.
      if (r.field && str::is_blank(*r.field)) r.field.reset();
      r.answered = db::get_bool(q.getColumn(3));
      rows.push_back(std::move(r));
    }
  }
  std::set<std::string> kept_texts;
  bool kept_scope_question = false;
  bool any_open = false;
  for (const auto& r : rows) {
    // Answered questions are never deleted. Their text is remembered as well, so the new analysis
    // does not put the same question to the user again.
    if (r.answered) {
      kept_texts.insert(r.question);
      if (r.field == "filing_scope") kept_scope_question = true;
      continue;
    }
    // An open question without a field belonged to the former analysis as a whole and goes
    // whenever something is applied; one with a field goes only if that field was applied.
    if (!r.field || replaced.count(*r.field)) {
      auto d = s.statement("DELETE FROM review_questions WHERE id = ?");
      d.bind(1, r.id);
      d.exec();
      continue;
    }
    kept_texts.insert(r.question);
    if (*r.field == "filing_scope") kept_scope_question = true;
    any_open = true;
  }
  for (const auto& q : archive::analysis_questions(analysis.review_questions)) {
    if (kept_texts.count(q.question)) continue;
    // A question on a field that was not applied is left out, because it concerns a value the
    // document did not receive. With only title applied, a new question on amount is dropped,
    // while one without a field is added.
    if (q.field_affected && !str::is_blank(*q.field_affected) && !replaced.count(*q.field_affected)) continue;
    archive::add_review_question(s, doc.id, q);
    kept_texts.insert(q.question);
    any_open = true;
  }
  // Open scope questions were deleted above when the scope was applied, so a kept one can only be
  // an answered one here. In that case the user has already decided and is not asked again.
  if (scope_applied && !kept_scope_question) {
    if (auto q = archive::build_scope_question(plan.scope_match, analysis, scopes)) {
      archive::add_review_question(s, doc.id, *q);
      any_open = true;
    }
  }
  return any_open;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string field_label(std::string_view field) {
  for (const auto& l : FIELD_LABELS)
    if (l.field == field) return std::string(l.label);
  // An unknown key is returned as its own label, so a caller has something to show in any case.
  return std::string(field);
}

bool is_proposal_field(std::string_view field) {
  return std::find(PROPOSAL_FIELDS.begin(), PROPOSAL_FIELDS.end(), field) != PROPOSAL_FIELDS.end();
}

bool is_text_only_field(std::string_view field) {
  return std::find(TEXT_ONLY_FIELDS.begin(), TEXT_ONLY_FIELDS.end(), field) != TEXT_ONLY_FIELDS.end();
}

ReanalysisLLMError llm_error_for(const std::string& kind_text, const std::string& model) {
  // The start value also serves as the answer for a text that matches no kind: it is reported as
  // an invalid response. The loop finds the kind by comparing with the same to_string that writes
  // it.
  ai::OllamaErrorKind kind = ai::OllamaErrorKind::INVALID_RESPONSE;
  for (auto k : {ai::OllamaErrorKind::UNREACHABLE, ai::OllamaErrorKind::TIMEOUT, ai::OllamaErrorKind::MODEL_MISSING,
                 ai::OllamaErrorKind::SERVER_ERROR, ai::OllamaErrorKind::BAD_REQUEST,
                 ai::OllamaErrorKind::INVALID_RESPONSE}) {
    if (kind_text == ai::to_string(k)) kind = k;
  }
  return ReanalysisLLMError(std::string(LLM_FAILED_PREFIX) + ai::user_message_for(kind, model) + LLM_FAILED_SUFFIX,
                            kind);
}

bool ProtectionContext::warranty_protected() const {
  // rfind with position 0 checks only the start of the text, so this is a prefix test. A single
  // match protects the whole warranty.
  for (const auto& f : protected_fields)
    if (f.rfind(db::WARRANTY_AUDIT_PREFIX, 0) == 0) return true;
  return false;
}

// Gathers from several tables what the user has settled by hand: edited fields from the audit log,
// tag decisions, and the scope given by a mail account or by a manually split original.
ProtectionContext load_protection(db::Session& s, const db::Document& doc) {
  ProtectionContext c;
  {
    // Each key in the details of an UPDATED entry counts as a protected field, so the keys written
    // there have an effect on later proposals. Entries of the kind REANALYZED are not read, which
    // is why values taken over from a proposal can be proposed anew next time.
    auto q = s.statement("SELECT details FROM audit_log WHERE document_id = ? AND action = 'UPDATED' AND details IS NOT NULL");
    q.bind(1, doc.id);
    while (q.executeStep()) {
      try {
        const Json details = Json::parse(q.getColumn(0).getString());
        // Details that are valid JSON but no object have no keys to read and protect nothing.
        if (!details.is_object()) continue;
        for (auto it = details.begin(); it != details.end(); ++it) c.protected_fields.insert(it.key());
      } catch (const std::exception&) {
        // A details text that is no JSON names no field.
      }
    }
  }
  c.tags = review::load_tag_decisions(s, {doc.id})[doc.id];

  // The scope of the mail account that delivered the document, else that of a manually split original.
  {
    auto q = s.statement(
        "SELECT ea.filing_scope_id FROM processing_jobs pj JOIN email_accounts ea ON ea.id = pj.email_account_id "
        "WHERE pj.document_id = ? AND ea.filing_scope_id IS NOT NULL LIMIT 1");
    q.bind(1, doc.id);
    if (q.executeStep()) c.forced_scope_id = q.getColumn(0).getString();
  }
  if (auto original = split::manual_split_original(s, doc.split_batch_id)) {
    // The mail account goes first; the scope of the original only fills the gap when no account
    // supplied one.
    if (!c.forced_scope_id) c.forced_scope_id = original->filing_scope_id;
    // Tags the user gave the original were handed to its parts as the user's own.
    auto decisions = review::load_tag_decisions(s, {original->id})[original->id];
    c.tags.added.insert(decisions.added.begin(), decisions.added.end());
  }
  return c;
}

// Nothing computed here is stored. After an edit by the user the same proposal may yield fewer
// changes, or none.
std::vector<FieldChange> compute_changes(db::Session& s, const db::Document& doc, const Proposal& proposal,
                                         const config::Settings& /*settings*/, UtcTime now) {
  const Inputs in = load_inputs(s, doc, nullptr);
  return make_plans(doc, proposal, in, now).main.changes;
}

// False for an empty list as well, so a proposal without changes and one with changes in text-only
// fields are treated alike: neither is shown.
bool is_substantive(const std::vector<FieldChange>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const FieldChange& c) { return !is_text_only_field(c.field); });
}

// Does not look at the document's state; callers check that themselves, whereas get_open_proposal
// leaves out deleted documents in its query.
std::optional<Proposal> find_proposal(db::Session& s, const std::string& document_id) {
  auto q = s.statement("SELECT * FROM reanalysis_proposals WHERE document_id = ?");
  q.bind(1, document_id);
  if (q.executeStep()) return read_proposal(q);
  return std::nullopt;
}

std::optional<Proposal> get_open_proposal(db::Session& s, const std::string& document_id) {
  auto q = s.statement(
      "SELECT p.* FROM reanalysis_proposals p JOIN documents d ON d.id = p.document_id "
      "WHERE p.document_id = ? AND d.status != 'DELETED'");
  q.bind(1, document_id);
  if (q.executeStep()) return read_proposal(q);
  return std::nullopt;
}

// Leaves the commit to the caller. record_new_analysis deletes the former proposal first, in the
// same transaction.
void insert_proposal(db::Session& s, const Proposal& p) {
  auto q = s.statement(
      "INSERT INTO reanalysis_proposals (id, document_id, model, with_ocr, analysis, ocr_text, ocr_confidence, "
      "ocr_note, run_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, p.id);
  q.bind(2, p.document_id);
  q.bind(3, p.model);
  db::bind_bool(q, 4, p.with_ocr);
  // The replace handler swaps invalid UTF-8 for the replacement character. With the default
  // handler, dump would throw on a model answer with broken bytes.
  q.bind(5, p.analysis.dump(-1, ' ', false, Json::error_handler_t::replace));
  db::bind_opt(q, 6, p.ocr_text);
  db::bind_opt(q, 7, p.ocr_confidence);
  db::bind_opt(q, 8, p.ocr_note);
  db::bind_opt(q, 9, p.run_id);
  db::bind_time(q, 10, p.created_at);
  q.exec();
}

// Finding no row is fine here, in contrast to the deletes by id, which treat a missing row as a
// conflict.
void delete_proposal_of(db::Session& s, const std::string& document_id) {
  auto q = s.statement("DELETE FROM reanalysis_proposals WHERE document_id = ?");
  q.bind(1, document_id);
  q.exec();
}

// Lists the newest first, with the id as second key so that proposals with the same time keep a
// fixed order. Changes are computed per document, and proposals with nothing substantive left are
// dropped.
std::vector<VisibleProposal> list_visible_proposals(db::Session& s, const config::Settings& /*settings*/, UtcTime now) {
  std::vector<std::pair<Proposal, db::Document>> rows;
  {
    auto q = s.statement(
        "SELECT p.*, d.id AS doc_id FROM reanalysis_proposals p JOIN documents d ON d.id = p.document_id "
        "WHERE d.status != 'DELETED' ORDER BY p.created_at DESC, p.id DESC");
    // All rows are read before the documents are looked up, so no further query runs while this
    // one is still being stepped through.
    std::vector<Proposal> proposals;
    while (q.executeStep()) proposals.push_back(read_proposal(q));
    for (auto& p : proposals) {
      if (auto d = db::find_active_document(s, p.document_id)) rows.emplace_back(std::move(p), std::move(*d));
    }
  }
  const auto scopes = archive::scopes_for_analysis(s);
  std::vector<VisibleProposal> out;
  for (auto& [p, d] : rows) {
    // The scopes were loaded once before the loop and are shared by all the documents.
    const Inputs in = load_inputs(s, d, &scopes);
    auto changes = make_plans(d, p, in, now).main.changes;
    if (!is_substantive(changes)) continue;
    out.push_back(VisibleProposal{std::move(p), d.title, std::move(changes)});
  }
  return out;
}

// Applies the same test as list_visible_proposals to a single document, so that a mark on the
// document and the listing agree.
bool has_visible_proposal(db::Session& s, const db::Document& doc, const config::Settings& settings, UtcTime now) {
  if (doc.status == db::DocumentStatus::DELETED) return false;
  auto p = find_proposal(s, doc.id);
  if (!p) return false;
  return is_substantive(compute_changes(s, doc, *p, settings, now));
}

// The raw analysis, the proposal's id and its run id are not part of the answer; a client
// addresses the proposal by its document.
Json proposal_response(const VisibleProposal& v) {
  Json changes = Json::array();
  for (const auto& c : v.changes) {
    changes.push_back(Json{{"field", c.field},
                           {"label", field_label(c.field)},
                           {"old", c.old_value},
                           {"new", c.new_value},
                           {"without_new_date", c.without_new_date ? *c.without_new_date : Json(nullptr)}});
  }
  Json j = Json::object();
  j["document_id"] = v.proposal.document_id;
  j["document_title"] = v.document_title;
  j["model"] = v.proposal.model;
  j["with_ocr"] = v.proposal.with_ocr;
  j["ocr_note"] = opt_json(v.proposal.ocr_note);
  j["created_at"] = v.proposal.created_at.to_iso();
  j["changes"] = std::move(changes);
  return j;
}

// Without a filter each proposal matches. A text-only field matches none, even if it is among the
// changes, in line with is_substantive, which does not count such fields either.
bool matches_field(const VisibleProposal& p, const std::optional<std::string>& field) {
  if (!field) return true;
  if (is_text_only_field(*field)) return false;
  return std::any_of(p.changes.begin(), p.changes.end(), [&](const FieldChange& c) { return c.field == *field; });
}

// Runs in a fixed order: plan, commit, copy files, write and commit, remove the old files. Without
// a field list everything is applied; an empty list rejects everything, which still removes the
// proposal and records the decision.
ApplyResult apply_proposal(db::Session& s, const std::string& document_id, const config::Settings& settings,
                           const std::optional<std::vector<std::string>>& fields, UtcTime now) {
  // Read: the document, its proposal and the plans.
  auto doc = db::find_active_document(s, document_id);
  if (!doc) throw ProposalNotFound();
  auto proposal = find_proposal(s, document_id);
  if (!proposal) throw ProposalNotFound();
  const Inputs in = load_inputs(s, *doc, nullptr);
  const Plans plans = make_plans(*doc, *proposal, in, now);
  const auto analysis = analysis::AnalysisResult::from_dict(proposal->analysis);

  ApplyResult result;
  for (const auto& c : plans.main.changes) {
    // Only fields that really change are sorted into the two lists. A requested name that is not
    // among the changes is passed over without an error.
    const bool wanted = !fields || std::find(fields->begin(), fields->end(), c.field) != fields->end();
    (wanted ? result.applied : result.rejected).push_back(c.field);
  }
  auto applied = [&](std::string_view f) {
    return std::find(result.applied.begin(), result.applied.end(), f) != result.applied.end();
  };
  // Taking the new tax year while declining the new date must not store a year that rests on the
  // declined date. The plan computed with the old date then supplies the values, as the
  // "without_new_date" hint announced.
  const bool date_rejected = plans.main.change("document_date") && !applied("document_date");
  const Plan& plan = date_rejected && plans.without_date ? *plans.without_date : plans.main;

  std::vector<archive::FileMove> moves;
  std::optional<std::string> new_scope_id;
  if (applied("filing_scope_id") && plans.main.new_scope) {
    std::error_code ec;
    // Checked before anything is written or copied, so a missing file ends the call with the
    // document unchanged.
    if (!fs::is_regular_file(doc->file_path, ec)) throw ProposalConflict(MISSING_FILE_MESSAGE);
    new_scope_id = plans.main.new_scope->id;
    // No move may be needed; then only the scope id changes and the path stays the same.
    if (auto move = archive::plan_move(*doc, plans.main.new_scope->slug, settings.ARCHIVE_DIR,
                                       archive::known_scope_slugs(s))) {
      moves.push_back(*move);
    }
  }
  // No lock is held while the file is copied; the delete-by-id below catches a proposal replaced
  // meanwhile.
  s.commit();
  // Nothing has been written to the database yet, so a failed copy needs no rollback and is passed
  // on as a conflict.
  try {
    archive::copy_files(moves);
  } catch (const archive::RelocationError& e) {
    throw ProposalConflict(e.what());
  }

  // From here on the changes take effect together or not at all: any exception ends in the handler
  // below, which removes the copies and rolls back.
  try {
    std::vector<std::string> fields_to_write;
    // Goes by the fixed field list, so tags, warranty, scope and text never get into write_fields;
    // they have their own steps below.
    for (auto f : REANALYZED_FIELDS)
      if (applied(f)) fields_to_write.emplace_back(f);
    write_fields(s, doc->id, plan.target, fields_to_write);
    if (applied("tags")) write_tags(s, doc->id, in.tags, plan.target_tags);
    if (applied("warranty")) write_warranty(s, doc->id, in.warranty, plan.target_warranty);
    // Scope and path change in one statement, so the row never names a scope whose folder does not
    // hold its file.
    if (new_scope_id) {
      auto q = s.statement("UPDATE documents SET filing_scope_id = ?, file_path = ?, " +
                           std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      q.bind(1, *new_scope_id);
      q.bind(2, moves.empty() ? doc->file_path : moves.front().target.string());
      q.bind(3, doc->id);
      q.exec();
    }
    if (applied("ocr_text") && proposal->ocr_text) {
      auto q = s.statement("UPDATE documents SET ocr_text = ?, ocr_confidence = ?, " +
                           std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      q.bind(1, *proposal->ocr_text);
      // A text without a known confidence is stored with 0.0.
      q.bind(2, proposal->ocr_confidence.value_or(0.0));
      q.bind(3, doc->id);
      q.exec();
    }
    // If everything was rejected, questions, confidence and review state stay untouched; the
    // model, the audit entry and the removal of the proposal follow all the same.
    if (!result.applied.empty()) {
      // Read again because the statements above have changed the row; the copy from the start
      // still holds the old values. ensure_tax_year works on this fresh copy, and its year is
      // saved by the update below.
      auto updated = db::find_active_document(s, doc->id);
      if (!updated) throw ProposalNotFound();
      (void)tax::ensure_tax_year(*updated, current_year(now));
      const bool open_questions = replace_questions(s, *updated, analysis, result.applied, plans.main, in.scopes);
      db::ReviewStatus status = updated->review_status;
      // A document the user has already reviewed keeps that state, even if new questions were
      // added.
      if (status != db::ReviewStatus::REVIEWED) {
        // A partly applied proposal lets only the open questions decide: a rejected field cannot
        // send the document to review without a question.
        const bool review = (result.rejected.empty() && analysis.needs_review) || open_questions;
        // Example: the analysis asks for a review, one field was rejected and no question is open;
        // the result is OK. With nothing rejected, the same analysis gives NEEDS_REVIEW.
        status = review ? db::ReviewStatus::NEEDS_REVIEW : db::ReviewStatus::OK;
      }
      auto q = s.statement("UPDATE documents SET ai_confidence = ?, tax_year = ?, review_status = ?, " +
                           std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?");
      q.bind(1, analysis.confidence);
      db::bind_opt(q, 2, updated->tax_year);
      q.bind(3, std::string(db::to_db(status)));
      q.bind(4, doc->id);
      q.exec();
    }
    {
      // Done even when all fields were rejected: the document has been checked with this model
      // either way.
      auto q = s.statement("UPDATE documents SET analysis_model = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                           " WHERE id = ?");
      q.bind(1, proposal->model);
      q.bind(2, doc->id);
      q.exec();
    }
    {
      auto q = s.statement("DELETE FROM reanalysis_proposals WHERE id = ?");
      q.bind(1, proposal->id);
      // exec returns the number of rows deleted. A new analysis stores its proposal under a new
      // id, so 0 means this one was replaced or removed during the copying; the exception then
      // undoes all the writes above.
      if (q.exec() != 1) throw ProposalConflict(PROPOSAL_REPLACED_MESSAGE);
    }
    db::write_audit(s, doc->id, db::AuditAction::REANALYZED,
                    Json{{"applied", result.applied}, {"rejected", result.rejected}, {"model", proposal->model}});
    // Runs after the field, tag and text updates so that the index takes in the new values, and
    // before the commit so that both become valid together.
    if (!result.applied.empty()) search::reindex_document_fts(s, doc->id);
    s.commit();
  } catch (...) {
    // The originals have not been touched yet, so removing the copies restores the former state on
    // disk.
    archive::discard_copies(moves);
    s.rollback();
    throw;
  }
  // Only after the commit does the database point to the new place. Removing the old files any
  // earlier could leave a rolled-back document without its file.
  archive::remove_sources(moves, settings.ARCHIVE_DIR);
  result.moves = std::move(moves);
  log()->info("Vorschlag fuer Dokument {} uebernommen: {}, abgelehnt: {}", doc->id, str::join(result.applied, ", "),
              str::join(result.rejected, ", "));
  return result;
}

// Replaces whatever proposal the document had, and commits itself. The outcome is either a stored
// proposal or a note on the document that this model brought nothing new.
NewAnalysisOutcome record_new_analysis(db::Session& s, const NewAnalysis& input, const config::Settings& settings,
                                       UtcTime now) {
  auto doc = db::find_active_document(s, input.document_id);
  if (!doc) throw tasks::TaskError(DOCUMENT_GONE_MESSAGE);
  // Works on a copy, so the corrections go into the stored proposal and not into the caller's
  // input.
  analysis::AnalysisResult result = input.result;
  (void)review::apply_auto_corrections(s, result);

  Proposal p;
  p.id = db::new_uuid();
  p.document_id = doc->id;
  p.model = settings.OLLAMA_MODEL;
  p.with_ocr = input.with_ocr;
  p.analysis = result.to_dict();
  p.ocr_text = input.ocr_text;
  p.ocr_confidence = input.ocr_confidence;
  p.ocr_note = input.ocr_note;
  p.run_id = input.run_id;
  p.created_at = now;

  NewAnalysisOutcome out;
  out.changes = compute_changes(s, *doc, p, settings, now);
  out.ocr_note = input.ocr_note;
  // The former proposal goes even if the new analysis changes nothing, since the newer result
  // supersedes it.
  delete_proposal_of(s, doc->id);
  // A proposal that differs only in text-only fields is not stored, because no listing would show
  // it.
  if (is_substantive(out.changes)) {
    insert_proposal(s, p);
    out.status = STATUS_PROPOSED;
  } else {
    // Nothing worth showing: the document counts as checked with this model.
    auto q = s.statement("UPDATE documents SET analysis_model = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                         " WHERE id = ?");
    q.bind(1, p.model);
    q.bind(2, doc->id);
    q.exec();
    out.status = STATUS_UNCHANGED;
  }
  s.commit();
  std::vector<std::string> names;
  for (const auto& c : out.changes) names.push_back(c.field);
  log()->info("Neu-Analyse fuer Dokument {} ({}): {}, Felder={}", doc->id, p.model, out.status, str::join(names, ","));
  return out;
}

// Returns false when there is nothing to discard. It does not commit, unlike apply_proposal and
// record_new_analysis; the caller has to do that.
bool discard_proposal(db::Session& s, const std::string& document_id) {
  auto proposal = get_open_proposal(s, document_id);
  if (!proposal) return false;
  {
    auto q = s.statement("DELETE FROM reanalysis_proposals WHERE id = ?");
    q.bind(1, proposal->id);
    // The id was read just before; if its row is gone by now, the user would be discarding a
    // proposal other than the one found.
    if (q.exec() != 1) throw ProposalConflict(PROPOSAL_REPLACED_MESSAGE);
  }
  {
    auto q = s.statement("UPDATE documents SET analysis_model = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                         " WHERE id = ?");
    // Discarding counts as a check with this model, so the document is marked just as it is after
    // an apply.
    q.bind(1, proposal->model);
    q.bind(2, document_id);
    q.exec();
  }
  db::write_audit(s, document_id, db::AuditAction::REANALYZED, Json{{"discarded", true}});
  return true;
}

}  // namespace ordvena::reanalysis
