/*
 * Turns one answer into a change of one document field. apply_answer picks the branch by field
 * name, parses the text and, when the value differs, updates the document in memory, notes old and
 * new text in the outcome and queues the column. A single UPDATE at the end writes the queued
 * columns. A scope answer queues no column: the chosen scope, created if necessary, goes back in
 * the outcome. Replaced text values and scopes are also passed to record_correction as learning
 * material. Checks that can reject the answer come before the first write of their branch.
 */
#include "review/answers.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <vector>

#include "analysis/date_utils.hpp"
#include "analysis/normalize.hpp"
#include "archive/scopes.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "documents/documents.hpp"
#include "review/correction_learning.hpp"
#include "tax/year.hpp"

namespace ordvena::review {

namespace {

// Text form of a value in the recorded changes: absent values are "None", booleans "True"/"False".
std::string change_text(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "None"; }
std::string change_text(bool v) { return v ? "True" : "False"; }

void add_change(AnswerOutcome& out, const std::string& field, const std::string& old_value,
                const std::string& new_value) {
  out.changes[field] = Json{{"old", old_value}, {"new", new_value}};
}

// An absent date stays absent here, so that change_text can record it as "None".
std::optional<std::string> date_text(const std::optional<db::Date>& d) {
  return d ? std::optional<std::string>(db::date_to_db(*d)) : std::nullopt;
}

std::optional<std::string> money_text(const std::optional<Money>& m) {
  return m ? std::optional<std::string>(m->to_string()) : std::nullopt;
}

// Two kinds of "no limit" must be kept apart: nothing means the field is not a text field, while 0
// means a text field of unlimited length.
std::optional<std::size_t> text_field_limit(std::string_view field) {
  for (const auto& f : TEXT_FIELDS)
    if (f.field == field) return f.max_length;
  return std::nullopt;
}

// Points into `doc`, so writing through the result changes the document. "title" is missing
// because apply_answer handles it separately, and other names give nullptr. A new entry in
// TEXT_FIELDS needs a line here and in write_columns, as apply_answer dereferences the result
// unchecked.
std::optional<std::string>* text_member(db::Document& doc, std::string_view field) {
  if (field == "issuer") return &doc.issuer;
  if (field == "recipient") return &doc.recipient;
  if (field == "reference_number") return &doc.reference_number;
  if (field == "summary") return &doc.summary;
  return nullptr;
}

// Compares without regard to ASCII case, so "neu: Garten" counts as well.
bool starts_with_prefix(std::string_view text) {
  return text.size() >= NEW_SCOPE_PREFIX.size() &&
         str::iequals_ascii(text.substr(0, NEW_SCOPE_PREFIX.size()), NEW_SCOPE_PREFIX);
}

// The scope name proposed by the first "NEU:" option, if any.
std::optional<std::string> proposed_scope(const std::optional<std::string>& suggested_answers) {
  if (!suggested_answers) return std::nullopt;
  // For "Ja|NEU: Garten|Nein" the second option matches and the result is "Garten".
  for (const auto& option : str::split(*suggested_answers, '|')) {
    const std::string trimmed = uni::trim(option);
    if (!starts_with_prefix(trimmed)) continue;
    std::string name = uni::trim(std::string_view(trimmed).substr(NEW_SCOPE_PREFIX.size()));
    // The first prefixed option decides: if it has no name, later ones are not looked at.
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// The scope rule: the chosen scope when it differs from the document's current one.
void apply_scope_answer(db::Session& s, db::Document& doc, std::string answer,
                        const std::optional<std::string>& suggested_answers, AnswerOutcome& out,
                        std::chrono::system_clock::time_point now) {
  // With a proposal in the options, yes or no refers to that proposal, unless a scope of exactly
  // that name exists: a scope called "Ja" is chosen by "Ja". Otherwise "ja" to "NEU: Garten" is
  // rewritten to "NEU: Garten" and goes on as if the user had typed it.
  if (auto proposal = proposed_scope(suggested_answers)) {
    auto yes_no = parse_yes_no(answer);
    if (yes_no && !archive::find_scope_by_name(s, answer)) {
      if (!*yes_no) return;  // proposal declined: the scope stays
      answer = std::string(NEW_SCOPE_PREFIX) + " " + *proposal;
    }
  }

  std::optional<db::FilingScope> chosen;
  if (starts_with_prefix(answer)) {
    const std::string name = uni::trim(std::string_view(answer).substr(NEW_SCOPE_PREFIX.size()));
    if (name.empty()) throw AnswerError(std::string(NEW_SCOPE_NAME_EMPTY_MESSAGE));
    if (uni::length(name) > NEW_SCOPE_NAME_MAX_LENGTH) throw AnswerError(std::string(NEW_SCOPE_NAME_TOO_LONG_MESSAGE));
    // An existing scope of that name is reused; a new one is created only when none is found.
    chosen = archive::find_scope_by_name(s, name);
    if (!chosen) chosen = archive::create_scope(s, name, std::nullopt, {}, false, std::nullopt, now);
  } else {
    chosen = archive::find_scope_by_name(s, answer);
    if (!chosen) throw AnswerError("Ablagebereich " + german_quoted(answer) + " existiert nicht.");
  }

  // Same scope as before: new_scope stays empty, which tells the caller that nothing has to move.
  if (doc.filing_scope_id && *doc.filing_scope_id == chosen->id) return;
  if (doc.filing_scope_id) {
    // A first assignment replaces nothing and is no correction; neither is one whose old scope can
    // no longer be loaded.
    if (auto old_scope = archive::load_scope(s, *doc.filing_scope_id)) {
      record_correction(s, "filing_scope", old_scope->name, chosen->name);
    }
  }
  // doc.filing_scope_id is left untouched, since the caller assigns the scope together with moving
  // the file.
  out.new_scope = std::move(chosen);
}

// Writes the given columns of the document.
void write_columns(db::Session& s, const db::Document& doc, const std::vector<std::string>& columns) {
  // Also keeps the update time unchanged when the answer altered nothing.
  if (columns.empty()) return;
  std::string sql = "UPDATE documents SET ";
  // Column names become part of the SQL text, so only fixed names may be passed in, as
  // apply_answer does; the values are bound.
  for (const auto& c : columns) sql += c + " = ?, ";
  sql += std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?";
  auto q = s.statement(sql);
  int i = 1;
  // Binds in the same order as the placeholders were written. The index moves on for each column,
  // so a new column needs its own branch here, or its placeholder stays unbound and SQLite stores
  // NULL. For tax_relevant and tax_year the values take 1 and 2, and the id takes 3.
  for (const auto& c : columns) {
    if (c == "title") q.bind(i, doc.title);
    else if (c == "issuer") db::bind_opt(q, i, doc.issuer);
    else if (c == "recipient") db::bind_opt(q, i, doc.recipient);
    else if (c == "reference_number") db::bind_opt(q, i, doc.reference_number);
    else if (c == "summary") db::bind_opt(q, i, doc.summary);
    else if (c == "amount") db::bind_money(q, i, doc.amount);
    else if (c == "document_date") db::bind_date(q, i, doc.document_date);
    else if (c == "document_type") q.bind(i, std::string(db::to_db(doc.document_type)));
    else if (c == "tax_relevant") db::bind_bool(q, i, doc.tax_relevant);
    else if (c == "tax_year") db::bind_opt(q, i, doc.tax_year);
    ++i;
  }
  q.bind(i, doc.id);
  q.exec();
}

}  // namespace

std::string german_quoted(std::string_view text) { return "„" + std::string(text) + "“"; }

Money parse_user_amount(std::string_view text) {
  static const Regex currency(R"(\s*(?:€|EURO|EUR)\s*)", Regex::kCaseless);
  static const Regex shape(R"([+-]?[0-9.,]*[0-9][0-9.,]*)");
  // Taken from the untouched input, so that error messages show what the user typed and not the
  // cleaned form.
  const std::string quoted = german_quoted(text);
  std::string cleaned = currency.replace_all(text, "");
  cleaned = str::replace_all(cleaned, "\u00A0", "");
  cleaned = str::replace_all(cleaned, " ", "");
  // The pattern demands at least one digit, so the text is not empty below and front() is valid.
  if (!shape.full_match(cleaned)) throw AnswerError(quoted + " ist kein gültiger Betrag (Beispiel: 1.234,56).");

  bool negative = false;
  std::string_view body = cleaned;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string whole_part(body);
  std::string fraction;
  // Only the last separator can be the decimal point, and only with one or two digits after it.
  // "1.234,56" splits into "1.234" and "56", "1,234.56" into "1,234" and "56". "1.234" has three
  // digits after the point, so it is read as thousands: 1234 with no fraction.
  const auto sep = body.find_last_of(".,");
  if (sep != std::string_view::npos) {
    const std::string_view after = body.substr(sep + 1);
    const bool all_digits = std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits && (after.size() == 1 || after.size() == 2)) {
      whole_part = std::string(body.substr(0, sep));
      fraction = std::string(after);
    }
  }
  std::erase_if(whole_part, [](char c) { return c == '.' || c == ','; });
  // Leading zeros carry no value; more than ten whole digits exceed the column.
  whole_part.erase(0, std::min(whole_part.find_first_not_of('0'), whole_part.size()));
  // Ten whole digits and two decimals make at most 999'999'999'999 cents, so the sum below cannot
  // overflow 64 bits.
  if (whole_part.size() > 10) throw AnswerError(quoted + " ist kein gültiger Betrag.");
  while (fraction.size() < 2) fraction.push_back('0');
  // The fraction has exactly two digits by now: "12,5" became "12" and "50", which gives 1250
  // cents.
  std::int64_t cents = 0;
  for (char c : whole_part + fraction) cents = cents * 10 + (c - '0');
  if (cents > MAX_AMOUNT_CENTS) throw AnswerError(quoted + " ist kein gültiger Betrag.");
  return Money::from_cents(negative ? -cents : cents);
}

// The whole trimmed text must be one of the words: " JA " is a yes, "ja bitte" is neither yes nor
// no.
std::optional<bool> parse_yes_no(std::string_view text) {
  const std::string word = uni::to_lower(uni::trim(text));
  if (std::find(std::begin(YES_WORDS), std::end(YES_WORDS), word) != std::end(YES_WORDS)) return true;
  if (std::find(std::begin(NO_WORDS), std::end(NO_WORDS), word) != std::end(NO_WORDS)) return false;
  return std::nullopt;
}

std::optional<db::DocumentType> parse_document_type(std::string_view text) {
  // Two steps: the label is first mapped to its stored value, then that value to the enum.
  auto value = analysis::document_type_from_label(text);
  if (!value) return std::nullopt;
  return db::enum_from_db<db::DocumentType>(*value);
}

AnswerOutcome apply_answer(db::Session& s, db::Document& doc, const std::optional<std::string>& field_name,
                           const std::string& answer, const std::optional<std::string>& suggested_answers,
                           int current_year, std::chrono::system_clock::time_point now) {
  AnswerOutcome out;
  // A question without a field changes nothing, and the empty outcome says so.
  if (!field_name || field_name->empty()) return out;
  const std::string& field = *field_name;
  std::vector<std::string> columns;

  if (auto limit = text_field_limit(field)) {
    // A limit of 0 skips the length check.
    if (*limit && uni::length(answer) > *limit) {
      throw AnswerError("Die Antwort ist zu lang (höchstens " + std::to_string(*limit) + " Zeichen).");
    }
    // Copied before the assignment, because the change entry and the correction still need the old
    // text.
    std::optional<std::string> old_value;
    if (field == "title") old_value = doc.title;
    else old_value = *text_member(doc, field);
    if (old_value == answer) return out;
    if (field == "title") doc.title = answer;
    else *text_member(doc, field) = answer;
    add_change(out, field, change_text(old_value), answer);
    columns.push_back(field);
    // Only a value the document had can have come from the model.
    if (old_value && !old_value->empty()) record_correction(s, field, *old_value, answer);
  } else if (field == "amount") {
    const Money amount = parse_user_amount(answer);
    // An absent amount differs from every parsed one, so answering "0" on a document without an
    // amount stores 0.00. The date branch compares the same way.
    if (doc.amount != amount) {
      add_change(out, field, change_text(money_text(doc.amount)), amount.to_string());
      doc.amount = amount;
      columns.push_back(field);
    }
  } else if (field == "document_date") {
    auto date = analysis::parse_date_lenient(std::string_view(answer));
    if (!date) throw AnswerError(german_quoted(answer) + " ist kein gültiges Datum (Beispiel: 15.01.2024).");
    if (doc.document_date != *date) {
      add_change(out, field, change_text(date_text(doc.document_date)), db::date_to_db(*date));
      doc.document_date = *date;
      columns.push_back(field);
    }
  } else if (field == "document_type") {
    auto type = parse_document_type(answer);
    if (!type) throw AnswerError(german_quoted(answer) + " ist kein bekannter Dokumenttyp.");
    if (doc.document_type != *type) {
      add_change(out, field, std::string(db::to_db(doc.document_type)), std::string(db::to_db(*type)));
      doc.document_type = *type;
      columns.push_back(field);
    }
  } else if (field == "tax_relevant") {
    auto yes = parse_yes_no(answer);
    if (!yes) throw AnswerError(std::string(YES_NO_MESSAGE));
    // The tax year check after this block stands outside the comparison, so a repeated "ja" can
    // still fill in a missing year. That year is written with the columns but does not appear in
    // out.changes.
    if (doc.tax_relevant != *yes) {
      add_change(out, field, change_text(doc.tax_relevant), change_text(*yes));
      doc.tax_relevant = *yes;
      columns.push_back(field);
    }
    // A tax-relevant document needs its tax year, or no tax package would ever list it.
    if (tax::ensure_tax_year(doc, current_year)) columns.push_back("tax_year");
  } else if (field == "filing_scope") {
    apply_scope_answer(s, doc, answer, suggested_answers, out, now);
  } else {
    // An unknown field is no error: nothing is written and the outcome stays empty.
    logging::get("ordvena.review")
        ->info("Rueckfrage zu unbekanntem Feld '{}' — nur als beantwortet markiert", field);
  }
  // Comes last, when each check has passed and `doc` holds the new values that are bound here.
  write_columns(s, doc, columns);
  return out;
}

}  // namespace ordvena::review
