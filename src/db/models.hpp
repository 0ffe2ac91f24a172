/*
 * Defines the vocabulary for reading and writing the tables: enumerations with their database
 * texts, plain row structs, date text conversion and warranty conditions. Each enumeration is
 * paired with an EnumTable specialization, and the generic lookups scan that one table in either
 * direction, so a new member needs an entry there as well. Row structs hold typed values, use
 * optional for what may be absent and give many fields a default. Warranty checks start from a
 * calendar day, in memory through is_expired_on or in SQL through warranty_status_condition, and
 * both draw the line at the same day.
 */
#pragma once
// Enumerations, status groups, row types and model helpers of every table. No SQLite types here, so
// this header is cheap to include everywhere.
//
// Enumerations are stored as upper-case texts (the member name) with two exceptions: TaxCategory is
// stored as its value ("Aussergewoehnliche_Belastungen"), MessageRole as its name ("USER") while its
// value is "user". One table per enumeration maps members to names and stored texts:
//   to_db(DocumentType::RECHNUNG) == "RECHNUNG";  enum_from_db<TaxCategory>("Keine") == TaxCategory::KEINE
//
// "db now, on update" columns (documents, correction_mappings, processing_jobs, split_batches,
// email_accounts: updated_at) are maintained by the data layer: every UPDATE statement of these tables
// includes SET_UPDATED_AT_NOW, e.g.
//   "UPDATE documents SET title = ?, " + std::string(SET_UPDATED_AT_NOW) + " WHERE id = ?"
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "core/slug.hpp"
#include "core/utc_time.hpp"

namespace date {
class time_zone;
}

namespace ordvena::db {

// One row of an enumeration's table. The texts are views onto string literals, which live as long
// as the program, so lookups can return them without copying.
template <class E>
struct EnumEntry {
  E value;
  std::string_view name;    // member name
  std::string_view stored;  // text in the database
};

// The primary template has no definition, so a lookup for an enumeration without its own
// specialization fails to compile. A specialization must supply entries for the lookups and
// type_name for the message of enum_from_db_checked.
template <class E>
struct EnumTable;

// The database holds the stored text, not the number, so members can be reordered freely. Changing
// a stored text, however, leaves existing rows that enum_from_db no longer recognises.
enum class DocumentType { RECHNUNG, QUITTUNG, KAUFVERTRAG, GARANTIESCHEIN, VERSICHERUNGSPOLICE, KONTOAUSZUG, LOHNABRECHNUNG, STEUERBESCHEID, MIETVERTRAG, HANDWERKER_RECHNUNG, ARZTRECHNUNG, REZEPT, AMTLICHES_SCHREIBEN, BEDIENUNGSANLEITUNG, SONSTIGES };
template <> struct EnumTable<DocumentType> {
  static constexpr std::string_view type_name = "DocumentType";
  // The size is written by hand and must equal the number of rows, here and in the tables below.
  // Too many rows fail to compile; too few leave a zeroed entry that pairs the first member with
  // empty texts, so enum_from_db("") would return RECHNUNG instead of nullopt.
  static constexpr std::array<EnumEntry<DocumentType>, 15> entries{{
      {DocumentType::RECHNUNG, "RECHNUNG", "RECHNUNG"},
      {DocumentType::QUITTUNG, "QUITTUNG", "QUITTUNG"},
      {DocumentType::KAUFVERTRAG, "KAUFVERTRAG", "KAUFVERTRAG"},
      {DocumentType::GARANTIESCHEIN, "GARANTIESCHEIN", "GARANTIESCHEIN"},
      {DocumentType::VERSICHERUNGSPOLICE, "VERSICHERUNGSPOLICE", "VERSICHERUNGSPOLICE"},
      {DocumentType::KONTOAUSZUG, "KONTOAUSZUG", "KONTOAUSZUG"},
      {DocumentType::LOHNABRECHNUNG, "LOHNABRECHNUNG", "LOHNABRECHNUNG"},
      {DocumentType::STEUERBESCHEID, "STEUERBESCHEID", "STEUERBESCHEID"},
      {DocumentType::MIETVERTRAG, "MIETVERTRAG", "MIETVERTRAG"},
      {DocumentType::HANDWERKER_RECHNUNG, "HANDWERKER_RECHNUNG", "HANDWERKER_RECHNUNG"},
      {DocumentType::ARZTRECHNUNG, "ARZTRECHNUNG", "ARZTRECHNUNG"},
      {DocumentType::REZEPT, "REZEPT", "REZEPT"},
      {DocumentType::AMTLICHES_SCHREIBEN, "AMTLICHES_SCHREIBEN", "AMTLICHES_SCHREIBEN"},
      {DocumentType::BEDIENUNGSANLEITUNG, "BEDIENUNGSANLEITUNG", "BEDIENUNGSANLEITUNG"},
      {DocumentType::SONSTIGES, "SONSTIGES", "SONSTIGES"},
  }};
};

// DELETED marks a row that still exists: select_active_document_warranties filters it out by its
// text, while ARCHIVED documents stay in that result.
enum class DocumentStatus { ACTIVE, ARCHIVED, DELETED };
template <> struct EnumTable<DocumentStatus> {
  static constexpr std::string_view type_name = "DocumentStatus";
  static constexpr std::array<EnumEntry<DocumentStatus>, 3> entries{{
      {DocumentStatus::ACTIVE, "ACTIVE", "ACTIVE"},
      {DocumentStatus::ARCHIVED, "ARCHIVED", "ARCHIVED"},
      {DocumentStatus::DELETED, "DELETED", "DELETED"},
  }};
};

enum class ReviewStatus { OK, NEEDS_REVIEW, REVIEWED };
template <> struct EnumTable<ReviewStatus> {
  static constexpr std::string_view type_name = "ReviewStatus";
  static constexpr std::array<EnumEntry<ReviewStatus>, 3> entries{{
      {ReviewStatus::OK, "OK", "OK"},
      {ReviewStatus::NEEDS_REVIEW, "NEEDS_REVIEW", "NEEDS_REVIEW"},
      {ReviewStatus::REVIEWED, "REVIEWED", "REVIEWED"},
  }};
};

// KEINE is a real member and differs from an empty Document::tax_category: the first is stored as
// "Keine", the second holds no value.
enum class TaxCategory { WERBUNGSKOSTEN, SONDERAUSGABEN, AUSSERGEWOEHNLICHE_BELASTUNGEN, HANDWERKERLEISTUNGEN, HAUSHALTSNAHE_DIENSTLEISTUNGEN, VORSORGEAUFWENDUNGEN, KEINE };
template <> struct EnumTable<TaxCategory> {
  static constexpr std::string_view type_name = "TaxCategory";
  // In this table name and stored text differ, so the two lookups are not interchangeable:
  // enum_from_db with "KEINE" gives nullopt, enum_from_name with "KEINE" gives the member.
  static constexpr std::array<EnumEntry<TaxCategory>, 7> entries{{
      {TaxCategory::WERBUNGSKOSTEN, "WERBUNGSKOSTEN", "Werbungskosten"},
      {TaxCategory::SONDERAUSGABEN, "SONDERAUSGABEN", "Sonderausgaben"},
      {TaxCategory::AUSSERGEWOEHNLICHE_BELASTUNGEN, "AUSSERGEWOEHNLICHE_BELASTUNGEN", "Aussergewoehnliche_Belastungen"},
      {TaxCategory::HANDWERKERLEISTUNGEN, "HANDWERKERLEISTUNGEN", "Handwerkerleistungen"},
      {TaxCategory::HAUSHALTSNAHE_DIENSTLEISTUNGEN, "HAUSHALTSNAHE_DIENSTLEISTUNGEN", "Haushaltsnahe_Dienstleistungen"},
      {TaxCategory::VORSORGEAUFWENDUNGEN, "VORSORGEAUFWENDUNGEN", "Vorsorgeaufwendungen"},
      {TaxCategory::KEINE, "KEINE", "Keine"},
  }};
};

enum class AuditAction { CREATED, UPDATED, EXPORTED, DELETED, RESTORED, TAG_ADDED, TAG_REMOVED, REVIEWED, REANALYZED, SPLIT, SPLIT_CREATED, SPLIT_UNDONE };
template <> struct EnumTable<AuditAction> {
  static constexpr std::string_view type_name = "AuditAction";
  static constexpr std::array<EnumEntry<AuditAction>, 12> entries{{
      {AuditAction::CREATED, "CREATED", "CREATED"},
      {AuditAction::UPDATED, "UPDATED", "UPDATED"},
      {AuditAction::EXPORTED, "EXPORTED", "EXPORTED"},
      {AuditAction::DELETED, "DELETED", "DELETED"},
      {AuditAction::RESTORED, "RESTORED", "RESTORED"},
      {AuditAction::TAG_ADDED, "TAG_ADDED", "TAG_ADDED"},
      {AuditAction::TAG_REMOVED, "TAG_REMOVED", "TAG_REMOVED"},
      {AuditAction::REVIEWED, "REVIEWED", "REVIEWED"},
      {AuditAction::REANALYZED, "REANALYZED", "REANALYZED"},
      {AuditAction::SPLIT, "SPLIT", "SPLIT"},
      {AuditAction::SPLIT_CREATED, "SPLIT_CREATED", "SPLIT_CREATED"},
      {AuditAction::SPLIT_UNDONE, "SPLIT_UNDONE", "SPLIT_UNDONE"},
  }};
};

enum class WarrantyType { LEGAL, MANUFACTURER, EXTENDED };
template <> struct EnumTable<WarrantyType> {
  static constexpr std::string_view type_name = "WarrantyType";
  static constexpr std::array<EnumEntry<WarrantyType>, 3> entries{{
      {WarrantyType::LEGAL, "LEGAL", "LEGAL"},
      {WarrantyType::MANUFACTURER, "MANUFACTURER", "MANUFACTURER"},
      {WarrantyType::EXTENDED, "EXTENDED", "EXTENDED"},
  }};
};

enum class MessageRole { USER, ASSISTANT };
template <> struct EnumTable<MessageRole> {
  static constexpr std::string_view type_name = "MessageRole";
  // The lower-case chat values are not part of the table, so enum_from_db with "user" gives
  // nullopt; message_role_from_value handles those.
  static constexpr std::array<EnumEntry<MessageRole>, 2> entries{{
      {MessageRole::USER, "USER", "USER"},
      {MessageRole::ASSISTANT, "ASSISTANT", "ASSISTANT"},
  }};
};

enum class NotificationType { WARRANTY_EXPIRING, WARRANTY_EXPIRED, REVIEW_NEEDED, SYSTEM, SPLIT_NEEDED, REANALYSIS_DONE };
template <> struct EnumTable<NotificationType> {
  static constexpr std::string_view type_name = "NotificationType";
  static constexpr std::array<EnumEntry<NotificationType>, 6> entries{{
      {NotificationType::WARRANTY_EXPIRING, "WARRANTY_EXPIRING", "WARRANTY_EXPIRING"},
      {NotificationType::WARRANTY_EXPIRED, "WARRANTY_EXPIRED", "WARRANTY_EXPIRED"},
      {NotificationType::REVIEW_NEEDED, "REVIEW_NEEDED", "REVIEW_NEEDED"},
      {NotificationType::SYSTEM, "SYSTEM", "SYSTEM"},
      {NotificationType::SPLIT_NEEDED, "SPLIT_NEEDED", "SPLIT_NEEDED"},
      {NotificationType::REANALYSIS_DONE, "REANALYSIS_DONE", "REANALYSIS_DONE"},
  }};
};

enum class JobSource { UPLOAD, WATCH_FOLDER, EMAIL, SPLIT_REQUEST };
template <> struct EnumTable<JobSource> {
  static constexpr std::string_view type_name = "JobSource";
  static constexpr std::array<EnumEntry<JobSource>, 4> entries{{
      {JobSource::UPLOAD, "UPLOAD", "UPLOAD"},
      {JobSource::WATCH_FOLDER, "WATCH_FOLDER", "WATCH_FOLDER"},
      {JobSource::EMAIL, "EMAIL", "EMAIL"},
      {JobSource::SPLIT_REQUEST, "SPLIT_REQUEST", "SPLIT_REQUEST"},
  }};
};

// Some texts, such as "PENDING", "FAILED" and "NEEDS_REVIEW", also occur in other enumerations.
// The text alone does not tell them apart; the template argument of enum_from_db does.
enum class JobStatus { PENDING, PROCESSING, COMPLETED, FAILED, NEEDS_REVIEW, AWAITING_SPLIT, SPLIT };
template <> struct EnumTable<JobStatus> {
  static constexpr std::string_view type_name = "JobStatus";
  static constexpr std::array<EnumEntry<JobStatus>, 7> entries{{
      {JobStatus::PENDING, "PENDING", "PENDING"},
      {JobStatus::PROCESSING, "PROCESSING", "PROCESSING"},
      {JobStatus::COMPLETED, "COMPLETED", "COMPLETED"},
      {JobStatus::FAILED, "FAILED", "FAILED"},
      {JobStatus::NEEDS_REVIEW, "NEEDS_REVIEW", "NEEDS_REVIEW"},
      {JobStatus::AWAITING_SPLIT, "AWAITING_SPLIT", "AWAITING_SPLIT"},
      {JobStatus::SPLIT, "SPLIT", "SPLIT"},
  }};
};

enum class SplitRole { SOURCE, PART };
template <> struct EnumTable<SplitRole> {
  static constexpr std::string_view type_name = "SplitRole";
  static constexpr std::array<EnumEntry<SplitRole>, 2> entries{{
      {SplitRole::SOURCE, "SOURCE", "SOURCE"},
      {SplitRole::PART, "PART", "PART"},
  }};
};

enum class SplitMode { AUTO, FORCE, OFF };
template <> struct EnumTable<SplitMode> {
  static constexpr std::string_view type_name = "SplitMode";
  static constexpr std::array<EnumEntry<SplitMode>, 3> entries{{
      {SplitMode::AUTO, "AUTO", "AUTO"},
      {SplitMode::FORCE, "FORCE", "FORCE"},
      {SplitMode::OFF, "OFF", "OFF"},
  }};
};

enum class TaskStatus { PENDING, RUNNING, SUCCEEDED, FAILED };
template <> struct EnumTable<TaskStatus> {
  static constexpr std::string_view type_name = "TaskStatus";
  static constexpr std::array<EnumEntry<TaskStatus>, 4> entries{{
      {TaskStatus::PENDING, "PENDING", "PENDING"},
      {TaskStatus::RUNNING, "RUNNING", "RUNNING"},
      {TaskStatus::SUCCEEDED, "SUCCEEDED", "SUCCEEDED"},
      {TaskStatus::FAILED, "FAILED", "FAILED"},
  }};
};

enum class SplitOrigin { AUTO, MANUAL };
template <> struct EnumTable<SplitOrigin> {
  static constexpr std::string_view type_name = "SplitOrigin";
  static constexpr std::array<EnumEntry<SplitOrigin>, 2> entries{{
      {SplitOrigin::AUTO, "AUTO", "AUTO"},
      {SplitOrigin::MANUAL, "MANUAL", "MANUAL"},
  }};
};

// A new member belongs to neither ACTIVE_BATCH_STATUSES nor DUPLICATE_BATCH_STATUSES until it is
// added there by hand.
enum class SplitBatchStatus { DETECTING, PROPOSED, SPLITTING, DONE, DONE_WITH_ERRORS, KEPT_WHOLE, DISCARDED, UNDONE, FAILED };
template <> struct EnumTable<SplitBatchStatus> {
  static constexpr std::string_view type_name = "SplitBatchStatus";
  static constexpr std::array<EnumEntry<SplitBatchStatus>, 9> entries{{
      {SplitBatchStatus::DETECTING, "DETECTING", "DETECTING"},
      {SplitBatchStatus::PROPOSED, "PROPOSED", "PROPOSED"},
      {SplitBatchStatus::SPLITTING, "SPLITTING", "SPLITTING"},
      {SplitBatchStatus::DONE, "DONE", "DONE"},
      {SplitBatchStatus::DONE_WITH_ERRORS, "DONE_WITH_ERRORS", "DONE_WITH_ERRORS"},
      {SplitBatchStatus::KEPT_WHOLE, "KEPT_WHOLE", "KEPT_WHOLE"},
      {SplitBatchStatus::DISCARDED, "DISCARDED", "DISCARDED"},
      {SplitBatchStatus::UNDONE, "UNDONE", "UNDONE"},
      {SplitBatchStatus::FAILED, "FAILED", "FAILED"},
  }};
};

enum class RunStatus { RUNNING, PAUSED, WAITING_AI, DONE, CANCELLED };
template <> struct EnumTable<RunStatus> {
  static constexpr std::string_view type_name = "RunStatus";
  static constexpr std::array<EnumEntry<RunStatus>, 5> entries{{
      {RunStatus::RUNNING, "RUNNING", "RUNNING"},
      {RunStatus::PAUSED, "PAUSED", "PAUSED"},
      {RunStatus::WAITING_AI, "WAITING_AI", "WAITING_AI"},
      {RunStatus::DONE, "DONE", "DONE"},
      {RunStatus::CANCELLED, "CANCELLED", "CANCELLED"},
  }};
};

enum class RunItemStatus { PENDING, PROCESSING, PROPOSED, UNCHANGED, FAILED, SKIPPED };
template <> struct EnumTable<RunItemStatus> {
  static constexpr std::string_view type_name = "RunItemStatus";
  static constexpr std::array<EnumEntry<RunItemStatus>, 6> entries{{
      {RunItemStatus::PENDING, "PENDING", "PENDING"},
      {RunItemStatus::PROCESSING, "PROCESSING", "PROCESSING"},
      {RunItemStatus::PROPOSED, "PROPOSED", "PROPOSED"},
      {RunItemStatus::UNCHANGED, "UNCHANGED", "UNCHANGED"},
      {RunItemStatus::FAILED, "FAILED", "FAILED"},
      {RunItemStatus::SKIPPED, "SKIPPED", "SKIPPED"},
  }};
};

enum class ScheduleType { CRON, MANUAL, IDLE };
template <> struct EnumTable<ScheduleType> {
  static constexpr std::string_view type_name = "ScheduleType";
  static constexpr std::array<EnumEntry<ScheduleType>, 3> entries{{
      {ScheduleType::CRON, "CRON", "CRON"},
      {ScheduleType::MANUAL, "MANUAL", "MANUAL"},
      {ScheduleType::IDLE, "IDLE", "IDLE"},
  }};
};

enum class EmailStatus { RELEVANT, IRRELEVANT, FAILED };
template <> struct EnumTable<EmailStatus> {
  static constexpr std::string_view type_name = "EmailStatus";
  static constexpr std::array<EnumEntry<EmailStatus>, 3> entries{{
      {EmailStatus::RELEVANT, "RELEVANT", "RELEVANT"},
      {EmailStatus::IRRELEVANT, "IRRELEVANT", "IRRELEVANT"},
      {EmailStatus::FAILED, "FAILED", "FAILED"},
  }};
};

// Stored text of a member.
template <class E>
[[nodiscard]] constexpr std::string_view to_db(E e) {
  // A linear scan is enough for tables of at most 15 entries, and being constexpr it can also run
  // at compile time.
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.value == e) return entry.stored;
  // Reached for a value without an entry, such as a member added to the enumeration but not to its
  // table. The result is an empty text, not an error.
  return {};
}
// Owning copy of the view, for places that need a std::string, such as joining it with SQL text.
template <class E>
[[nodiscard]] inline std::string to_db_string(E e) {
  return std::string(to_db(e));
}
// Member name.
template <class E>
[[nodiscard]] constexpr std::string_view enum_name(E e) {
  // Same scan as to_db, but returning the name column; the results differ for TaxCategory, for
  // example "KEINE" against "Keine".
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.value == e) return entry.name;
  return {};
}
// Member for a stored text (exact comparison); nullopt for unknown texts.
template <class E>
[[nodiscard]] constexpr std::optional<E> enum_from_db(std::string_view stored) {
  // Case counts, so "keine" finds no TaxCategory. The first match wins, which means stored texts
  // must be unique within a table or later members could never be read back.
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.stored == stored) return entry.value;
  return std::nullopt;
}
// Member for a member name (exact comparison).
template <class E>
[[nodiscard]] constexpr std::optional<E> enum_from_name(std::string_view name) {
  // Compares names instead of stored texts. Where a table has the same text in both columns, this
  // and enum_from_db agree on every input.
  for (const auto& entry : EnumTable<E>::entries)
    if (entry.name == name) return entry.value;
  return std::nullopt;
}

// Thrown when a stored or written text is not a member (e.g. a warranty type other than LEGAL,
// MANUFACTURER, EXTENDED).
class InvalidEnumValue : public std::invalid_argument {
public:
  // Both texts are copied into the message, so the views need not outlive the constructor. A wrong
  // warranty type "X" reads: 'X' ist kein gueltiger Wert fuer WarrantyType.
  InvalidEnumValue(std::string_view type, std::string_view text)
      : std::invalid_argument("'" + std::string(text) + "' ist kein gueltiger Wert fuer " + std::string(type)) {}
};
template <class E>
[[nodiscard]] E enum_from_db_checked(std::string_view stored) {
  // For callers where an unknown text must stop the operation; enum_from_db leaves that decision
  // to them. The exception carries the rejected text and the enumeration's type_name.
  if (auto e = enum_from_db<E>(stored)) return *e;
  throw InvalidEnumValue(EnumTable<E>::type_name, stored);
}

// MessageRole's value ("user", "assistant") as used in the chat API.
[[nodiscard]] constexpr std::string_view message_role_value(MessageRole r) {
  // Everything except USER maps to "assistant", which is exact with two members; a third role
  // would need its own branch here and in message_role_from_value.
  return r == MessageRole::USER ? "user" : "assistant";
}
// Inverse of message_role_value, for exact lower-case input. The stored text "USER" gives nullopt
// here and has to go through enum_from_db.
[[nodiscard]] constexpr std::optional<MessageRole> message_role_from_value(std::string_view v) {
  if (v == "user") return MessageRole::USER;
  if (v == "assistant") return MessageRole::ASSISTANT;
  return std::nullopt;
}

// ---- status groups ----

inline constexpr std::array<TaskStatus, 2> ACTIVE_TASK_STATUSES{TaskStatus::PENDING, TaskStatus::RUNNING};
// DETECTING is in this group but not in DUPLICATE_BATCH_STATUSES, while the finished DONE and
// DONE_WITH_ERRORS are only in that one. The groups share PROPOSED and SPLITTING, so one cannot
// replace the other.
inline constexpr std::array<SplitBatchStatus, 3> ACTIVE_BATCH_STATUSES{
    SplitBatchStatus::DETECTING, SplitBatchStatus::PROPOSED, SplitBatchStatus::SPLITTING};
// KEPT_WHOLE, DISCARDED, UNDONE and FAILED are in neither this group nor the active one.
inline constexpr std::array<SplitBatchStatus, 4> DUPLICATE_BATCH_STATUSES{
    SplitBatchStatus::PROPOSED, SplitBatchStatus::SPLITTING, SplitBatchStatus::DONE,
    SplitBatchStatus::DONE_WITH_ERRORS};
// PAUSED and WAITING_AI count as active, so a match does not mean that work is going on right now;
// DONE and CANCELLED are the members left out.
inline constexpr std::array<RunStatus, 3> ACTIVE_RUN_STATUSES{RunStatus::RUNNING, RunStatus::PAUSED,
                                                              RunStatus::WAITING_AI};

// N is deduced, so a group can grow without touching its users. E must be the same in both
// arguments, so testing a JobStatus against a TaskStatus group does not compile, although both
// have PENDING.
template <class E, std::size_t N>
[[nodiscard]] constexpr bool contains(const std::array<E, N>& group, E e) {
  for (E x : group)
    if (x == e) return true;
  return false;
}

// "('PENDING', 'RUNNING')": an SQL list of the stored texts of a group (constant texts only).
template <class E, std::size_t N>
[[nodiscard]] std::string sql_in_list(const std::array<E, N>& group) {
  // The result includes its parentheses and goes directly after IN: ACTIVE_BATCH_STATUSES becomes
  // ('DETECTING', 'PROPOSED', 'SPLITTING').
  std::string out = "(";
  for (std::size_t i = 0; i < N; ++i) {
    // The separator goes before each element except the first, so no stray comma ends up in the
    // SQL.
    if (i) out += ", ";
    // Quotes are added without escaping, which works because no stored text in the tables above
    // contains an apostrophe.
    out += "'" + std::string(to_db(group[i])) + "'";
  }
  return out + ")";
}

// ---- job error codes ----

inline constexpr std::string_view JOB_ERROR_DUPLICATE = "DUPLICATE";
// Job error codes are plain texts, not an enumeration: ProcessingJob::error_code is an optional
// string, so the compiler does not limit it to these constants.
inline constexpr std::string_view JOB_ERROR_SPLIT_SOURCE_MISSING = "SPLIT_SOURCE_MISSING";

// ---- "db now, on update" ----

inline constexpr std::string_view SQL_DB_NOW = "CURRENT_TIMESTAMP";
// A bare assignment without SET or comma, to be placed among others. It binds no parameter, so the
// order of the "?" placeholders stays as it is. SQLite's CURRENT_TIMESTAMP is UTC with whole
// seconds, so two updates within one second get the same text.
inline constexpr std::string_view SET_UPDATED_AT_NOW = "updated_at = CURRENT_TIMESTAMP";
// Kept by hand, not derived from the row types. A further table with a maintained updated_at needs
// an entry here and a larger array size.
inline constexpr std::array<std::string_view, 5> TABLES_WITH_UPDATED_AT{
    "documents", "correction_mappings", "processing_jobs", "split_batches", "email_accounts"};

// ---- dates (ISO "YYYY-MM-DD") ----

using Date = std::chrono::year_month_day;
// Pads the year to four digits and month and day to two, so 5 March 2024 becomes "2024-03-05". For
// four-digit years text order then equals date order, which warranty_status_condition relies on.
[[nodiscard]] std::string date_to_db(Date d);
// nullopt for anything that is not a valid ISO date.
[[nodiscard]] std::optional<Date> date_from_db(std::string_view text);

// ---- row types ----

struct FilingScope {
  // Text key of the same type as Document::filing_scope_id; Tag uses an integer key instead.
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<std::string> keywords;  // JSON array text
  bool is_default = false;
  std::optional<std::string> color;
  std::optional<UtcTime> created_at;
};

// The keywords JSON array as texts; empty, missing or malformed values give an empty list.
[[nodiscard]] std::vector<std::string> parsed_keywords(const std::optional<std::string>& keywords_json);
// Parses the JSON again on each call, so keep the result when it is needed repeatedly, for
// instance in a loop over documents.
[[nodiscard]] inline std::vector<std::string> parsed_keywords(const FilingScope& s) {
  return parsed_keywords(s.keywords);
}

struct Tag {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> category;
  // Starts as true, so a tag that was not generated must have it cleared explicitly.
  bool is_auto_generated = true;
  std::optional<UtcTime> created_at;
};

// A default-built document is active, of type SONSTIGES, in EUR and with review status OK. Its id,
// paths, file type and hash start as empty strings and have to be filled in by the code that
// creates it.
struct Document {
  std::string id;
  std::string original_filename;
  std::string stored_filename;
  std::string file_path;
  std::optional<std::string> thumbnail_path;
  std::string file_type;
  std::int64_t file_size_bytes = 0;
  std::string file_hash;
  DocumentType document_type = DocumentType::SONSTIGES;
  std::string title = "Unbekanntes Dokument";
  std::optional<Date> document_date;
  std::optional<Money> amount;
  // Set even when amount is empty, so a currency here does not show that an amount is known.
  std::string currency = "EUR";
  std::optional<std::string> issuer;
  std::optional<std::string> recipient;
  std::optional<std::string> reference_number;
  std::optional<std::string> summary;
  std::string ocr_text;
  // Not optional, so 0.0 also stands for a confidence that was never set;
  // ProcessingJob::ocr_confidence can tell the two apart.
  double ocr_confidence = 0.0;
  bool tax_relevant = false;
  // Nothing in this struct ties the year to tax_relevant or document_date; whoever changes one of
  // them has to keep the others consistent.
  std::optional<int> tax_year;
  std::optional<TaxCategory> tax_category;
  std::optional<std::string> filing_scope_id;
  std::optional<std::string> split_batch_id;
  std::optional<int> split_part_index;
  std::optional<std::string> source_pages;
  std::optional<std::string> analysis_model;
  DocumentStatus status = DocumentStatus::ACTIVE;
  ReviewStatus review_status = ReviewStatus::OK;
  double ai_confidence = 0.0;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<UtcTime> scanned_at;
};

struct WarrantyInfo {
  std::string id;
  std::string document_id;
  std::string product_name;
  std::optional<std::string> product_category;
  // The braces zero the date; without them its parts would be indeterminate. Year 0, month 0, day
  // 0 is not a valid date: date_to_db would write "0000-00-00", which date_from_db turns into
  // nullopt. Both dates therefore need real values before the row is stored.
  Date purchase_date{};
  Date warranty_end_date{};
  WarrantyType warranty_type = WarrantyType::LEGAL;
  // Held separately from the purchase and end dates, and no helper here recomputes one from the
  // others. Changing the duration leaves warranty_end_date as it was.
  int warranty_duration_months = 24;
  std::optional<std::string> retailer;
  // This flag and the three below are independent of each other and are reset together by
  // rearm_reminders, which changes just the struct; the row still has to be written. A further
  // flag must be added there too.
  bool reminder_sent = false;
  bool reminder_90d_sent = false;
  bool reminder_30d_sent = false;
  bool reminder_0d_sent = false;
  std::optional<std::string> notes;
  std::optional<UtcTime> created_at;
};

struct Notification {
  std::string id;
  NotificationType type = NotificationType::SYSTEM;
  std::string title;
  std::string message;
  std::optional<std::string> document_id;
  bool is_read = false;
  std::optional<UtcTime> created_at;
};

// The file fields are plain values, whereas document_id, ocr_text and analysis_result are
// optional, so a job can be represented before any of those results exist.
struct ProcessingJob {
  std::string id;
  std::string original_filename;
  std::string stored_filename;
  std::string file_path;
  std::string file_type;
  std::int64_t file_size_bytes = 0;
  JobSource source = JobSource::UPLOAD;
  JobStatus status = JobStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<std::string> error_code;
  int retry_count = 0;
  std::optional<UtcTime> processing_started_at;
  std::optional<std::int64_t> email_account_id;
  std::optional<std::string> document_id;
  std::optional<std::string> split_batch_id;
  std::optional<SplitRole> split_role;
  std::optional<int> split_part_index;
  std::optional<int> page_from;
  std::optional<int> page_to;
  SplitMode split_mode = SplitMode::AUTO;
  std::optional<std::string> page_ocr;
  std::optional<std::string> ocr_text;
  std::optional<double> ocr_confidence;
  std::optional<std::string> analysis_result;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
};

struct BackgroundTask {
  std::string id;
  std::string kind;
  std::optional<std::string> key;
  TaskStatus status = TaskStatus::PENDING;
  std::optional<int> progress_percent;
  std::optional<std::string> progress_text;
  std::optional<std::string> result;  // JSON text
  std::optional<std::string> error;
  // Not optional, unlike created_at in the other row types, so code that builds a task has to fill
  // it in.
  UtcTime created_at;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> finished_at;
};

// ---- warranty helpers ----

inline constexpr int EXPIRING_SOON_DAYS = 90;
// Ends with the dot, so a field name can be appended directly, giving for example
// "warranty_info.retailer".
inline constexpr std::string_view WARRANTY_AUDIT_PREFIX = "warranty_info.";

// True if the end date lies before today (a warranty ending today is not expired).
[[nodiscard]] constexpr bool is_expired_on(Date end, Date today) { return end < today; }
// The calendar date of `now` in the local zone (TIMEZONE); UTC when tz is null.
[[nodiscard]] Date local_today(const date::time_zone* tz, std::chrono::system_clock::time_point now);
// is_expired_on with today's local date.
[[nodiscard]] inline bool is_expired(const WarrantyInfo& w, const date::time_zone* tz,
                                     std::chrono::system_clock::time_point now) {
  // The zone matters around midnight: at 23:30 UTC on 30 June, a zone two hours ahead is already
  // in 1 July, so a warranty ending 30 June is expired there, while a null tz still reports it as
  // running.
  return is_expired_on(w.warranty_end_date, local_today(tz, now));
}
// Clears all four reminder flags; call whenever the end date changes.
void rearm_reminders(WarrantyInfo& w);

// A WHERE fragment on warranty_info.warranty_end_date with its bound parameters (ISO date texts), in
// order of the "?" placeholders.
struct SqlCondition {
  // Contains no leading WHERE or AND; the caller adds it. The column is qualified with its table
  // name, so the statement must use warranty_info without an alias.
  std::string sql;
  // One entry per placeholder: two for "expiring", one for "active" and "expired". Parameters of
  // the surrounding statement have to be bound around them in the same order.
  std::vector<std::string> params;
};
// "active": end >= today; "expiring": today <= end <= today + 90 days; "expired": end < today.
// Any other status throws UnknownWarrantyStatus ("Unbekannter Garantie-Status: " + status).
class UnknownWarrantyStatus : public std::invalid_argument {
public:
  // Shares its base with InvalidEnumValue, so a handler for std::invalid_argument catches both;
  // catch the exact type to tell them apart.
  explicit UnknownWarrantyStatus(std::string_view status)
      : std::invalid_argument("Unbekannter Garantie-Status: " + std::string(status)) {}
};
// Both ends are inclusive: with today 2024-01-01, "expiring" binds 2024-01-01 and 2024-03-31, and
// a warranty ending on either day matches. Whatever is "expiring" is also "active", so counts of
// these two overlap, whereas "active" and "expired" exclude each other. The boundary must stay in
// step with is_expired_on, or a list and a single check could disagree about a warranty ending
// today.
[[nodiscard]] SqlCondition warranty_status_condition(std::string_view status, Date today);

// "SELECT warranty_info.* FROM warranty_info JOIN documents ... WHERE documents.status != 'DELETED'":
// all warranties of live documents; callers append " AND <condition>" and ORDER BY as needed.
[[nodiscard]] std::string select_active_document_warranties();

using ordvena::generate_slug;

}  // namespace ordvena::db
