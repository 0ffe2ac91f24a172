#pragma once
// A migrated database in a temporary folder with helpers to put documents, tags and audit events in.
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/migrations.hpp"
#include "search/fts_index.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::review::test {

class DbFixture {
public:
  DbFixture() : path_((dir_ / "data" / "ordvena.db").string()) {
    db::run_migrations(path_);
    db_ = std::make_unique<db::Database>(path_);
    db_->run([](db::Session& s) { search::ensure_fts_table(s); });
  }
  [[nodiscard]] db::Database& db() { return *db_; }

  template <class F>
  auto with_db(F fn) {
    return db_->run(fn);
  }

  void exec(const std::string& sql) {
    with_db([&](db::Session& s) {
      s.exec(sql);
      s.commit();
    });
  }

  std::string scalar(const std::string& sql) {
    return with_db([&](db::Session& s) {
      SQLite::Statement q(s.db(), sql);
      if (!q.executeStep()) return std::string("<none>");
      return q.getColumn(0).isNull() ? std::string("<null>") : q.getColumn(0).getString();
    });
  }

  void add_document(const std::string& id) {
    exec("INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, file_size_bytes, "
         "file_hash) VALUES ('" + id + "', 'a.pdf', 'a.pdf', '/nowhere/a.pdf', 'pdf', 1, 'hash-" + id + "')");
  }

  // Links a tag (created when missing with the given flag) to the document.
  void add_tag(const std::string& doc_id, const std::string& name, bool auto_generated) {
    exec("INSERT OR IGNORE INTO tags (name, is_auto_generated) VALUES ('" + name + "', " +
         (auto_generated ? "1" : "0") + ")");
    exec("INSERT INTO document_tags (document_id, tag_id) SELECT '" + doc_id + "', id FROM tags WHERE name = '" + name +
         "'");
  }
  void remove_tag(const std::string& doc_id, const std::string& name) {
    exec("DELETE FROM document_tags WHERE document_id = '" + doc_id + "' AND tag_id = (SELECT id FROM tags WHERE name = '" +
         name + "')");
  }
  void add_event(const std::string& doc_id, const std::string& action, const std::optional<std::string>& details) {
    with_db([&](db::Session& s) {
      SQLite::Statement q(s.db(), "INSERT INTO audit_log (document_id, action, details) VALUES (?, ?, ?)");
      q.bind(1, doc_id);
      q.bind(2, action);
      if (details) q.bind(3, *details);
      else q.bind(3);
      q.exec();
      s.commit();
    });
  }

private:
  ordvena::test::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::Database> db_;
};

}  // namespace ordvena::review::test
