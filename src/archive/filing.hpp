#pragma once
// Filing: turns a processed job into a document. Decides the filing scope, writes the documents row
// with tags, warranty, review questions and audit entries, copies the file into the dated archive
// tree, writes the full-text entry and plans the export copy.
//
// archive_document is blocking (SQLite, hashing, file copy) and runs inside the queue worker's
// session on a worker thread; it never commits. The caller commits and, when that fails, deletes the
// copies listed in `created_files` (remove_created_files). export_copy runs after the commit, also
// blocking; callers on the event loop offload it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/result.hpp"
#include "archive/scopes.hpp"
#include "core/forward.hpp"
#include "core/json.hpp"
#include "core/money.hpp"
#include "db/models.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::archive {

inline constexpr double SCOPE_CONFIDENCE_THRESHOLD = 0.7;
inline constexpr int DEFAULT_WARRANTY_MONTHS = 24;
inline constexpr std::string_view DEFAULT_PRODUCT_NAME = "Unbekanntes Produkt";
inline constexpr int WARRANTY_MONTHS_MIN = 1;
inline constexpr int WARRANTY_MONTHS_MAX = 600;
inline constexpr std::size_t WARRANTY_TEXT_MAX = 500;
inline constexpr std::size_t KEYWORD_PATTERN_CACHE_SIZE = 512;

// Provenance of a part of a split batch.
struct SplitProvenance {
  std::string batch_id;
  int part_index = 1;  // from 1
  int part_count = 1;
  std::string source_pages;  // page ranges, e.g. "1-3,5"
  std::string source_filename;
  std::vector<std::string> inherited_tags;

  // "Teil {part_index}/{part_count}, Seiten {pages} aus {source_filename}" with en dashes in the ranges.
  [[nodiscard]] std::string audit_text() const;
};

struct ScopeMatch {
  std::optional<std::string> scope_id;
  std::optional<std::string> scope_slug;
  std::optional<std::string> new_scope_suggestion;
  std::string source;  // "forced", "keyword", "llm", "default", or empty without scopes
};

// The export folder's configuration (path, user, stored password token).
struct ExportConfig {
  std::string path;
  std::string user;
  std::string token;
};

struct ExportRequest {
  std::string archive_path;
  db::DocumentType document_type = db::DocumentType::SONSTIGES;
  std::optional<db::Date> document_date;
  std::string stored_filename;
  std::string scope_slug;
  ExportConfig config;
  db::Date filed_on{};  // names the folder when the document has no date of its own
};

class DuplicateDocumentError : public std::runtime_error {
public:
  DuplicateDocumentError(std::string existing_id, std::optional<std::string> existing_title);
  [[nodiscard]] const std::string& existing_id() const noexcept { return id_; }
  [[nodiscard]] const std::optional<std::string>& existing_title() const noexcept { return title_; }

private:
  std::string id_;
  std::optional<std::string> title_;
};

class ArchiveDataError : public std::runtime_error {
public:
  explicit ArchiveDataError(const std::string& db_text)
      : std::runtime_error("Dokument konnte nicht gespeichert werden: " + db_text) {}
};

struct ArchiveRequest {
  std::filesystem::path file_path;  // the working file
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;
  std::int64_t file_size_bytes = 0;
  // The content hash when the caller has it already (the worker hashes each job once).
  std::optional<std::string> file_hash;
  std::optional<analysis::DocumentText> ocr_result;
  // The analysis as it came from the analysis (its values normalised there); none files the document
  // as SONSTIGES under its client name.
  std::optional<analysis::AnalysisResult> analysis_result;
  std::optional<std::string> thumbnail_path;
  // The scopes in storage order; when absent they are read with scopes_for_analysis.
  std::optional<std::vector<ScopeRecord>> filing_scopes;
  std::optional<std::string> forced_scope_id;
  std::optional<SplitProvenance> split_part;
  // The moment of filing (from the clock): scanned_at, the folder of an undated document.
  std::chrono::system_clock::time_point now{};
};

// Files one document: the row with its tags, warranty, questions and audit entries, the archive copy
// and the full-text entry. `created_files` receives the archive copy; `export_requests` (when given)
// receives at most one export request. An active document with the same content makes the insert fail:
// DuplicateDocumentError. Throws ArchiveDataError for data the database refuses (both final for the
// job); any other failure is an ordinary, retryable one.
db::Document archive_document(const ArchiveRequest& request, const config::Settings& settings, db::Session& s,
                              std::vector<std::string>& created_files, std::vector<ExportRequest>* export_requests);

// The first document with that hash whose status is not DELETED.
[[nodiscard]] std::optional<db::Document> find_active_duplicate(const std::string& hash, db::Session& s);

// Deletes archive copies after a failed commit; a missing file is fine; errors are logged.
void remove_created_files(const std::vector<std::string>& paths);

// The scope decision (forced, keywords in the OCR text, the model's choice, a new-scope suggestion,
// the default). Logs like filing does.
[[nodiscard]] ScopeMatch match_scope(const std::vector<ScopeRecord>& scopes, const std::optional<std::string>& ocr_text,
                                     const analysis::AnalysisResult& analysis,
                                     const std::optional<std::string>& forced_scope_id);

// Whether the keyword occurs in the text (case-insensitive). Keywords of at most 3 characters and
// all-capital keywords of more than one character must stand as whole words.
[[nodiscard]] bool keyword_matches(std::string_view keyword, std::string_view text);

// The review question about the scope, or none.
[[nodiscard]] std::optional<analysis::StructuredQuestion> build_scope_question(
    const ScopeMatch& scope_match, const analysis::AnalysisResult& analysis,
    const std::vector<ScopeRecord>& filing_scopes);

// Trimmed, lower-cased names without empty and repeated entries, in first-seen order.
[[nodiscard]] std::vector<std::string> normalize_tag_names(const std::vector<std::string>& names);

// The questions of the analysis result as stored: trimmed, blank ones dropped, the type cut to 20 and
// the field to 100 characters.
[[nodiscard]] std::vector<analysis::StructuredQuestion> analysis_questions(
    const std::vector<analysis::ReviewQuestion>& review_questions);

// The warranty row for an analysis warranty object, or none (not set, no warranty, no date).
[[nodiscard]] std::optional<db::WarrantyInfo> build_warranty(const Json& warranty_info,
                                                             const std::optional<db::Date>& document_date,
                                                             const std::string& document_id);

// Inserts a review question row for the document. No commit.
void add_review_question(db::Session& s, const std::string& document_id, const analysis::StructuredQuestion& q);

// Executes an export request after the commit: copies the archive file into the export folder's
// layout. Returns the written path, or none; never throws. A network export folder is written only
// through `folders` (its own connection, prepared with back-off, held by a lease during the copy);
// without it, or while the connection cannot be made, the copy is skipped and logged.
std::optional<std::string> export_copy(const ExportRequest& request, const config::Settings& settings,
                                       netshare::NetworkFolders* folders = nullptr) noexcept;

// The export folder's configuration from the run-time settings (path default EXPORT_DIR).
[[nodiscard]] ExportConfig load_export_config(db::Session& s, const config::Settings& settings);

}  // namespace ordvena::archive
