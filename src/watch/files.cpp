/*
 * Judges files of the watch folder by name, place and state, and moves them into a subfolder of
 * it. Existence and file kind are tested through symlink_status, so even a dangling link is seen
 * as a link. is_candidate checks the name before it resolves folders on disk; move_into_subfolder
 * checks the target with resolve_dir and picks a name with free_destination. File system failures
 * come back as empty results or fallback paths.
 */
#include "watch/files.hpp"

#include <system_error>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "intake/file_types.hpp"
#include "intake/validation.hpp"

namespace ordvena::watch {

namespace fs = std::filesystem;

namespace {
auto log() { return logging::get("ordvena.watch_folder"); }
}  // namespace

std::optional<FileSignature> read_signature(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  FileSignature sig;
  sig.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The count starts at the file clock's own epoch, so it is good for comparing two signatures but
  // not for showing a time.
  sig.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return sig;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(st);
}

bool is_held_open(const fs::path& /*path*/) { return false; }

bool is_candidate_name(const std::string& name, const config::Settings& settings) {
  if (name.empty() || name.rfind(".", 0) == 0 || name.rfind("~$", 0) == 0) return false;
  const std::string lower = str::to_lower_ascii(name);
  for (auto suffix : IGNORED_SUFFIXES) {
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the suffix.
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return false;
    }
  }
  const std::string ext = intake::get_file_extension(name);
  return !ext.empty() && intake::is_allowed_file_type(ext, settings);
}

fs::path resolve_dir(const fs::path& folder) {
  std::error_code ec;
  auto abs = fs::absolute(folder, ec);
  if (ec) return folder.lexically_normal();
  // The path is made absolute first, since a relative one whose first part does not exist would
  // stay relative and never equal a resolved folder.
  auto r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

bool is_candidate(const fs::path& file, const fs::path& resolved_watch_dir, const config::Settings& settings) {
  if (!is_candidate_name(file.filename().string(), settings)) return false;
  return resolve_dir(file.parent_path()) == resolved_watch_dir;
}

fs::path free_destination(const fs::path& folder, const std::string& name, const std::string& stamp) {
  std::error_code ec;
  fs::path first = folder / name;
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  const fs::path n(name);
  const std::string stem = n.stem().string();
  const std::string ext = n.extension().string();
  // For a.pdf and stamp S the names tried are a.pdf, a_S.pdf, a_S_1.pdf, a_S_2.pdf and so on.
  fs::path stamped = folder / (stem + "_" + stamp + ext);
  if (!fs::exists(fs::symlink_status(stamped, ec))) return stamped;
  for (int i = 1;; ++i) {
    fs::path numbered = folder / (stem + "_" + stamp + "_" + std::to_string(i) + ext);
    if (!fs::exists(fs::symlink_status(numbered, ec))) return numbered;
  }
}

std::optional<fs::path> move_into_subfolder(const fs::path& watch_dir, const fs::path& file, const std::string& sub,
                                            const std::string& stamp) {
  const fs::path target_dir = watch_dir / sub;
  fs::path dest;
  try {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target_dir, ec))) fs::create_directory(target_dir);
    // The service may run with system rights: a link or junction planted in place of the subfolder
    // must never redirect its moves.
    const auto st = fs::symlink_status(target_dir);
    // With watch folder /w, an existing sub of a/b resolves to /w/a/b, whose parent /w/a differs
    // from /w, so the move is refused.
    if (fs::is_symlink(st) || !fs::is_directory(st) || resolve_dir(target_dir).parent_path() != resolve_dir(watch_dir)) {
      log()->warn("{} ist kein echter Unterordner des Watch-Ordners (Link/Junction?) — Datei {} bleibt liegen",
                  target_dir.string(), file.string());
      return std::nullopt;
    }
    if (is_link(file)) {
      log()->warn("Verlinkte Datei wird nicht verschoben: {}", file.string());
      return std::nullopt;
    }
    // On POSIX, rename replaces an existing file, so the name must be free beforehand.
    dest = free_destination(target_dir, file.filename().string(), stamp);
    fs::rename(file, dest);
  } catch (const std::exception& e) {
    // dest is still empty when the failure came before a name was chosen; the log then names the
    // folder.
    log()->error("Fehler beim Verschieben von {} nach {}", file.string(), (dest.empty() ? target_dir : dest).string());
    log()->debug("Verschieben fehlgeschlagen: {}", e.what());
    return std::nullopt;
  }
  if (sub == REJECTED_DIR) log()->info("Datei verschoben nach rejected: {}", dest.string());
  return dest;
}

}  // namespace ordvena::watch
