/*
 * Writes test rows straight into the tables and reads single values back as text. insert_document
 * gathers its values in Columns, which omits a column that neither the row nor the defaults fill,
 * then links the tags and last updates the full-text index. Functions that write through a session
 * leave the commit to the caller; exec, which takes the database, commits itself.
 */
#include "support/app/rows.hpp"

#include <SQLiteCpp/Statement.h>

#include <variant>

#include "db/database.hpp"
#include "search/fts_index.hpp"

namespace ordvena::test {

namespace {

// The columns of one insert, each with its placeholder and value.
class Columns {
public:
  using Value = std::variant<std::string, double, int>;

  // `slot` may be a whole SQL expression, but must contain exactly one "?", since values are bound
  // by position.
  void add(std::string column, Value value, std::string slot = "?") {
    names_.push_back(std::move(column));
    slots_.push_back(std::move(slot));
    values_.push_back(std::move(value));
  }
  // The row's value, else the default's; nothing when neither has one.
  template <class T, class As = T>
  void add(std::string column, const std::optional<T>& value, const std::optional<T>& fallback,
           std::string slot = "?") {
    // `As` converts a type that Value does not hold: a bool becomes the int 0 or 1. A column
    // skipped here gets the schema's default.
    if (const auto& v = value ? value : fallback) add(std::move(column), Value(static_cast<As>(*v)), std::move(slot));
  }

  // Columns id and title give "(id, title) VALUES (?, ?)". Table, column names and slots become
  // part of the SQL text; only values are bound.
  void insert(db::Session& s, const std::string& table) const {
    std::string names, slots;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      names += (i ? ", " : "") + names_[i];
      slots += (i ? ", " : "") + slots_[i];
    }
    auto q = s.statement("INSERT INTO " + table + " (" + names + ") VALUES (" + slots + ")");
    for (std::size_t i = 0; i < values_.size(); ++i) {
      // SQLite counts parameters from 1, the vectors from 0. std::visit picks the bind overload
      // for the type held.
      std::visit([&](const auto& v) { q.bind(static_cast<int>(i + 1), v); }, values_[i]);
    }
    q.exec();
  }

private:
  // Parallel lists: the same index in all three belongs to one column.
  std::vector<std::string> names_, slots_;
  std::vector<Value> values_;
};

}  // namespace

void insert_document(db::Session& s, const DocumentRow& row, const DocumentRow& d) {
  Columns c;
  c.add("id", row.id);
  c.add("stored_filename", std::string("a.pdf"));
  c.add("file_type", std::string("pdf"));
  c.add("file_size_bytes", 1);
  // Derived from the id, so different documents never share a hash.
  c.add("file_hash", "hash-" + row.id);
  // This column and file_path are always written: the row's value wins, then the default's, then
  // the constant.
  c.add("original_filename", row.original_filename.value_or(d.original_filename.value_or("a.pdf")));
  c.add("file_path", row.file_path.value_or(d.file_path.value_or("/nowhere/a.pdf")));
  c.add("title", row.title, d.title);
  c.add("document_type", row.type, d.type);
  c.add("document_date", row.date, d.date);
  c.add("amount", row.amount, d.amount);
  c.add("issuer", row.issuer, d.issuer);
  c.add("summary", row.summary, d.summary);
  c.add<bool, int>("tax_relevant", row.tax_relevant, d.tax_relevant);
  c.add("tax_year", row.tax_year, d.tax_year);
  c.add("ocr_text", row.ocr_text, d.ocr_text);
  c.add("ocr_confidence", row.ocr_confidence, d.ocr_confidence);
  // The scope is given as a slug and stored as an id; an unknown slug gives NULL.
  c.add("filing_scope_id", row.scope, d.scope, "(SELECT id FROM filing_scopes WHERE slug = ?)");
  c.add("review_status", row.review_status, d.review_status);
  c.add("status", row.status, d.status);
  c.add("analysis_model", row.analysis_model, d.analysis_model);
  c.add("created_at", row.created_at, d.created_at);
  c.add("thumbnail_path", row.thumbnail, d.thumbnail);
  c.insert(s, "documents");
  // Only the row's own tags are linked; tags in the defaults are ignored.
  for (const auto& t : row.tags) tag_document(s, row.id, t, true);
  // Runs last, so the index is built from the finished document.
  search::reindex_document_fts(s, row.id);
}

void tag_document(db::Session& s, const std::string& document_id, const std::string& name, bool auto_generated) {
  // An existing tag is kept together with its old is_auto_generated value.
  auto tag = s.statement("INSERT OR IGNORE INTO tags (name, is_auto_generated) VALUES (?, ?)");
  tag.bind(1, name);
  tag.bind(2, auto_generated ? 1 : 0);
  tag.exec();
  // The id is looked up by name, because an ignored insert yields no new one.
  auto link = s.statement("INSERT INTO document_tags (document_id, tag_id) SELECT ?, id FROM tags WHERE name = ?");
  link.bind(1, document_id);
  link.bind(2, name);
  link.exec();
}

void insert_audit(db::Session& s, const std::string& document_id, const std::string& action,
                  const std::optional<std::string>& details) {
  auto q = s.statement("INSERT INTO audit_log (document_id, action, details) VALUES (?, ?, ?)");
  q.bind(1, document_id);
  q.bind(2, action);
  // A parameter left unbound is NULL in SQLite, so missing details are stored as NULL.
  if (details) q.bind(3, *details);
  q.exec();
}

std::string scalar(db::Session& s, const std::string& sql, const std::string& param) {
  auto q = s.statement(sql);
  // An empty `param` binds nothing; a "?" in the statement would then be NULL.
  if (!param.empty()) q.bind(1, param);
  if (!q.executeStep()) return "<none>";
  return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
}

std::string scalar(db::Database& db, const std::string& sql, const std::string& param) {
  return db.run([&](db::Session& s) { return scalar(s, sql, param); });
}

void exec(db::Database& db, const std::string& sql) {
  db.run([&](db::Session& s) {
    s.exec(sql);
    s.commit();
  });
}

}  // namespace ordvena::test
