#include <SQLiteCpp/Statement.h>

#include <map>

#include "archive/relocation.hpp"
#include "archive/scopes.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "db/database.hpp"
#include "db/rows.hpp"
#include "core/path_inside.hpp"

namespace ordvena::archive {

ScopeDeletion delete_scope(db::Session& s, const std::string& scope_id, const std::filesystem::path& archive_dir) {
  // The scope, the rules about the default and the last scope.
  auto scope = load_scope(s, scope_id);
  if (!scope) throw not_found(std::string(SCOPE_NOT_FOUND_MESSAGE));
  if (scope->is_default) throw bad_request(std::string(SCOPE_DEFAULT_UNDELETABLE_MESSAGE));
  const auto all = load_all_scopes(s);
  if (all.size() <= 1) throw bad_request(std::string(SCOPE_LAST_UNDELETABLE_MESSAGE));
  auto default_scope = load_default_scope(s);
  if (!default_scope) throw ApiError(500, std::string(SCOPE_NO_DEFAULT_MESSAGE));

  // File work only when the scope's folder lies strictly inside the archive root.
  const fs::path root = resolve_path(archive_dir);
  const fs::path old_dir = scope->slug.empty() ? root : resolve_path(root / scope->slug);
  const bool file_work = is_inside(old_dir, root);

  // Candidates of every status: assigned to the scope, or with the slug in their path.
  std::vector<db::Document> candidates;
  {
    SQLite::Statement q(s.db(), file_work ? "SELECT * FROM documents WHERE filing_scope_id = ? OR instr(file_path, ?) > 0"
                                          : "SELECT * FROM documents WHERE filing_scope_id = ?");
    q.bind(1, scope->id);
    if (file_work) q.bind(2, scope->slug);
    while (q.executeStep()) candidates.push_back(db::read_document(q));
  }
  std::vector<std::string> reassigned;
  for (const auto& d : candidates)
    if (d.filing_scope_id == scope->id) reassigned.push_back(d.id);

  // Planned moves.
  std::vector<FileMove> moves;
  if (file_work) {
    std::map<std::string, std::string> slug_of;
    std::set<std::string> known;
    for (const auto& sc : all) {
      slug_of[sc.id] = sc.slug;
      known.insert(sc.slug);
    }
    for (const auto& d : candidates) {
      const bool own = d.filing_scope_id == scope->id;
      // The substring test is only a coarse filter: other documents move only when their file really
      // lies in this scope's folder.
      if (!own && !is_inside(resolve_path(d.file_path), old_dir)) continue;
      std::string target_slug = default_scope->slug;
      if (!own && d.filing_scope_id) {
        auto it = slug_of.find(*d.filing_scope_id);
        if (it != slug_of.end() && it->first != scope->id) target_slug = it->second;
      }
      if (auto m = plan_move(d, target_slug, root, known, targets_taken_by(s, moves))) moves.push_back(std::move(*m));
    }
  }

  // Copies, outside any transaction.
  s.commit();
  try {
    copy_files(moves);
  } catch (const RelocationError& e) {
    throw ApiError(500, std::string(e.what()) + std::string(SCOPE_NOT_DELETED_SUFFIX));
  }

  // Rows: new paths, reassignment, the scope row; one commit.
  try {
    for (const auto& m : moves) {
      SQLite::Statement u(s.db(), "UPDATE documents SET file_path = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                                      " WHERE id = ?");
      u.bind(1, m.target.string());
      u.bind(2, m.document_id);
      u.exec();
    }
    {
      SQLite::Statement u(s.db(), "UPDATE documents SET filing_scope_id = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                                      " WHERE filing_scope_id = ?");
      u.bind(1, default_scope->id);
      u.bind(2, scope->id);
      u.exec();
    }
    {
      SQLite::Statement del(s.db(), "DELETE FROM filing_scopes WHERE id = ?");
      del.bind(1, scope->id);
      del.exec();
    }
    s.commit();
  } catch (...) {
    discard_copies(moves);
    throw;
  }

  // Sources and emptied folders.
  remove_sources(moves, root);
  if (file_work) prune_empty_dirs(old_dir, root);

  // Log.
  logging::get("ordvena.archive")
      ->info("Ablagebereich '{}' gelöscht: {} Dokumente umgehängt, {} Dateien verschoben", scope->name,
             reassigned.size(), moves.size());
  return ScopeDeletion{scope->name, default_scope->id, std::move(reassigned), moves.size()};
}

}  // namespace ordvena::archive
