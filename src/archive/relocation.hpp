#pragma once
// The archive's folder layout and the moving of archive files between scope folders.
//
// Layout:  ARCHIVE_DIR / scope slug / YYYY / MM / DOCUMENT_TYPE / stored file name
// (the scope folder is left out only when no filing scope exists at all).
//
// Files always move by copy, commit, delete: the copies are made before the database commit that
// refers to them and removed again if it fails; the sources are deleted only after the commit.
// Nothing is ever removed recursively with its content: only folders that became empty go.
//
// Every function here blocks (file system, SQLite). Callers on the event loop hand them to the
// worker pool (`co_await offload(pool, ...)` or inside `db.session(pool, ...)`).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.hpp"

namespace ordvena::db {
class Session;
}

namespace ordvena::archive {

namespace fs = std::filesystem;

inline constexpr std::string_view RELOCATION_FAILED_MESSAGE =
    "Die Dokumentdateien konnten nicht in den neuen Ablagebereich verschoben werden. Es wurde nichts geändert.";

// A file could not be copied to its new scope folder; nothing was changed.
class RelocationError : public std::runtime_error {
public:
  RelocationError() : std::runtime_error(std::string(RELOCATION_FAILED_MESSAGE)) {}
};

// One planned move of an archive file (absolute paths).
struct FileMove {
  std::string document_id;
  fs::path source;
  fs::path target;
};

// The folder of a document below `base`: base[/slug]/YYYY/MM/TYPE (slug left out when empty).
[[nodiscard]] fs::path archive_folder(const fs::path& base, std::string_view scope_slug, db::Date date,
                                      db::DocumentType type);

// Lower-case hexadecimal SHA-256 of the file, read in blocks of 8,192 bytes. Throws on read errors.
[[nodiscard]] std::string file_sha256(const fs::path& path);

// Whether an existing target file is replaced (a retried filing writes its own file again) or the copy
// fails (a move between scope folders never overwrites another document's file).
enum class CopyMode { Replace, Exclusive };

// Copies `source` to `target` with its timestamps (access and modification) and permission bits,
// creating the target's folders. On failure a partial target and the folders created for it are
// removed and the error passes on.
void copy_with_times(const fs::path& source, const fs::path& target, CopyMode mode = CopyMode::Replace);

// The slugs of all scopes.
[[nodiscard]] std::set<std::string> known_scope_slugs(db::Session& s);

// The move of the document's file into the target scope's folder, or none when there is nothing to
// move (no target slug, file outside the archive root, file missing, already in place). A file still
// lying below a known scope folder loses that first folder; a legacy file without scope folder keeps
// its whole relative path. A target that is occupied (a file there, or `taken` says a row or another
// planned move claims it) gets "_" + the first 8 characters of the document id before the extension,
// then "_2", "_3" ... until the name is free.
using TargetTaken = std::function<bool(const fs::path&)>;
[[nodiscard]] std::optional<FileMove> plan_move(const db::Document& document, std::string_view target_slug,
                                                const fs::path& archive_root, const std::set<std::string>& known_slugs,
                                                const TargetTaken& taken = {});
// Occupied by one of `planned` or by the file path of a document row (read through the session; both
// must outlive the predicate).
[[nodiscard]] TargetTaken targets_taken_by(db::Session& s, const std::vector<FileMove>& planned);

// Copies every planned file, never over an existing file. On the first failure: logs it, deletes the copies made so far and
// throws RelocationError (files and database unchanged).
void copy_files(const std::vector<FileMove>& moves);
// Deletes the copies (after a failed commit); a missing copy is fine.
void discard_copies(const std::vector<FileMove>& moves);
// After the commit: deletes the sources and their parent folders while they are empty, never up to
// or above the archive root. A source that cannot be deleted is logged and stays.
void remove_sources(const std::vector<FileMove>& moves, const fs::path& archive_root);
// Removes, bottom-up, `directory` (only if strictly inside `stop_at`) and its subfolders wherever they
// hold no file. Returns the number of folders removed.
std::size_t prune_empty_dirs(const fs::path& directory, const fs::path& stop_at);

// Assigns the document to `new_scope`, moves its file into that scope's folder and commits the
// session. Returns the executed move, if a file moved. On a copy failure throws RelocationError and
// changes nothing; on a failed commit the copies are removed and the error passes on. The document
// record is updated in place (filing_scope_id, file_path). When the session has no open
// transaction on entry, the scope slugs are read in a transaction of their own that ends before the
// copy, so no database lock is held while files are copied.
std::optional<FileMove> relocate_document_file(db::Session& s, db::Document& document, const db::FilingScope& new_scope,
                                               const fs::path& archive_dir);

// A scope change whose file copy is made before the write transaction, so no database lock is held
// while a file is copied: prepare_relocation plans the move and copies (it ends the session's read
// transaction first; nothing may be written in it yet), assign_relocation sets the new path in the
// caller's write transaction, and after that transaction finish_relocation deletes the source (after a
// commit) or abandon_relocation deletes the copy (after a failure).
struct ScopeRelocation {
  std::string document_id;
  std::string stored_path;  // the document's file_path when the move was planned
  std::optional<FileMove> move;
  fs::path archive_root;
};
[[nodiscard]] ScopeRelocation prepare_relocation(db::Session& s, const db::Document& document,
                                                 const db::FilingScope& new_scope, const fs::path& archive_dir);
// Sets the document's file path to the copy (no commit). RelocationError when the document's file is no
// longer the planned source (it was moved meanwhile): the caller rolls back and abandons.
void assign_relocation(db::Session& s, const ScopeRelocation& relocation);
void finish_relocation(const ScopeRelocation& relocation);
void abandon_relocation(const ScopeRelocation& relocation) noexcept;

}  // namespace ordvena::archive
