#pragma once
// Change proposals from a new analysis of an archived document: the stored proposals, the protection
// of what the user decided, the changes against the document as it is now, and applying or
// discarding a proposal.
//
// Everything here is blocking (SQLite, file copies of a scope move) and runs in the caller's session
// on a worker thread. The changes are never stored: they are computed whenever they are shown or
// applied, so that an edit made after the proposal always wins.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ollama_client.hpp"
#include "analysis/result.hpp"
#include "archive/relocation.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utc_time.hpp"
#include "db/models.hpp"
#include "review/correction_learning.hpp"
#include "tasks/task_store.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::reanalysis {

inline constexpr const char* TASK_KIND = "reanalyze";
inline constexpr const char* APPLY_ALL_TASK_KIND = "reanalysis_apply_all";
inline constexpr double OCR_WORSE_MARGIN = 0.1;
inline constexpr const char* OCR_NOTE_DISCARDED_WORSE = "discarded_worse";

inline constexpr const char* DOCUMENT_GONE_MESSAGE = "Das Dokument existiert nicht mehr oder wurde gelöscht.";
inline constexpr const char* NO_OCR_TEXT_MESSAGE = "Kein OCR-Text vorhanden, Re-Analyse nicht möglich.";
inline constexpr const char* OCR_MISSING_FILE_MESSAGE =
    "Die Datei des Dokuments fehlt im Archiv, der Text kann nicht neu erkannt werden.";
inline constexpr const char* OCR_NO_TEXT_MESSAGE = "Aus der Datei konnte kein Text erkannt werden.";
inline constexpr const char* NO_PROPOSAL_MESSAGE = "Für dieses Dokument liegt kein offener Änderungsvorschlag vor.";
inline constexpr const char* PROPOSAL_REPLACED_MESSAGE = "Der Vorschlag wurde inzwischen ersetzt. Bitte neu laden.";
inline constexpr const char* MISSING_FILE_MESSAGE =
    "Die Datei des Dokuments fehlt im Archiv, deshalb kann der Ablagebereich nicht gewechselt werden. Es wurde "
    "nichts geändert.";
inline constexpr const char* PROPOSAL_CREATED_MESSAGE = "Änderungsvorschlag erstellt.";
inline constexpr const char* NO_CHANGES_MESSAGE = "Keine Änderungen gefunden.";
inline constexpr const char* NO_FIELDS_SELECTED_MESSAGE =
    "Keine Felder ausgewählt. Zum Ablehnen den Vorschlag verwerfen.";
inline constexpr const char* UNKNOWN_FIELD_PREFIX = "Unbekanntes Feld: ";
inline constexpr const char* LLM_FAILED_PREFIX = "Die Re-Analyse ist fehlgeschlagen: ";
inline constexpr const char* LLM_FAILED_SUFFIX = " Das Dokument wurde nicht verändert.";

// The twelve document fields a new analysis may change, then the related fields; in this order
// everywhere changes are listed.
inline constexpr std::array<std::string_view, 12> REANALYZED_FIELDS{
    "document_type", "title",       "issuer",       "document_date", "amount",    "currency",
    "summary",       "tax_relevant", "tax_category", "tax_year",      "recipient", "reference_number"};
inline constexpr std::array<std::string_view, 16> PROPOSAL_FIELDS{
    "document_type", "title",    "issuer",    "document_date",    "amount",          "currency",
    "summary",       "tax_relevant", "tax_category", "tax_year", "recipient", "reference_number",
    "filing_scope_id", "tags",   "warranty",  "ocr_text"};
// Fields whose change alone is not worth a proposal.
inline constexpr std::array<std::string_view, 2> TEXT_ONLY_FIELDS{"title", "summary"};

// The German label of a field, or the field name itself when it has none.
[[nodiscard]] std::string field_label(std::string_view field);
[[nodiscard]] bool is_proposal_field(std::string_view field);
[[nodiscard]] bool is_text_only_field(std::string_view field);

// The model could not be used for the analysis; the message names the reason for the user.
class ReanalysisLLMError : public tasks::TaskError {
public:
  ReanalysisLLMError(const std::string& message, ai::OllamaErrorKind kind) : TaskError(message), kind_(kind) {}
  [[nodiscard]] ai::OllamaErrorKind kind() const noexcept { return kind_; }

private:
  ai::OllamaErrorKind kind_;
};
// "Die Re-Analyse ist fehlgeschlagen: " + the kind's user message + " Das Dokument wurde nicht verändert."
// An unknown kind text counts as invalid_response.
[[nodiscard]] ReanalysisLLMError llm_error_for(const std::string& kind_text, const std::string& model);

// The proposal cannot be applied as it is; nothing changed (HTTP 409).
class ProposalConflict : public ApiError {
public:
  explicit ProposalConflict(const std::string& message) : ApiError(409, message) {}
};
// No open proposal, or the document is unknown or deleted (HTTP 404).
class ProposalNotFound : public ApiError {
public:
  ProposalNotFound() : ApiError(404, NO_PROPOSAL_MESSAGE) {}
};

// A row of reanalysis_proposals.
struct Proposal {
  std::string id;
  std::string document_id;
  std::string model;
  bool with_ocr = false;
  Json analysis = Json::object();  // the analysis result in dictionary form
  std::optional<std::string> ocr_text;
  std::optional<double> ocr_confidence;
  std::optional<std::string> ocr_note;
  std::optional<std::string> run_id;
  UtcTime created_at;
};

struct FieldChange {
  std::string field;
  Json old_value;
  Json new_value;
  // Only on "tax_year" and "warranty" when the date changes too: {"unchanged": true} or {"new": value}.
  std::optional<Json> without_new_date;
};

// What the user decided on a document and a new analysis must leave alone.
struct ProtectionContext {
  std::set<std::string> protected_fields;  // keys of UPDATED audit details
  review::TagDecisions tags;
  std::optional<std::string> forced_scope_id;

  [[nodiscard]] bool is_protected(std::string_view field) const { return protected_fields.count(std::string(field)) > 0; }
  [[nodiscard]] bool warranty_protected() const;
};

[[nodiscard]] ProtectionContext load_protection(db::Session& s, const db::Document& doc);

// The current changes of the proposal against the document, in field order.
[[nodiscard]] std::vector<FieldChange> compute_changes(db::Session& s, const db::Document& doc, const Proposal& proposal,
                                                       const config::Settings& settings, UtcTime now);
// True when any change concerns a field other than "title" and "summary".
[[nodiscard]] bool is_substantive(const std::vector<FieldChange>& changes);

// ---- stored proposals ----
[[nodiscard]] std::optional<Proposal> find_proposal(db::Session& s, const std::string& document_id);
// The proposal of a document that is not deleted.
[[nodiscard]] std::optional<Proposal> get_open_proposal(db::Session& s, const std::string& document_id);
void insert_proposal(db::Session& s, const Proposal& p);
// Deletes the document's proposal, if any (no commit).
void delete_proposal_of(db::Session& s, const std::string& document_id);

struct VisibleProposal {
  Proposal proposal;
  std::string document_title;
  std::vector<FieldChange> changes;
};
// Open proposals of documents that are not deleted, newest first (ties by id), each with its changes,
// only those with a substantive change.
[[nodiscard]] std::vector<VisibleProposal> list_visible_proposals(db::Session& s, const config::Settings& settings,
                                                                  UtcTime now);
[[nodiscard]] bool has_visible_proposal(db::Session& s, const db::Document& doc, const config::Settings& settings,
                                        UtcTime now);

// {"document_id", "document_title", "model", "with_ocr", "ocr_note", "created_at", "changes"}
[[nodiscard]] Json proposal_response(const VisibleProposal& p);

// Whether a visible proposal matches a field filter (never for the text-only fields).
[[nodiscard]] bool matches_field(const VisibleProposal& p, const std::optional<std::string>& field);

// ---- a new analysis ----
inline constexpr const char* STATUS_PROPOSED = "proposed";
inline constexpr const char* STATUS_UNCHANGED = "unchanged";

struct NewAnalysis {
  std::string document_id;
  analysis::AnalysisResult result;
  bool with_ocr = false;
  std::optional<std::string> ocr_text;  // a newly recognised text, if it is used
  std::optional<double> ocr_confidence;
  std::optional<std::string> ocr_note;
  std::optional<std::string> run_id;
};
struct NewAnalysisOutcome {
  std::string status;  // STATUS_PROPOSED or STATUS_UNCHANGED
  std::vector<FieldChange> changes;
  std::optional<std::string> ocr_note;
};
// Applies the learned corrections, replaces the document's proposal by the new one when it changes
// something substantive, else records the model as checked on the document; commits. Throws TaskError
// DOCUMENT_GONE_MESSAGE when the document is gone.
NewAnalysisOutcome record_new_analysis(db::Session& s, const NewAnalysis& input, const config::Settings& settings,
                                       UtcTime now);

// ---- apply and discard ----
struct ApplyResult {
  std::vector<std::string> applied;
  std::vector<std::string> rejected;
  std::vector<archive::FileMove> moves;  // executed scope moves; sources already removed
};
// Takes over the chosen fields (all current changes without `fields`) and commits. Throws
// ProposalNotFound or ProposalConflict (nothing changed). `s` should have no open transaction: the
// file copy of a scope move runs between the read and the write transaction.
ApplyResult apply_proposal(db::Session& s, const std::string& document_id, const config::Settings& settings,
                           const std::optional<std::vector<std::string>>& fields, UtcTime now);

// Removes the proposal and records the model as checked; false without an open proposal. Throws
// ProposalConflict when the proposal was replaced meanwhile. Does not commit.
bool discard_proposal(db::Session& s, const std::string& document_id);

}  // namespace ordvena::reanalysis
