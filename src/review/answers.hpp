#pragma once
// Turning a user's answer to a review question into a change of the document: German amounts, dates,
// yes/no words, document-type names and filing scopes (existing or new ones).
//
// Blocking (SQLite); runs in the caller's session on a worker thread and never commits. An answer
// that cannot be applied throws AnswerError before anything was written.
#include <map>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/money.hpp"
#include "db/models.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::review {

inline constexpr std::string_view NEW_SCOPE_PREFIX = "NEU:";
inline constexpr std::size_t NEW_SCOPE_NAME_MAX_LENGTH = 200;
// Largest amount the column holds (12 digits, 2 after the point), in cents.
inline constexpr std::int64_t MAX_AMOUNT_CENTS = 999'999'999'999;

struct TextFieldLimit {
  std::string_view field;
  std::size_t max_length;  // 0: unlimited
};
inline constexpr TextFieldLimit TEXT_FIELDS[] = {
    {"title", 500}, {"issuer", 500}, {"recipient", 500}, {"reference_number", 200}, {"summary", 0}};

inline constexpr std::string_view YES_WORDS[] = {"1", "j", "y", "ja", "yes", "true", "wahr"};
inline constexpr std::string_view NO_WORDS[] = {"0", "n", "no", "nein", "false", "falsch"};

inline constexpr std::string_view YES_NO_MESSAGE = "Bitte mit „Ja“ oder „Nein“ antworten.";
inline constexpr std::string_view NEW_SCOPE_NAME_EMPTY_MESSAGE = "Bitte einen Namen für den neuen Ablagebereich angeben.";
inline constexpr std::string_view NEW_SCOPE_NAME_TOO_LONG_MESSAGE = "Der Name ist zu lang (höchstens 200 Zeichen).";

// An answer that cannot be applied; what() is the German text answered with HTTP 422.
class AnswerError : public std::runtime_error {
public:
  explicit AnswerError(const std::string& message) : std::runtime_error(message) {}
};

struct AnswerOutcome {
  // field name -> {"old": text, "new": text}, in the order of the changes.
  Json changes = Json::object();
  // The scope the document moves to (the caller relocates the file and assigns it).
  std::optional<db::FilingScope> new_scope;
};

// „text“
[[nodiscard]] std::string german_quoted(std::string_view text);

// A German or English written amount ("1.234,56", "12,50 €", "EUR 7", "1,234.56", "-3,10") as an
// exact decimal with two places. Throws AnswerError with the fitting message.
[[nodiscard]] Money parse_user_amount(std::string_view text);
// true for a yes word, false for a no word (trimmed, any case), nothing otherwise.
[[nodiscard]] std::optional<bool> parse_yes_no(std::string_view text);
// A stored document-type value or a German label, any case.
[[nodiscard]] std::optional<db::DocumentType> parse_document_type(std::string_view text);

// Applies the (trimmed) answer to the document field `field_name` and writes the changed fields of
// the document (not its scope: that goes with the file relocation). Records corrections for learning.
// `current_year` is the local calendar year, for deriving a missing tax year; `now` dates a scope that
// the answer creates.
AnswerOutcome apply_answer(db::Session& s, db::Document& doc, const std::optional<std::string>& field_name,
                           const std::string& answer, const std::optional<std::string>& suggested_answers,
                           int current_year, std::chrono::system_clock::time_point now);

}  // namespace ordvena::review
