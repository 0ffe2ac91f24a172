/*
 * Prepares the process's surroundings: data folders, version text, bundled tools and the effective
 * watch folder. The tool functions build on each other: a search that changes nothing yields a
 * ToolLocation, which is then written into the environment variables, and the result is kept for
 * the whole process under a mutex. The watch folder is read straight through the SQLite C API,
 * without the application's own database layer.
 */
#include "startup/paths.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/install_layout.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::startup {
namespace fs = std::filesystem;

// Either slash style matches, even mixed: "//nas/scan" becomes two leading backslashes and counts,
// while "/srv/scan" has only one and does not.
bool is_network_path(const std::string& path) {
  auto p = str::replace_all(path, "/", "\\");
  return p.rfind("\\\\", 0) == 0;
}

std::vector<std::string> ensure_startup_dirs(const config::Settings& s) {
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"UPLOAD_DIR", s.UPLOAD_DIR}, {"WATCH_DIR", s.WATCH_DIR},       {"ARCHIVE_DIR", s.ARCHIVE_DIR},
      {"THUMBNAIL_DIR", s.THUMBNAIL_DIR}, {"split_dir", s.split_dir()}, {"EXPORT_DIR", s.EXPORT_DIR},
  };
  std::vector<std::string> done;
  for (const auto& [key, path] : folders) {
    if (path.empty()) continue;
    // The comparison is by value, so another folder set to the same network path is skipped too. A
    // network path used only for one of the other folders still goes on to be created.
    if (is_network_path(path) && (path == s.WATCH_DIR || path == s.EXPORT_DIR)) {
      // Creating it would connect to the server with the machine's own account.
      const char* name = path == s.WATCH_DIR ? "WATCH_DIR" : "EXPORT_DIR";
      const char* hint = s.ALLOW_NETWORK_FOLDERS ? "wird erst nach dem Verbinden angelegt"
                                                 : "wird ohne Benutzer/Passwort der Freigabe (Weboberfläche) nicht verwendet";
      logging::get("ordvena")->warn("{} ist ein Netzwerkpfad ({}) \u2013 {}.", name, path, hint);
      continue;
    }
    // This overload throws on failure, so a folder that cannot be created ends the loop and
    // reaches the caller. An existing folder is no error and is listed as well.
    fs::create_directories(path);
    done.push_back(path);
  }
  return done;
}

namespace {

// Returns the whole trimmed content, not just one line; an unreadable or blank file gives nullopt,
// which lets the caller try its next candidate.
std::optional<std::string> first_line_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto text = str::trim(ss.str());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string read_app_version() {
  std::vector<fs::path> candidates = {"VERSION", fs::path("data") / ".version"};
  if (auto install = config::native_install_dir()) {
    candidates.push_back(*install / "VERSION");
  } else {
    candidates.push_back(config::source_root() / "VERSION");
  }
  for (const auto& c : candidates) {
    if (auto v = first_line_of(c)) return *v;
  }
  return "unknown";
}

ToolLocation find_bundled_tools(const std::optional<fs::path>& install_dir, const fs::path& source_root) {
  ToolLocation loc;
  std::error_code ec;
  // With the error_code overload a missing or unreadable path simply counts as "not there" instead
  // of throwing.
  auto holds_tesseract = [&](const fs::path& dir) { return fs::is_regular_file(dir / TESSERACT_EXE_NAME, ec); };
  if (install_dir && holds_tesseract(*install_dir / "bin")) {
    loc.tool_dir = *install_dir / "bin";
  } else if (holds_tesseract(source_root / "bin")) {
    loc.tool_dir = source_root / "bin";
  }
  if (!loc.tool_dir) return loc;
  auto tesseract = *loc.tool_dir / TESSERACT_EXE_NAME;
  if (fs::is_regular_file(tesseract, ec)) loc.tesseract_cmd = tesseract;
  if (fs::is_directory(*loc.tool_dir / "tessdata", ec)) loc.tessdata = *loc.tool_dir / "tessdata";
  auto poppler = *loc.tool_dir / "poppler" / "Library" / "bin";
  if (fs::is_directory(poppler, ec)) loc.poppler = poppler;
  return loc;
}

namespace {
std::mutex g_tools_mutex;
std::optional<ToolLocation> g_tools;
}  // namespace

void apply_tool_location(const ToolLocation& loc) {
  auto log = logging::get("ordvena.bin_paths");
  if (!loc.tool_dir) {
    log->debug("Kein gebundelter bin/-Ordner gefunden \u2014 System-PATH wird verwendet");
    return;
  }
  std::string prefix = loc.tool_dir->string();
  if (loc.poppler) prefix += ":" + loc.poppler->string();
  const char* old = std::getenv("PATH");
  // The bundled folders go in front so that they win over installed copies: /opt/o/bin with
  // poppler and an old PATH of /usr/bin gives /opt/o/bin:/opt/o/bin/poppler/Library/bin:/usr/bin.
  std::string path = old && *old ? prefix + ":" + old : prefix;
  setenv("PATH", path.c_str(), 1);
  if (loc.tesseract_cmd) log->info("Tesseract gebundelt: {}", loc.tesseract_cmd->string());
  if (loc.tessdata) setenv("TESSDATA_PREFIX", loc.tessdata->string().c_str(), 1);
  if (loc.poppler) {
    setenv("POPPLER_PATH", loc.poppler->string().c_str(), 1);
    log->info("poppler gebundelt: {}", loc.poppler->string());
  }
}

// The lock is held through search and apply, so a concurrent caller returns only once the
// environment is set. Applying just once also keeps PATH from gaining the same prefix repeatedly.
// The returned reference stays valid because the stored value is never replaced.
const ToolLocation& locate_tools() {
  std::lock_guard lock(g_tools_mutex);
  if (!g_tools) {
    g_tools = find_bundled_tools(config::native_install_dir(), config::source_root());
    apply_tool_location(*g_tools);
  }
  return *g_tools;
}

std::string tesseract_cmd() {
  const auto& loc = locate_tools();
  return loc.tesseract_cmd ? loc.tesseract_cmd->string() : "tesseract";
}

// Any failure to open, prepare or find the row leaves the value empty and so falls back to
// WATCH_DIR.
std::string read_watch_dir(const config::Settings& settings) {
  std::string value;
  auto db_path = settings.sqlite_db_path();
  std::error_code ec;
  if (fs::exists(db_path, ec)) {
    sqlite3* db = nullptr;
    // Read-only URI: this must never create or change the database of a running service.
    std::string uri = "file:" + fs::absolute(db_path).string() + "?mode=ro";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM system_settings WHERE key = ?", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, "watch_dir", -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
          // The text belongs to the statement and must be copied before the finalize below; a NULL
          // column leaves the value empty.
          if (auto text = sqlite3_column_text(stmt, 0)) value = reinterpret_cast<const char*>(text);
        }
      }
      sqlite3_finalize(stmt);
    }
    // Needed even when opening failed, because SQLite usually hands out a handle in that case too.
    sqlite3_close(db);
  }
  std::string folder = value.empty() ? settings.WATCH_DIR : value;
  if (is_network_path(folder)) return folder;
  // Relative folders are resolved against the working directory: "data/../watch" in /srv becomes
  // /srv/watch. Symbolic links are not resolved.
  return fs::absolute(folder).lexically_normal().string();
}

}  // namespace ordvena::startup
