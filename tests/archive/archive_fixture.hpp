/*
 * Builds a separate archive for each ArchiveFixture object and gives tests direct SQL access to
 * it. The constructor migrates the database file before opening it, then adds the search table and
 * creates the archive folder that the settings point to. The free helpers work in a session the
 * caller already holds and do not commit, so the caller decides whether inserted rows stay.
 */
#pragma once
// A migrated database with the full-text table and an archive folder in a temporary folder, plus
// helpers to put scopes and documents into it.
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <memory>
#include <string>

#include "archive/scopes.hpp"
#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/migrations.hpp"
#include "search/fts_index.hpp"
#include "support/temp_dir.hpp"

namespace ordvena::archive::test {

namespace fs = std::filesystem;

// Returns the first column of the first row. No row gives "" and an SQL NULL gives "<null>", so a
// test can tell the two apart.
inline std::string scalar(db::Session& s, const std::string& sql) {
  SQLite::Statement q(s.db(), sql);
  if (!q.executeStep()) return "";
  return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
}

// Inserts a document row that points at `file_path` (content hash derived from the id).
inline std::string insert_document(db::Session& s, const std::string& file_path,
                                   const std::optional<std::string>& scope_id, const std::string& status = "ACTIVE",
                                   std::string id = db::new_uuid()) {
  SQLite::Statement q(s.db(),
                      "INSERT INTO documents (id, original_filename, stored_filename, file_path, file_type, "
                      "file_size_bytes, file_hash, filing_scope_id, status) VALUES (?, 'a.pdf', ?, ?, 'pdf', 1, ?, ?, ?)");
  q.bind(1, id);
  q.bind(2, fs::path(file_path).filename().string());
  q.bind(3, file_path);
  q.bind(4, "hash-" + id);
  // Without a scope the parameter is bound to NULL explicitly, so the row belongs to no filing
  // scope.
  if (scope_id) q.bind(5, *scope_id);
  else q.bind(5);
  q.bind(6, status);
  q.exec();
  return id;
}

inline std::string scope_id_by_slug(db::Session& s, const std::string& slug) {
  SQLite::Statement q(s.db(), "SELECT id FROM filing_scopes WHERE slug = ?");
  q.bind(1, slug);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

class ArchiveFixture {
public:
  ArchiveFixture() : db_path_((dir_ / "data" / "ordvena.db").string()) {
    db::run_migrations(db_path_);
    db_ = std::make_unique<db::Database>(db_path_);
    db_->run([](db::Session& s) { search::ensure_fts_table(s); });
    settings_.ARCHIVE_DIR = (dir_ / "data" / "archive").string();
    settings_.EXPORT_DIR = "";
    fs::create_directories(settings_.ARCHIVE_DIR);
  }
  [[nodiscard]] db::Database& db() { return *db_; }
  [[nodiscard]] config::Settings& settings() { return settings_; }
  [[nodiscard]] const ordvena::test::TempDir& dir() const { return dir_; }
  [[nodiscard]] fs::path archive() const { return settings_.ARCHIVE_DIR; }

private:
  // Declared first because db_path_ is built from it, and because members are destroyed in reverse
  // order, so the database closes before the folder object goes.
  ordvena::test::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<db::Database> db_;
  config::Settings settings_;
};

}  // namespace ordvena::archive::test
