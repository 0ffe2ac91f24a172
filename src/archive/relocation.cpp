/*
 * Builds the dated archive paths, hashes and copies files, and moves filed documents into another
 * scope's folder while their database rows follow. A move is planned without touching the disk,
 * then copied, then recorded in the row, and the old file is deleted only after the commit, so a
 * failure before that leaves the old path usable. relocate_document_file runs this sequence in one
 * call. Callers with a transaction of their own use prepare_relocation, assign_relocation, their
 * commit, then finish_relocation, or abandon_relocation when something fails in between.
 */
#include "archive/relocation.hpp"

#include <SQLiteCpp/Statement.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "core/log.hpp"
#include "db/database.hpp"
#include "core/path_inside.hpp"

namespace ordvena::archive {
namespace {

auto log() { return logging::get("ordvena.archive"); }

// Two-digit month / four-digit year without locale.
std::string two_digits(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }
std::string four_digits(int v) {
  std::string s = std::to_string(v);
  while (s.size() < 4) s.insert(s.begin(), '0');
  return s;
}

// Looks at the entry itself, so a dangling symlink counts as existing and its name as occupied.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_dir_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// A folder that cannot be opened is reported as not empty, so the clean-up code leaves it alone.
bool dir_is_empty(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return false;
  return it == fs::directory_iterator();
}

}  // namespace

// Slug "haus" and a date in March 2024 give base/haus/2024/03/ plus the type's database name; an
// empty slug leaves out that level.
fs::path archive_folder(const fs::path& base, std::string_view scope_slug, db::Date date, db::DocumentType type) {
  fs::path p = base;
  if (!scope_slug.empty()) p /= std::string(scope_slug);
  p /= four_digits(static_cast<int>(date.year()));
  p /= two_digits(static_cast<unsigned>(date.month()));
  p /= std::string(db::to_db(type));
  return p;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Datei nicht lesbar: " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 nicht verfuegbar");
  char buf[8192];
  while (in) {
    in.read(buf, sizeof buf);
    // The last block is usually short: read() then sets the fail state although bytes arrived, so
    // gcount() decides what is hashed before the loop condition is tested again.
    auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  // Reaching the end of the file also stops the loop; only bad() marks a real read error, which
  // must not yield the hash of a truncated file.
  if (in.bad()) throw std::runtime_error("Lesefehler: " + path.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af", so the result is 64 lower-case characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

void copy_with_times(const fs::path& source, const fs::path& target, CopyMode mode) {
  // Remember which folders we create, so that a failed copy leaves no empty folders behind.
  std::vector<fs::path> created;
  for (fs::path p = target.parent_path(); !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
    created.push_back(p);
    // The parent of a root path is the root itself, so without this stop the walk could not end.
    if (p == p.root_path()) break;
  }
  bool target_written = false;
  try {
    if (!target.parent_path().empty()) fs::create_directories(target.parent_path());
    if (mode == CopyMode::Exclusive && exists_no_follow(target)) {
      throw fs::filesystem_error("Ziel existiert bereits", target, std::make_error_code(std::errc::file_exists));
    }
    // Set only after the exclusive check: when that check throws, the file already at the target
    // belongs to something else and the handler must not delete it.
    target_written = true;
    fs::copy_file(source, target,
                  mode == CopyMode::Replace ? fs::copy_options::overwrite_existing : fs::copy_options::none);
    struct stat st {};
    // Times and permission bits are carried over as far as possible; a failure here is ignored and
    // the copy stays.
    if (::stat(source.c_str(), &st) == 0) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, target.c_str(), times, 0);
      ::chmod(target.c_str(), st.st_mode & 07777);
    }
  } catch (...) {
    std::error_code ec;
    if (target_written) fs::remove(target, ec);
    for (const auto& dir : created) {  // deepest first
      // Folders that received other content in the meantime are kept.
      if (dir_is_empty(dir)) fs::remove(dir, ec);
    }
    throw;
  }
}

std::set<std::string> known_scope_slugs(db::Session& s) {
  std::set<std::string> out;
  SQLite::Statement q(s.db(), "SELECT slug FROM filing_scopes");
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

// Returns nothing when no move is needed or possible: empty slug, file outside the archive, file
// missing, or file already in place. Otherwise the path below the scope folder is kept, so
// root/alt/2024/05/x.pdf with target slug "neu" becomes root/neu/2024/05/x.pdf.
std::optional<FileMove> plan_move(const db::Document& document, std::string_view target_slug,
                                  const fs::path& archive_root, const std::set<std::string>& known_slugs,
                                  const TargetTaken& taken) {
  if (target_slug.empty()) return std::nullopt;
  const fs::path root = resolve_path(archive_root);
  const fs::path source = resolve_path(document.file_path);
  if (!is_inside(source, root)) {
    log()->info("Datei {} liegt nicht im Archiv — nicht verschoben", document.file_path);
    return std::nullopt;
  }
  if (!exists_no_follow(source)) {
    log()->warn("Datei {} fuer Dokument {} fehlt — nicht verschoben", document.file_path, document.id);
    return std::nullopt;
  }
  std::vector<fs::path> parts;
  for (const auto& part : source.lexically_relative(root))
    if (!part.empty() && part != ".") parts.push_back(part);
  // The first folder is dropped only if it is a known slug; a file archived without a scope keeps
  // its year folder. The size check protects a file directly in the root whose name equals a slug.
  if (parts.size() > 1 && known_slugs.count(parts.front().string())) parts.erase(parts.begin());
  fs::path target = root / std::string(target_slug);
  for (const auto& part : parts) target /= part;
  if (target == source) return std::nullopt;
  // A target is free when no file lies there and no row or other planned move claims it.
  auto occupied = [&](const fs::path& p) { return exists_no_follow(p) || (taken && taken(p)); };
  // On a clash x.pdf becomes x_ plus the first eight characters of the document id, then the same
  // with _2, _3 and so on until a name is free.
  if (occupied(target)) {
    const std::string stem = target.stem().string() + "_" + document.id.substr(0, 8);
    const std::string ext = target.extension().string();
    fs::path candidate = target.parent_path() / (stem + ext);
    for (int n = 2; occupied(candidate); ++n) candidate = target.parent_path() / (stem + "_" + std::to_string(n) + ext);
    target = candidate;
  }
  return FileMove{document.id, source, target};
}

// The returned function holds references to the session and the list, so both must outlive it;
// moves added to the list later are taken into account.
TargetTaken targets_taken_by(db::Session& s, const std::vector<FileMove>& planned) {
  return [&s, &planned](const fs::path& p) {
    for (const auto& m : planned)
      if (m.target == p) return true;
    SQLite::Statement q(s.db(), "SELECT 1 FROM documents WHERE file_path = ? LIMIT 1");
    q.bind(1, p.string());
    return q.executeStep();
  };
}

void copy_files(const std::vector<FileMove>& moves) {
  for (std::size_t i = 0; i < moves.size(); ++i) {
    try {
      copy_with_times(moves[i].source, moves[i].target, CopyMode::Exclusive);
    } catch (const std::exception& e) {
      log()->error("Kopieren {} -> {} fehlgeschlagen: {}", moves[i].source.string(), moves[i].target.string(), e.what());
      // The failed copy has cleaned up after itself, so only the earlier ones are removed: if the
      // third fails, i is 2 and the first two targets go.
      discard_copies(std::vector<FileMove>(moves.begin(), moves.begin() + static_cast<std::ptrdiff_t>(i)));
      throw RelocationError();
    }
  }
}

// Deletes targets, not sources, so it may run only while no committed row refers to them. A target
// that is already gone is not an error.
void discard_copies(const std::vector<FileMove>& moves) {
  for (const auto& m : moves) {
    std::error_code ec;
    fs::remove(m.target, ec);
    if (ec) log()->warn("Verwaiste Archivdatei konnte nicht entfernt werden: {}", m.target.string());
  }
}

void remove_sources(const std::vector<FileMove>& moves, const fs::path& archive_root) {
  const fs::path root = resolve_path(archive_root);
  for (const auto& m : moves) {
    std::error_code ec;
    fs::remove(m.source, ec);
    if (ec) {
      log()->warn("Konnte {} nicht loeschen", m.source.string());
      continue;
    }
    // Climbs from the file's folder towards the root, removing folders until one still has
    // content.
    for (fs::path dir = m.source.parent_path(); is_inside(dir, root) && is_dir_no_follow(dir);
         dir = dir.parent_path()) {
      if (!dir_is_empty(dir)) break;
      fs::remove(dir, ec);
      if (ec) break;
    }
  }
}

std::size_t prune_empty_dirs(const fs::path& directory, const fs::path& stop_at) {
  if (!is_inside(directory, stop_at) || !is_dir_no_follow(directory)) return 0;
  std::size_t removed = 0;
  std::vector<fs::path> subdirs;
  {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_dir_no_follow(it->path())) subdirs.push_back(it->path());
    }
  }
  // Children go first, so a folder holding nothing but empty folders becomes empty itself; a chain
  // of three empty folders counts as 3. Subfolders were collected beforehand so that no removal
  // happens during the iteration.
  for (const auto& sub : subdirs) removed += prune_empty_dirs(sub, stop_at);
  if (dir_is_empty(directory)) {
    std::error_code ec;
    if (fs::remove(directory, ec) && !ec) ++removed;
  }
  return removed;
}

std::optional<FileMove> relocate_document_file(db::Session& s, db::Document& document, const db::FilingScope& new_scope,
                                               const fs::path& archive_dir) {
  const fs::path root = resolve_path(archive_dir);
  // Must be asked before the first query, because reading may itself open a transaction.
  const bool own_transaction = !s.in_transaction();
  const auto slugs = known_scope_slugs(s);
  std::vector<FileMove> moves;
  if (auto move = plan_move(document, new_scope.slug, root, slugs, targets_taken_by(s, moves)))
    moves.push_back(std::move(*move));
  if (own_transaction) s.commit();  // ends the read transaction before the copy

  copy_files(moves);  // RelocationError: nothing changed

  try {
    // The scope is updated even when no file moves; file_path is then left out, and the running
    // index keeps the bindings in step with the statement.
    std::string sql = "UPDATE documents SET filing_scope_id = ?, ";
    if (!moves.empty()) sql += "file_path = ?, ";
    sql += std::string(db::SET_UPDATED_AT_NOW) + " WHERE id = ?";
    SQLite::Statement q(s.db(), sql);
    int i = 1;
    q.bind(i++, new_scope.id);
    if (!moves.empty()) q.bind(i++, moves.front().target.string());
    q.bind(i, document.id);
    q.exec();
    // Also commits whatever a caller's open transaction already contained.
    s.commit();
  } catch (...) {
    discard_copies(moves);
    throw;
  }
  // The caller's object changes only after the commit, so it still matches the row when an
  // exception leaves this function.
  document.filing_scope_id = new_scope.id;
  if (moves.empty()) return std::nullopt;
  document.file_path = moves.front().target.string();
  remove_sources(moves, root);
  return moves.front();
}

// Commits the session before copying, so the caller must not have unfinished changes pending.
ScopeRelocation prepare_relocation(db::Session& s, const db::Document& document, const db::FilingScope& new_scope,
                                   const fs::path& archive_dir) {
  ScopeRelocation r;
  r.document_id = document.id;
  r.stored_path = document.file_path;
  r.archive_root = resolve_path(archive_dir);
  const auto slugs = known_scope_slugs(s);
  std::vector<FileMove> none;
  r.move = plan_move(document, new_scope.slug, r.archive_root, slugs, targets_taken_by(s, none));
  s.commit();  // ends the read transaction before the copy
  if (r.move) copy_files({*r.move});  // RelocationError: nothing changed
  return r;
}

// Writes only the path, not the scope, and does not commit. The row must still hold the path seen
// while planning; if another change got in between, no row matches and RelocationError is thrown,
// after which the copy has to be abandoned.
void assign_relocation(db::Session& s, const ScopeRelocation& relocation) {
  if (!relocation.move) return;
  SQLite::Statement q(s.db(), "UPDATE documents SET file_path = ?, " + std::string(db::SET_UPDATED_AT_NOW) +
                                  " WHERE id = ? AND file_path = ?");
  q.bind(1, relocation.move->target.string());
  q.bind(2, relocation.document_id);
  q.bind(3, relocation.stored_path);
  if (q.exec() != 1) {
    log()->error("Datei von Dokument {} wurde waehrend des Verschiebens geaendert", relocation.document_id);
    throw RelocationError();
  }
}

// Call only after the commit, since it deletes the file the old row pointed to.
void finish_relocation(const ScopeRelocation& relocation) {
  if (relocation.move) remove_sources({*relocation.move}, relocation.archive_root);
}

// For the failure path before the commit; it swallows exceptions so that it can run while another
// error is being handled.
void abandon_relocation(const ScopeRelocation& relocation) noexcept {
  try {
    if (relocation.move) discard_copies({*relocation.move});
  } catch (...) {
  }
}

}  // namespace ordvena::archive
