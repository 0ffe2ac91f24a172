#pragma once
// Rows that the suites put in and read back through SQL, to arrange and check what the program stores.
#include <optional>
#include <string>
#include <vector>

namespace ordvena::db {
class Database;
class Session;
}  // namespace ordvena::db

namespace ordvena::test {

// A documents row. A field left empty takes the value of the suite's default row (see
// insert_document), else the schema's default; the file columns point to a file that is not there.
struct DocumentRow {
  std::string id{};
  std::optional<std::string> title{};
  std::optional<std::string> type{};
  std::optional<std::string> date{};
  std::optional<double> amount{};
  std::optional<std::string> issuer{};
  std::optional<std::string> summary{};
  std::optional<bool> tax_relevant{};
  std::optional<int> tax_year{};
  std::optional<std::string> ocr_text{};
  std::optional<double> ocr_confidence{};
  std::vector<std::string> tags{};  // linked as the model's tags
  std::optional<std::string> scope{};  // the slug of the filing scope
  std::optional<std::string> review_status{};
  std::optional<std::string> status{};
  std::optional<std::string> analysis_model{};
  std::optional<std::string> created_at{};
  std::optional<std::string> thumbnail{};
  std::optional<std::string> file_path{};
  std::optional<std::string> original_filename{};
};

// Inserts `row` (its empty fields from `defaults`) with its full-text entry, as filing writes both.
// Does not commit.
void insert_document(db::Session& s, const DocumentRow& row, const DocumentRow& defaults = {});

// Links the tag `name` (created when missing, with the given origin) to the document. Does not commit.
void tag_document(db::Session& s, const std::string& document_id, const std::string& name, bool auto_generated);

// An audit row of the document. Does not commit.
void insert_audit(db::Session& s, const std::string& document_id, const std::string& action,
                  const std::optional<std::string>& details);

// The first column of the first row as text: "<none>" without a row, "<null>" for NULL. `param`, when
// given, is bound to the one placeholder.
[[nodiscard]] std::string scalar(db::Session& s, const std::string& sql, const std::string& param = {});
[[nodiscard]] std::string scalar(db::Database& db, const std::string& sql, const std::string& param = {});

// Runs statements and commits.
void exec(db::Database& db, const std::string& sql);

}  // namespace ordvena::test
