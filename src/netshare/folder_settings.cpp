/*
 * Checks, stores and reports the watch and export folder settings, and tests a single folder on
 * request. A save reads the stored values, turns the request into one FolderPlan per folder on the
 * thread pool, tries out shares that need a logon, commits the settings and then restarts the
 * watch or drops the export connection where needed. test() plans shares the same way but stores
 * nothing. Refused input travels as an ApiError with a German text, and the coroutines wait for
 * blocking work through start_limited and finish_limited.
 */
#include "netshare/folder_settings.hpp"
#include "netshare/random_hex.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "config/settings.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"

namespace ordvena::netshare {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto log() { return logging::get("ordvena.netshare"); }
auto main_log() { return logging::get("ordvena"); }

// Matched by is_forbidden_path as a whole path or as a parent followed by "/". "c:/program files"
// therefore does not cover "c:/program files (x86)", which needs entries of its own.
constexpr std::array<std::string_view, 23> FORBIDDEN_PREFIXES = {
    "c:\\windows", "c:/windows", "c:\\program files", "c:/program files", "c:\\program files (x86)",
    "c:/program files (x86)", "c:\\programdata", "c:/programdata", "c:\\$recycle.bin", "c:\\system volume information",
    "/etc", "/proc", "/sys", "/root", "/boot", "/dev", "/var/log", "/var/run", "/var/lib/docker", "/usr/bin",
    "/usr/sbin", "/sbin", "/bin"};

// Input with these prefixes is refused early, because the prefix would hide the real path from the
// other checks: "\\?\C:\Windows" does not begin with "c:/windows" after folding.
constexpr std::array<std::string_view, 4> DEVICE_PREFIXES = {"\\\\?\\", "\\\\.\\", "//?/", "//./"};

bool has_device_prefix(std::string_view v) {
  return std::any_of(DEVICE_PREFIXES.begin(), DEVICE_PREFIXES.end(), [&](std::string_view p) { return v.rfind(p, 0) == 0; });
}

// Lower case, "/" for "\", without trailing separators.
std::string folded(std::string_view v) {
  std::string s = uni::to_lower(v);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Looks at whole segments between either kind of slash: "a\..\b" and "a/.." count, a name such as
// "a..b" does not.
bool has_dotdot(std::string_view v) {
  std::string s(v);
  std::replace(s.begin(), s.end(), '\\', '/');
  for (const auto& c : str::split(s, '/')) {
    if (c == "..") return true;
  }
  return false;
}

bool is_drive_form(std::string_view v) {
  return v.size() >= 2 && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) && v[1] == ':';
}

// "/" itself, or a drive root ("C:", "C:\", "C:/").
bool is_root(std::string_view v) {
  // folded() has already cut trailing separators, so "C:\" and "C:/" both arrive here as "c:",
  // while "/" keeps its one character.
  const std::string f = folded(v);
  if (f == "/") return true;
  return is_drive_form(f) && (f.size() == 2 || (f.size() == 3 && f[2] == '/'));
}

// Turns device forms back into ordinary ones: "\\?\UNC\server\share" becomes "\\server\share" and
// "\\?\C:\x" becomes "C:\x". The UNC forms have to be tried first, since the shorter "\\?\"
// matches them too and would leave "UNC\server\share", which no longer looks like a network path.
std::string device_free(std::string v) {
  for (std::string_view p : {"\\\\?\\UNC\\", "//?/UNC/", "\\\\?\\unc\\"}) {
    if (v.rfind(p, 0) == 0) return "\\\\" + v.substr(p.size());
  }
  for (std::string_view p : DEVICE_PREFIXES) {
    if (v.rfind(p, 0) == 0) return v.substr(p.size());
  }
  return v;
}

// Resolves links in the part of the path that exists and keeps the rest as text, so a folder that
// is still to be created can be checked as well. It follows links on disk and may block, which is
// why its callers run on the pool.
fs::path canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  // When links cannot be resolved, the path is only made absolute and tidied as text, so the
  // caller still gets something to compare.
  if (ec) c = fs::absolute(p, ec).lexically_normal();
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Whether `child` equals `parent` or lies below it (both canonical).
bool is_within(const fs::path& child, const fs::path& parent) {
  // Compares component by component rather than by characters, so "/data/x" lies within "/data"
  // but "/data-old" does not.
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

// Blocking work on the pool with a time limit; the pool thread finishes on its own when the limit
// passes. Start several and await them one after the other to run them at the same time.
template <class T>
struct Pending {
  explicit Pending(asio::any_io_executor e) : timer(std::move(e)) {}
  // Serves as time limit and wake-up signal in one: expiry ends the wait as a time-out, cancel()
  // ends it because the result is there.
  asio::steady_timer timer;
  // Tells a finished job from an expired or cancelled wait; value and error mean something only
  // once this is true.
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// Posts fn to the pool and returns the state to hand to finish_limited. The limit runs from this
// call, not from the await, so time spent queueing in the pool counts too. The lambdas share
// ownership of the state, so work that ends after a time-out still has somewhere to put its
// result. fn itself must own or outlive what it uses, as it is not stopped when the limit passes.
template <class T>
std::shared_ptr<Pending<T>> start_limited(asio::thread_pool& pool, const asio::any_io_executor& exec,
                                          std::function<T()> fn, std::chrono::seconds limit) {
  auto state = std::make_shared<Pending<T>>(exec);
  state->timer.expires_after(limit);
  asio::post(pool, [state, fn = std::move(fn), exec]() {
    std::optional<T> value;
    std::exception_ptr error;
    // Nothing may escape into the pool thread; the exception is carried over and thrown again in
    // finish_limited.
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    // The result is handed over on exec, so the pool thread touches neither the timer nor the
    // fields that the waiting coroutine reads.
    asio::post(exec, [state, value = std::move(value), error]() mutable {
      // Set before cancel(), so that the woken coroutine finds done true and does not take the
      // aborted wait for a cancellation from outside.
      state->done = true;
      state->value = std::move(value);
      state->error = error;
      state->timer.cancel();
    });
  });
  return state;
}

// Waits for a job from start_limited, then returns its value or throws its exception. on_timeout
// must throw: if it returned, the code below would read a value that was not set.
template <class T>
asio::awaitable<T> finish_limited(std::shared_ptr<Pending<T>> state, std::function<void()> on_timeout) {
  boost::system::error_code ec;
  // A job that is already finished must skip the wait: its cancel() found nobody waiting, and a
  // wait begun now would last until the limit.
  if (!state->done) co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->done) {
    // The job's own cancel() comes with done set, so an aborted wait without it means that the
    // coroutine was cancelled. This goes on as system_error, which save() and test() let through
    // instead of reporting it as a failed probe.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    on_timeout();
  }
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

ApiError refusal(std::string message) { return ApiError(400, std::move(message)); }

// The message of a refusal without its leading label and ": ".
std::string without_label(const std::string& message, const std::string& label) {
  // Handles both shapes of refusal text. With the label "X", "X: text" gives "text" and "X text"
  // gives "text"; a message that does not begin with the label comes back unchanged.
  if (message.rfind(label, 0) != 0) return message;
  std::string rest = message.substr(label.size());
  if (rest.rfind(": ", 0) == 0) return rest.substr(2);
  if (rest.rfind(' ', 0) == 0) return rest.substr(1);
  return rest;
}

// The text shown for a failed probe.
std::string probe_failure(std::exception_ptr error) {
  // Only the two error types with texts meant for display are quoted. Any other exception gets a
  // general sentence, so internal details do not reach the answer.
  try {
    std::rethrow_exception(error);
  } catch (const ShareError& e) {
    return e.what();
  } catch (const UncPathError& e) {
    return e.what();
  } catch (...) {
    return "Netzwerkordner: Zugriff fehlgeschlagen.";
  }
}

std::string detail_text(const ApiError& e) {
  // The detail of an ApiError is JSON; dump() on a string would add quotes and escapes, hence the
  // separate case.
  return e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
}

}  // namespace

// --- small helpers --------------------------------------------------------------------------------

int clamp_poll_interval(long long value) {
  return static_cast<int>(std::clamp<long long>(value, MIN_POLL_INTERVAL, MAX_POLL_INTERVAL));
}

// Reads the interval from text and yields a usable value for any input. " +30 " is read as 30
// before clamping, "30s" and an empty text give the default, and a number too large for long long
// gives the upper or, with "-", the lower bound.
int clamp_poll_interval(std::string_view value) {
  const std::string text = str::trim(value);
  long long n = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars does not accept a leading "+", so it is skipped by hand.
  if (!text.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  if (text.empty() || ec == std::errc::result_out_of_range) {
    if (ec == std::errc::result_out_of_range) return text[0] == '-' ? MIN_POLL_INTERVAL : MAX_POLL_INTERVAL;
    return DEFAULT_POLL_INTERVAL;
  }
  // Digits followed by anything else count as unreadable, not as the number in front.
  if (ec != std::errc() || ptr != end) return DEFAULT_POLL_INTERVAL;
  return clamp_poll_interval(n);
}

// Removes blanks, then one pair of matching quotes, then blanks inside them, as pasted paths often
// come quoted. A lone quote character stays, and a quoted empty text becomes empty.
std::string normalize_input(std::string_view value) {
  std::string v = str::trim(value);
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return str::trim(v);
}

// Judges by the leading double slash alone, after taking off device prefixes. No server is
// contacted and the rest of the path is not checked; that is left to parse_unc and the validators.
bool is_network_path(std::string_view value) {
  const std::string v = device_free(std::string(value));
  return v.rfind("\\\\", 0) == 0 || v.rfind("//", 0) == 0;
}

// Both sides are folded, so case and slash direction do not matter. The added "/" keeps the match
// on whole names: "/etc/x" is forbidden, "/etcetera" is not.
bool is_forbidden_path(std::string_view value) {
  const std::string p = folded(value);
  return std::any_of(FORBIDDEN_PREFIXES.begin(), FORBIDDEN_PREFIXES.end(), [&](std::string_view prefix) {
    const std::string f = folded(prefix);
    return p == f || p.rfind(f + "/", 0) == 0;
  });
}

// Any target other than WATCH is treated as the export folder, here and in default_dir.
std::string label_for(const std::string& target) { return target == WATCH ? WATCH_LABEL : EXPORT_LABEL; }

Json TestFolderResult::to_json() const {
  return Json{{"ok", ok}, {"kind", kind}, {"message", message}, {"suggested_paths", suggested_paths}};
}

// --- the service ----------------------------------------------------------------------------------

FolderSettingsService::FolderSettingsService(const config::Settings& settings, NetworkFolders& folders,
                                             const Clock& clock, Options options, const HostEnvironment& env)
    : settings_(settings), folders_(folders), clock_(clock), options_(std::move(options)), env_(env) {}

std::string FolderSettingsService::default_dir(const std::string& target) const {
  return normalize_input(target == WATCH ? settings_.WATCH_DIR : settings_.EXPORT_DIR);
}

// Refuses shares that lead back to this machine, since a local folder written as "\\server\share"
// would bypass the checks for local paths. Returns quietly if host and share are acceptable.
void FolderSettingsService::refuse_local_host_share(const std::string& label, const std::string& path_str,
                                                    const std::string& host, const std::string& share) const {
  const std::string local_message = label +
                                    ": Freigaben auf diesem Rechner und administrative Freigaben (C$, ADMIN$) sind "
                                    "nicht erlaubt — bitte den lokalen Pfad angeben: " +
                                    path_str;
  // The share name can be judged as text, so this comes before the host check.
  if (is_admin_share(share)) throw refusal(local_message);
  try {
    check_host_not_local(host, env_);
  } catch (const HostNotFound& e) {
    // An unknown host gets its own message; advising the user to enter the local path would
    // mislead here.
    throw refusal(label + ": " + MESSAGE_PREFIX + e.what());
  } catch (const UncPathError&) {
    throw refusal(local_message);
  }
}

// Checks a folder that is used without a logon of its own and returns the path to store. Local
// paths go through drive, text, link and location checks; network paths pass only with
// ALLOW_NETWORK_FOLDERS and are judged by their text. Each refusal is an ApiError that begins with
// the label, which without_label relies on. It can block on the file system, so run it on the
// pool.
std::string FolderSettingsService::validate_local_dir(const std::string& label, std::string_view value) const {
  const std::string v = normalize_input(value);
  const std::string& path_str = v;
  if (has_device_prefix(v)) {
    throw refusal(label + ": Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt — bitte normal angeben (z.B. D:\\Scans): " +
                  path_str);
  }
  const bool network = is_network_path(v);
  if (network && !settings_.ALLOW_NETWORK_FOLDERS) {
    const std::string hint = container_mode() ? "im Docker-Betrieb bitte als CIFS-Volume einbinden (siehe Hilfe)"
                                              : "brauchen Benutzer und Passwort der Freigabe – bitte beide angeben";
    throw refusal(label + ": Netzwerkpfade (\\\\server\\freigabe) " + hint + ": " + path_str);
  }
  std::string result = v;
  if (network) {
    // Splits "//server/share/x" into "server", "share" and "x". substr(2) is valid because device
    // forms were refused above, so a network path here begins with two slashes itself.
    std::string p = v;
    std::replace(p.begin(), p.end(), '/', '\\');
    const auto comps = str::split(std::string_view(p).substr(2), '\\');
    std::string host = comps.empty() ? std::string() : uni::to_lower(comps[0]);
    // Takes the brackets off an address, "[::1]" to "::1", before the host is compared.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string share = comps.size() > 1 ? comps[1] : std::string();
    refuse_local_host_share(label, path_str, host, share);
  } else {
    const DriveInfo drive = folders_.connections().platform().classify_drive(v);
    if (drive.kind == DriveKind::subst) {
      // From here on the checks look at the folder behind the substituted letter. If X: stands for
      // C:\Windows, the forbidden-path check sees C:\Windows, and the real folder is what gets
      // stored.
      result = drive.target;
    } else if (drive.kind != DriveKind::none && drive.kind != DriveKind::local) {
      throw refusal(label + ": " + drive_message(drive));
    }
  }
  // Has to run on the text before canonical_of, which resolves ".." and would leave nothing to
  // find.
  if (has_dotdot(result)) throw refusal(label + " enthält unerlaubte Pfad-Segmente: " + path_str);
  if (is_forbidden_path(result)) throw refusal(label + " darf nicht auf Systemverzeichnisse zeigen: " + path_str);
  if (!network && !fs::path(result).is_absolute()) throw refusal(label + " muss ein absoluter Pfad sein: " + path_str);

  if (!network && !settings_.ALLOW_NETWORK_FOLDERS) {
    // Comes before canonical_of, because following a link to a remote folder would already contact
    // the server.
    if (auto link = find_remote_link(result)) throw refusal(label + ": " + remote_link_message(*link));
  }
  // The canonical form: links resolved. Network paths are compared by their text only (resolving
  // them would contact the server with the machine's own account).
  std::string canonical = network ? result : canonical_of(result).string();
  if (!network && is_network_path(canonical) && !settings_.ALLOW_NETWORK_FOLDERS) {
    throw refusal(label + " zeigt auf einen Netzwerkpfad: " + path_str);
  }
  // The same test as above, now on the resolved path: a harmless-looking folder may be a link into
  // /etc.
  if (has_dotdot(canonical) || is_forbidden_path(canonical)) {
    throw refusal(label + " darf nicht auf Systemverzeichnisse zeigen: " + path_str);
  }
  // Checked after resolving as well, so a link to "/" is refused like "/" itself.
  if (is_root(canonical) || (network && is_root(result))) {
    throw refusal(label + " darf kein Laufwerks- oder Wurzelverzeichnis sein: " + path_str);
  }
  if (!network) {
    const fs::path folder(canonical);
    const fs::path data = canonical_of(settings_.data_dir());
    // The direction matters: this asks whether the data folder lies in the chosen one. With data
    // in /srv/app, both /srv and /srv/app are refused, while /srv/app/scans passes and is left to
    // the next check.
    if (is_within(data, folder)) {
      throw refusal(label + " darf nicht der Datenordner oder einer seiner Elternordner sein: " + path_str);
    }
    // Here the question is reversed: the chosen folder must not be one of these or lie below one.
    std::vector<fs::path> own = {canonical_of(settings_.ARCHIVE_DIR), canonical_of(settings_.UPLOAD_DIR),
                                 canonical_of(settings_.THUMBNAIL_DIR), canonical_of(data / "backups")};
    if (options_.deployment_mode == "native" && options_.install_dir) own.push_back(canonical_of(*options_.install_dir));
    for (const auto& dir : own) {
      if (is_within(folder, dir)) throw refusal(label + " darf nicht in einem Programm- oder Ablageordner liegen: " + path_str);
    }
  }
  // Returns the entered path or the substituted target, not the canonical form; links are resolved
  // for the checks and stay as they are in the setting.
  return result;
}

// Checks a path on the Docker host. It works on the text alone, as the container cannot look at
// the host's folders, so no links or drives are resolved. An empty value is valid and means that
// no host path is set.
std::string FolderSettingsService::validate_host_path(const std::string& label, std::string_view value) const {
  const std::string v = normalize_input(value);
  if (v.empty()) return v;
  if (has_device_prefix(v)) {
    throw refusal(label + ": Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt — bitte normal angeben (z.B. D:\\Scans): " + v);
  }
  if (has_dotdot(v)) throw refusal(label + " enthält unerlaubte Pfad-Segmente: " + v);
  if (is_forbidden_path(v)) throw refusal(label + " darf nicht auf Systemverzeichnisse zeigen: " + v);
  // The host may run Windows or Linux: both absolute forms count.
  const bool windows_absolute = is_drive_form(v) && v.size() >= 3 && (v[2] == '\\' || v[2] == '/');
  // front() relies on the early return for an empty value.
  const bool posix_absolute = v.front() == '/';
  if (!windows_absolute && !posix_absolute) throw refusal(label + " muss ein absoluter Pfad sein: " + v);
  if (is_root(v)) throw refusal(label + " darf kein Laufwerks- oder Wurzelverzeichnis sein: " + v);
  return v;
}

// Checks a share that is used with its own user and password. The result is the path as UncPath
// puts it together, so later comparisons with the stored path do not depend on how it was typed.
std::string FolderSettingsService::validate_network_dir(const std::string& label, std::string_view value) const {
  const std::string v = normalize_input(value);
  UncPath unc;
  try {
    unc = parse_unc(v);
  } catch (const UncPathError& e) {
    throw refusal(label + ": " + e.what());
  }
  refuse_local_host_share(label, v, uni::to_lower(unc.host), unc.share);
  const std::string path = unc.path();
  if (has_dotdot(path)) throw refusal(label + " enthält unerlaubte Pfad-Segmente: " + v);
  if (is_forbidden_path(path)) throw refusal(label + " darf nicht auf Systemverzeichnisse zeigen: " + v);
  return path;
}

// Has three outcomes: a credential with its encrypted token, nullopt if none applies, or an
// ApiError. With nullopt, plan_folder decides whether input is missing or the path is meant to be
// used without a logon.
std::optional<FolderSettingsService::ResolvedCredential> FolderSettingsService::resolve_credential(
    const std::string& label, const std::string& path, const std::string& user_in,
    const std::optional<std::string>& password, const FolderConfig& stored) const {
  const std::string user = str::trim(user_in);
  if (password && uni::length(*password) > 256) {
    throw refusal(label + ": Das Passwort ist zu lang (höchstens 256 Zeichen).");
  }
  // An entered password wins over a stored one. The plain text is kept for the connection, the
  // token for the database.
  if (password && !password->empty()) {
    // A password without a user is no credential; plan_folder answers this with the request to
    // enter both.
    if (user.empty()) return std::nullopt;
    try {
      std::string token = encrypt_secret(*password, settings_, clock_.now());
      return ResolvedCredential{NetworkCredential{user, *password}, std::move(token), false};
    } catch (const EncryptionKeyMissing&) {
      throw ApiError(503, ENCRYPTION_KEY_MISSING_MESSAGE);
    }
  }
  // An absent password means "keep the stored one", an empty one means "none". Only the absent
  // case goes on to the stored token.
  if ((password && password->empty()) || stored.token.empty()) return std::nullopt;
  // No password entered and one stored: reuse it only for the same share and the same user, so a
  // stored password is never sent to another server by changing the path.
  const auto key = share_key(path);
  const bool same = key && *key == share_key(stored.path) && !user.empty() &&
                    uni::casefold(user) == uni::casefold(stored.user);
  if (!same) {
    // With a user but no reusable password the entry is incomplete and is refused. Without a user,
    // nobody asked for a logon, so the result is simply no credential.
    if (!user.empty()) {
      throw refusal(label +
                    ": Server, Freigabe oder Benutzer wurden geändert – bitte das Passwort der Freigabe erneut eingeben.");
    }
    return std::nullopt;
  }
  try {
    // Passes on the stored token instead of encrypting again, so that save() finds the token equal
    // to the old one and sees an unchanged folder as unchanged.
    return ResolvedCredential{NetworkCredential{user, decrypt_secret(stored.token, settings_, clock_.now())},
                              stored.token, true};
  } catch (const EncryptionKeyMissing&) {
    // A missing key is a fault of the installation and not of the input, hence 503; test() relies
    // on this status to tell the two apart.
    throw ApiError(503, ENCRYPTION_KEY_MISSING_MESSAGE);
  } catch (const DecryptionFailed&) {
    throw refusal(label + ": " + DECRYPT_FAILED_MESSAGE);
  }
}

// Turns the input for one folder into a checked plan and connects to nothing. There are three
// routes: empty or default values, local paths, and network paths, which are used with a
// credential if one can be resolved and otherwise need ALLOW_NETWORK_FOLDERS. Only the credential
// route fills user, token and credential.
FolderPlan FolderSettingsService::plan_folder(const std::string& target, std::string_view value_in,
                                              const std::string& user, const std::optional<std::string>& password,
                                              const FolderConfig& stored) const {
  FolderPlan plan;
  plan.target = target;
  plan.label = label_for(target);
  std::string value = normalize_input(value_in);
  const std::string def = default_dir(target);
  // A network default does not take this short cut, because it needs the credential handling
  // below. An empty watch value with such a default goes on as if the default had been typed.
  if (value.empty() || (value == def && !is_network_path(def))) {
    if (target == WATCH && value.empty() && is_network_path(def)) {
      value = def;
    } else {
      // An empty watch folder falls back to its default, while an empty export folder stays empty.
      plan.path = target == WATCH ? def : value;
      return plan;
    }
  }
  if (has_device_prefix(value)) {
    throw refusal(plan.label +
                  ": Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt — bitte normal angeben (z.B. D:\\Scans): " + value);
  }
  if (!is_network_path(value)) {
    // validate_local_dir returns only the resolved path, so the letter and the substitution are
    // read here for the plan.
    const DriveInfo drive = folders_.connections().platform().classify_drive(value);
    plan.path = validate_local_dir(plan.label, value);
    plan.substituted = drive.kind == DriveKind::subst;
    plan.drive_letter = drive.letter;
    return plan;
  }
  auto resolved = resolve_credential(plan.label, value, user, password, stored);
  if (!resolved) {
    // Half an entry must not fall through to the route without a logon, where the user would be
    // dropped silently.
    if (!str::trim(user).empty() || (password && !password->empty())) {
      throw refusal(plan.label + ": Bitte Benutzer und Passwort der Freigabe angeben.");
    }
    // Reached with neither user nor password; validate_local_dir then accepts a network path only
    // with ALLOW_NETWORK_FOLDERS.
    plan.path = validate_local_dir(plan.label, value);
    return plan;
  }
  if (container_mode() || !folders_.connections().platform().supported()) {
    throw refusal(plan.label + ": " + UNSUPPORTED_MESSAGE);
  }
  plan.path = validate_network_dir(plan.label, value);
  plan.user = resolved->credential.user;
  plan.token = resolved->token;
  plan.from_storage = resolved->from_storage;
  plan.credential = std::move(resolved->credential);
  return plan;
}

// Windows refuses a second logon to the same server with another user in one session, so both
// folders must agree when they share a server. May change one of the plans, so it has to run
// before the plans are probed or stored.
void FolderSettingsService::check_same_server(FolderPlan& watch, FolderPlan& export_plan) const {
  if (!watch.uses_credentials() || !export_plan.uses_credentials()) return;
  if (uni::casefold(parse_unc(watch.path).host) != uni::casefold(parse_unc(export_plan.path).host)) return;
  const std::string conflict = message_for(ERROR_SESSION_CREDENTIAL_CONFLICT);
  if (uni::casefold(watch.credential->user) != uni::casefold(export_plan.credential->user)) throw refusal(conflict);
  // A stored password is never compared with an entered one: the answer would tell whether a guess
  // matches the stored password. The side from storage takes the entered credential instead.
  if (watch.from_storage != export_plan.from_storage) {
    // Example: the watch password was left out and comes from storage, the export password was
    // typed. The watch plan then takes over the typed credential and its token, and the probes
    // decide whether it works for both.
    FolderPlan& stored_side = watch.from_storage ? watch : export_plan;
    const FolderPlan& entered = watch.from_storage ? export_plan : watch;
    stored_side.credential = entered.credential;
    stored_side.token = entered.token;
    stored_side.user = entered.user;
    stored_side.from_storage = false;
    return;
  }
  // Both sides are now either entered or from storage, so comparing them reveals nothing about a
  // stored password.
  if (!watch.credential->same_as(*export_plan.credential)) throw refusal(conflict);
}

// Logs on to the share under a target name of its own and writes a small file to prove write
// access. Returns the success text and reports failures as exceptions. With create set, as in a
// save, a missing folder is made; without it, as in a test, nothing is created.
std::string FolderSettingsService::probe(const FolderPlan& plan, bool create) const {
  auto& connections = folders_.connections();
  const std::string target = probe_target();
  const UncPath unc = parse_unc(plan.path);
  // Gives the connection back on every way out, including exceptions. It swallows errors, since
  // one leaving a destructor would end the program.
  struct Release {
    ConnectionRegistry& c;
    const std::string& t;
    ~Release() {
      try {
        c.release(t);
      } catch (...) {
      }
    }
  };
  std::string access_root = connections.acquire(target, unc.root(), *plan.credential);
  // Stands after acquire, so a failed logon releases nothing, and before the lease, so the lease
  // is destroyed first and the connection is released after it.
  Release release{connections, target};
  Lease lease = connections.open_lease(target);
  std::string folder = access_root;
  // Adds the folders below the share to the root from acquire: rest "a", "b" gives root\a\b.
  for (const auto& c : unc.rest) folder += "\\" + c;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (!create) return "Verbindung erfolgreich. Der Ordner existiert noch nicht und wird beim Speichern angelegt.";
    fs::create_directories(folder, ec);
    if (ec) throw ShareError(ERROR_ACCESS_DENIED, "Netzwerkordner: Verbindung erfolgreich, aber der Ordner kann nicht angelegt werden.");
  }
  // The random part keeps the name from hitting an existing file, which trunc would empty, or the
  // file of a probe running at the same time.
  const fs::path probe_file = fs::path(folder) / (".ovd-test-" + random_hex(16));
  bool written = false;
  {
    std::ofstream out(probe_file, std::ios::binary | std::ios::trunc);
    if (out) {
      out << "ordvena";
      out.close();
      // Read after close(), because buffered data may reach the share only then and a full or
      // read-only folder shows up no earlier.
      written = static_cast<bool>(out);
    }
  }
  // Runs after the stream's block has ended, as Windows does not delete a file that is still open
  // this way. A failure here is ignored and does not change the verdict.
  fs::remove(probe_file, ec);
  if (!written) {
    throw ShareError(ERROR_ACCESS_DENIED,
                     "Netzwerkordner: Verbindung erfolgreich, aber der Benutzer darf in diesem Ordner nicht schreiben.");
  }
  return "Verbindung erfolgreich – Ordner lesbar und beschreibbar.";
}

// --- reading --------------------------------------------------------------------------------------

namespace {

// A blank stored value counts as not set and falls back to the configuration; both sources are
// clamped. The casts choose between the two overloads of clamp_poll_interval.
int stored_interval(db::Session& s, const config::Settings& settings) {
  const std::string stored = db::get_db_setting(s, POLL_INTERVAL_KEY, "");
  return str::trim(stored).empty() ? clamp_poll_interval(static_cast<long long>(settings.WATCH_POLL_INTERVAL))
                                   : clamp_poll_interval(std::string_view(stored));
}

}  // namespace

// Describes the share set up for a scanner. The object has the same keys in each case, so a reader
// need not test for them; without a registered name and without a share they keep their empty
// values.
Json FolderSettingsService::scanner_share_status(const FolderConfig& watch) const {
  auto& platform = folders_.connections().platform();
  const ScannerShareRegistry reg = scanner_share_registry(platform);
  const std::string name = reg.name && !reg.name->empty() ? *reg.name : SCANNER_SHARE_DEFAULT_NAME;
  const LocalShareInfo share = scanner_share_info(platform, name);
  Json out{{"configured", false}, {"exists", false}, {"unc_path", ""}, {"user", ""}, {"path", ""},
           {"matches_watch_dir", false}};
  const bool configured = reg.name && !reg.name->empty();
  if (!configured && !share.exists) return out;
  std::string computer;
  if (const char* c = std::getenv("COMPUTERNAME"); c && *c) {
    computer = c;
  } else {
    computer = env_.host_name();
  }
  out["configured"] = configured;
  out["exists"] = share.exists;
  out["unc_path"] = "\\\\" + computer + "\\" + name;
  out["user"] = reg.user.value_or("");
  // The path of the existing share takes precedence over the registered one, which may be out of
  // date.
  const std::string path = share.path ? *share.path : reg.path.value_or("");
  out["path"] = path;
  // Compared only if both sides are local: canonical_of on a network path would contact the
  // server.
  if (!path.empty() && !is_network_path(path) && !watch.is_network()) {
    out["matches_watch_dir"] = canonical_of(path) == canonical_of(watch.path);
  }
  return out;
}

// Builds the answer for both read() and save(), so the two have the same shape. Tokens are
// reported merely as set or not set. Host paths are filled in container mode only, and users
// outside it only.
Json FolderSettingsService::view(const FolderConfig& watch, const FolderConfig& export_cfg, int interval,
                                 const std::string& watch_host, const std::string& export_host,
                                 bool restart_required) const {
  const bool container = container_mode();
  const bool supported = !container && folders_.connections().platform().supported();
  Json out = Json::object();
  out["watch_dir"] = watch.path;
  out["export_dir"] = export_cfg.path;
  out["watch_dir_host"] = container ? watch_host : std::string();
  out["export_dir_host"] = container ? export_host : std::string();
  out["restart_required"] = restart_required;
  out["watch_dir_net_user"] = container ? std::string() : watch.user;
  out["export_dir_net_user"] = container ? std::string() : export_cfg.user;
  out["watch_poll_interval"] = interval;
  out["deployment_mode"] = options_.deployment_mode;
  out["watch_dir_net_password_set"] = !container && !watch.token.empty();
  out["export_dir_net_password_set"] = !container && !export_cfg.token.empty();
  out["network_folders_supported"] = supported;
  out["scanner_share"] = nullptr;
  if (supported) {
    // The scanner share is extra information; if it cannot be read, the field stays null and the
    // rest of the settings is still shown.
    try {
      out["scanner_share"] = scanner_share_status(watch);
    } catch (const std::exception& e) {
      log()->warn("Status der Scanner-Freigabe nicht lesbar: {}", e.what());
    }
  }
  return out;
}

Json FolderSettingsService::read(db::Session& s) const {
  const FolderConfig watch = load_folder_config(s, WATCH, settings_);
  const FolderConfig exp = load_folder_config(s, EXPORT, settings_);
  const int interval = stored_interval(s, settings_);
  const std::string watch_host = db::get_db_setting(s, db::KEY_WATCH_DIR_HOST, "");
  const std::string export_host = db::get_db_setting(s, db::KEY_EXPORT_DIR_HOST, "");
  // restart_required is false here, since only a save can compare new host paths with the stored
  // ones.
  return view(watch, exp, interval, watch_host, export_host, false);
}

// Tells from the request alone whether save() would deal with a network path. It picks the values
// as save() does, so a change to the lambda there has to be made here too.
bool FolderSettingsService::save_needs_network_rate(const FolderSettingsRequest& r) const {
  if (container_mode()) return false;
  auto value = [](const std::string& host, const std::string& dir, const char* container_path) {
    std::string v = normalize_input(host).empty() ? normalize_input(dir) : normalize_input(host);
    return v == container_path ? std::string() : v;
  };
  const std::string w = value(r.watch_dir_host, r.watch_dir, CONTAINER_WATCH_DIR);
  const std::string e = value(r.export_dir_host, r.export_dir, CONTAINER_EXPORT_DIR);
  // An empty watch value stands for the default, as in plan_folder, so a network default counts as
  // well.
  return is_network_path(w) || is_network_path(e) || (w.empty() && is_network_path(settings_.WATCH_DIR));
}

// Keeps the file with the host paths in step with the settings; without any host path the file is
// removed. Errors are logged and not thrown, because the settings have been committed by then.
void FolderSettingsService::write_mounts_file(const std::string& watch_host, const std::string& export_host) const {
  const fs::path file = fs::path(settings_.data_dir()) / HOST_MOUNTS_FILENAME;
  try {
    if (watch_host.empty() && export_host.empty()) {
      fs::remove(file);
      return;
    }
    Json mounts = Json::object();
    if (!watch_host.empty()) mounts["watch"] = watch_host;
    if (!export_host.empty()) mounts["export"] = export_host;
    // The content goes to a second file that replaces the real one by rename, so a reader does not
    // meet a half-written file and a failed write leaves the old one in place.
    const fs::path part = file.string() + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << mounts.dump(2) << "\n";
      out.close();
      // Tested after close(), as errors from flushing appear only there; the rename must not
      // happen after one.
      if (!out) throw std::runtime_error("write failed");
    }
    fs::rename(part, file);
  } catch (const std::exception& e) {
    log()->warn("Konnte {} nicht schreiben: {}", file.string(), e.what());
  }
}

// --- saving ---------------------------------------------------------------------------------------

asio::awaitable<Json> FolderSettingsService::save(const FolderSettingsRequest& req, db::Database& db,
                                                  asio::thread_pool& pool, WatchControl& watch) {
  struct Stored {
    FolderConfig watch, exp;
    int interval = DEFAULT_POLL_INTERVAL;
    std::string watch_host, export_host;
  };
  const config::Settings& settings = settings_;
  // Takes one snapshot of the old settings at the start. It supplies reusable tokens and later
  // decides what has changed.
  const Stored stored = co_await db.session(pool, [&settings](db::Session& s) {
    Stored st;
    st.watch = load_folder_config(s, WATCH, settings);
    st.exp = load_folder_config(s, EXPORT, settings);
    st.interval = stored_interval(s, settings);
    st.watch_host = db::get_db_setting(s, db::KEY_WATCH_DIR_HOST, "");
    st.export_host = db::get_db_setting(s, db::KEY_EXPORT_DIR_HOST, "");
    return st;
  });
  const int interval = req.watch_poll_interval ? clamp_poll_interval(static_cast<long long>(*req.watch_poll_interval))
                                               : stored.interval;
  auto exec = co_await asio::this_coro::executor;

  FolderPlan wplan, eplan;
  std::string watch_host, export_host;
  bool restart_required = false;
  bool watch_stopped = false;

  if (container_mode()) {
    struct Container {
      FolderPlan w, e;
      std::string wh, eh;
    };
    // Captures req by value, as the work can go on after a time-out has ended this coroutine.
    std::function<Container()> plan_container = [this, req]() {
      Container c;
      c.wh = validate_host_path(WATCH_LABEL, req.watch_dir_host);
      c.eh = validate_host_path(EXPORT_LABEL, req.export_dir_host);
      c.w.target = WATCH;
      c.w.label = WATCH_LABEL;
      const std::string wv = normalize_input(req.watch_dir);
      // A host path is mounted at a fixed place, so the folder inside the container follows from
      // it and the entered folder is ignored.
      if (!c.wh.empty()) {
        c.w.path = CONTAINER_WATCH_DIR;
      } else if (wv == CONTAINER_WATCH_DIR || wv.empty() || wv == default_dir(WATCH)) {
        c.w.path = default_dir(WATCH);
      } else {
        c.w.path = validate_local_dir(WATCH_LABEL, wv);
      }
      c.e.target = EXPORT;
      c.e.label = EXPORT_LABEL;
      const std::string ev = normalize_input(req.export_dir);
      if (!c.eh.empty()) {
        c.e.path = CONTAINER_EXPORT_DIR;
      } else if (ev == CONTAINER_EXPORT_DIR) {
        // The mount point without a host path has nothing behind it, so the export folder becomes
        // empty. The watch folder falls back to its default instead.
        c.e.path.clear();
      } else if (ev.empty() || ev == default_dir(EXPORT)) {
        c.e.path = ev;
      } else {
        c.e.path = validate_local_dir(EXPORT_LABEL, ev);
      }
      return c;
    };
    auto pending = start_limited<Container>(pool, exec, plan_container, VALIDATION_TIMEOUT);
    Container c = co_await finish_limited(pending, [] { throw refusal(VALIDATION_TIMEOUT_MESSAGE); });
    wplan = std::move(c.w);
    eplan = std::move(c.e);
    watch_host = c.wh;
    export_host = c.eh;
    // Mounts are set when a container starts, so changed host paths take effect only after a
    // restart.
    restart_required = watch_host != stored.watch_host || export_host != stored.export_host;
  } else {
    // The host field wins if both are filled. A container path left over from Docker use means
    // nothing here and is treated as empty.
    auto value = [](const std::string& host, const std::string& dir, const char* container_path) {
      std::string v = normalize_input(host).empty() ? normalize_input(dir) : normalize_input(host);
      return v == container_path ? std::string() : v;
    };
    const std::string wv = value(req.watch_dir_host, req.watch_dir, CONTAINER_WATCH_DIR);
    const std::string ev = value(req.export_dir_host, req.export_dir, CONTAINER_EXPORT_DIR);
    struct Plans {
      FolderPlan w, e;
    };
    // Copies only: after a time-out the work may outlive this coroutine.
    std::function<Plans()> plan_both = [this, req, stored, wv, ev]() {
      Plans p;
      p.w = plan_folder(WATCH, wv, req.watch_dir_net_user, req.watch_dir_net_password, stored.watch);
      p.e = plan_folder(EXPORT, ev, req.export_dir_net_user, req.export_dir_net_password, stored.exp);
      check_same_server(p.w, p.e);
      return p;
    };
    auto pending = start_limited<Plans>(pool, exec, plan_both, VALIDATION_TIMEOUT);
    Plans plans = co_await finish_limited(pending, [] { throw refusal(VALIDATION_TIMEOUT_MESSAGE); });
    wplan = std::move(plans.w);
    eplan = std::move(plans.e);

    // User and token matter only for a share; for a local path a change of path alone counts.
    auto differs = [](const FolderPlan& plan, const FolderConfig& old) {
      return plan.path != old.path || (is_unc(plan.path) && (plan.user != old.user || plan.token != old.token));
    };
    // The watch task gives up its connection before the probe of its share.
    if (wplan.uses_credentials() && differs(wplan, stored.watch)) {
      co_await watch.stop();
      watch_stopped = true;
    }
    // The export connection is given up before its probe as well; if nothing has changed, it stays
    // open.
    if (eplan.uses_credentials() && differs(eplan, stored.exp)) {
      co_await offload(pool, [this] { folders_.connections().release(EXPORT); });
    }

    // C++ does not allow co_await inside a catch handler, so the exception is kept and the watch
    // is restarted after the try block.
    std::exception_ptr failure;
    try {
      std::vector<std::pair<const FolderPlan*, std::shared_ptr<Pending<std::string>>>> probes;
      // Both probes are started before either is awaited, so two slow servers cost about one
      // PROBE_TIMEOUT and not two. Each job gets its own copy of the plan, as it may outlive this
      // call.
      for (const FolderPlan* plan : {&wplan, &eplan}) {
        if (!plan->uses_credentials()) continue;
        std::function<std::string()> fn = [this, copy = *plan] { return probe(copy, true); };
        probes.emplace_back(plan, start_limited<std::string>(pool, exec, fn, PROBE_TIMEOUT));
      }
      for (auto& [plan, state] : probes) {
        const std::string label = plan->label;
        std::exception_ptr error;
        try {
          (void)co_await finish_limited(state, [] { throw ShareError(ERROR_SEM_TIMEOUT); });
        } catch (const boost::system::system_error&) {
          // A cancelled wait says nothing about the share and must not be reported as a failed
          // probe.
          throw;
        } catch (...) {
          error = std::current_exception();
        }
        if (error) throw refusal(label + ": " + probe_failure(error));
      }
      const bool shares_reachable = folders_.connections().platform().supported();
      for (const FolderPlan* plan : {&wplan, &eplan}) {
        // Shares with a logon are skipped, as their probe has already created the folder; an empty
        // export path has nothing to create.
        if (plan->uses_credentials() || plan->path.empty()) continue;
        // A share used without own connection (expert switch) is no file-system path here.
        if (is_unc(plan->path) && !shares_reachable) continue;
        const std::string path = plan->path;
        const std::string label = plan->label;
        // Captures by reference only: GCC 12 destroys a lambda's captured copies twice when the lambda
        // travels into a coroutine inside co_await.
        auto create = [&path, &label] {
          std::error_code ec;
          fs::create_directories(path, ec);
          if (ec) throw refusal(label + " kann nicht angelegt werden: " + path + " (" + ec.message() + ")");
        };
        co_await offload(pool, create);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Nothing has been stored at this point. A watch that was stopped for the probe has to be
      // started again before the error goes to the caller.
      if (watch_stopped) co_await watch.restart();
      std::rethrow_exception(failure);
    }
  }

  // User and token are kept only for shares, so switching to a local folder also clears the old
  // logon from the database.
  const FolderConfig new_watch{wplan.path, is_unc(wplan.path) ? wplan.user : std::string(),
                               is_unc(wplan.path) ? wplan.token : std::string()};
  const FolderConfig new_export{eplan.path, is_unc(eplan.path) ? eplan.user : std::string(),
                                is_unc(eplan.path) ? eplan.token : std::string()};
  const bool container = container_mode();
  // All values are written in one session with a single commit, so path, user and token cannot get
  // out of step. Outside container mode the host paths are stored empty, which clears leftovers
  // from Docker use.
  co_await db.session(pool, [&](db::Session& s) {
    db::set_db_setting(s, db::KEY_WATCH_DIR, new_watch.path);
    db::set_db_setting(s, db::KEY_EXPORT_DIR, new_export.path);
    db::set_db_setting(s, db::KEY_WATCH_DIR_HOST, container ? watch_host : std::string());
    db::set_db_setting(s, db::KEY_EXPORT_DIR_HOST, container ? export_host : std::string());
    db::set_db_setting(s, user_key(WATCH), new_watch.user);
    db::set_db_setting(s, password_key(WATCH), new_watch.token);
    db::set_db_setting(s, user_key(EXPORT), new_export.user);
    db::set_db_setting(s, password_key(EXPORT), new_export.token);
    db::set_db_setting(s, POLL_INTERVAL_KEY, std::to_string(interval));
    s.commit();
  });
  // Follows the commit, so the file does not get ahead of the stored settings.
  if (container) co_await offload(pool, [this, &watch_host, &export_host] { write_mounts_file(watch_host, export_host); });

  if (!(new_export == stored.exp)) co_await offload(pool, [this] { folders_.release_export(); });
  const bool watch_changed = !(new_watch == stored.watch);
  // Restarts a watch that was stopped above even if the settings turn out equal. A new interval
  // alone matters only for a network folder; a local watch keeps running.
  if (watch_stopped || watch_changed || (new_watch.is_network() && interval != stored.interval)) {
    main_log()->info("Watch-Ordner geaendert: {} -> {}", stored.watch.path, new_watch.path);
    co_await watch.restart();
  }
  co_return view(new_watch, new_export, interval, watch_host, export_host, restart_required);
}

// --- testing --------------------------------------------------------------------------------------

asio::awaitable<TestFolderResult> FolderSettingsService::test(const TestFolderRequest& req, db::Database& db,
                                                              asio::thread_pool& pool) {
  TestFolderResult result;
  // These results leave with ok at its initial value and a text to show: an unusable folder is an
  // answer here, not an error.
  if (container_mode()) {
    result.kind = "unsupported";
    result.message = "Im Docker-Betrieb werden Ordner als Host-Pfad bzw. CIFS-Volume eingebunden (siehe Hilfe).";
    co_return result;
  }
  const std::string path = normalize_input(req.path);
  const std::string label = label_for(req.target);
  if (path.empty()) {
    result.kind = "local";
    result.message = "Bitte einen Ordner angeben.";
    co_return result;
  }
  auto exec = co_await asio::this_coro::executor;
  if (!is_network_path(path)) {
    // Owns copies of path and label, since the check may still run after the time-out has been
    // reported.
    std::function<TestFolderResult()> check = [this, path, label]() {
      TestFolderResult r;
      const DriveInfo drive = folders_.connections().platform().classify_drive(path);
      // Drives that cannot be used are answered here, so the suggestions reach the user;
      // validate_local_dir would pass on the message alone.
      if (drive.kind == DriveKind::network_drive || drive.kind == DriveKind::missing_drive ||
          drive.kind == DriveKind::unsuitable) {
        r.kind = drive_kind_name(drive.kind);
        r.message = drive_message(drive);
        r.suggested_paths = drive.suggestions;
        return r;
      }
      const bool subst = drive.kind == DriveKind::subst;
      r.kind = subst ? "subst" : "local";
      std::string folder;
      try {
        // A refusal becomes the message of the result. The label is cut off, as the test concerns
        // just one folder.
        folder = validate_local_dir(label, path);
      } catch (const ApiError& e) {
        r.message = without_label(detail_text(e), label);
        return r;
      }
      std::error_code ec;
      r.ok = true;
      // A folder that does not exist yet passes: save() creates it, the test does not.
      r.message = fs::is_directory(folder, ec) ? "Ordner ist gültig." : "Ordner ist gültig und wird beim Speichern angelegt.";
      if (subst) r.message = "Ersatzlaufwerk " + drive.letter + ": zeigt auf " + folder + " – gespeichert wird dieser Pfad. " + r.message;
      return r;
    };
    auto pending = start_limited<TestFolderResult>(pool, exec, check, VALIDATION_TIMEOUT);
    co_return co_await finish_limited(pending, [] { throw refusal(VALIDATION_TIMEOUT_MESSAGE); });
  }

  const config::Settings& settings = settings_;
  const std::string target = req.target;
  auto load_stored = [&settings, &target](db::Session& s) { return load_folder_config(s, target, settings); };
  // The stored settings are needed so that a test without a password can use the stored one, under
  // the same rules as a save.
  const FolderConfig stored = co_await db.session(pool, load_stored);
  result.kind = "unc";
  FolderPlan plan;
  {
    std::function<FolderPlan()> make = [this, req, stored, path]() {
      return plan_folder(req.target, path, req.net_user, req.net_password, stored);
    };
    auto pending = start_limited<FolderPlan>(pool, exec, make, VALIDATION_TIMEOUT);
    try {
      plan = co_await finish_limited(pending, [] { throw refusal(VALIDATION_TIMEOUT_MESSAGE); });
    } catch (const ApiError& e) {
      // A missing encryption key goes on as an error, while refusals of the input, the time-out
      // included, become the message of the result.
      if (e.status() == 503) throw;
      result.message = without_label(detail_text(e), label);
      co_return result;
    }
  }
  // Without a logon of its own there is no connection to try, so the path is accepted as checked
  // text and the message says so.
  if (!plan.uses_credentials()) {
    result.ok = true;
    result.message = "Netzwerkpfad ohne Zugangsdaten (Experten-Einstellung ALLOW_NETWORK_FOLDERS) – nicht getestet.";
    co_return result;
  }
  // A second logon with other credentials would collide with the running connection.
  const std::string share_path = plan.path;
  auto share_in_use = [this, &share_path] { return folders_.connections().in_use(share_path); };
  // A credential from storage is tested even if the share is in use, as it is the stored one and
  // does not differ from it. The lookup runs on the pool and not on the coroutine's thread.
  if (!plan.from_storage && co_await offload(pool, share_in_use)) {
    result.ok = true;
    result.message =
        "Diese Freigabe wird bereits als Eingangs- bzw. Zielordner verwendet – die eingegebenen Zugangsdaten werden "
        "beim Speichern geprüft (nicht getestet).";
    co_return result;
  }
  // create is false, so a missing folder is reported and not made.
  std::function<std::string()> run = [this, plan]() { return probe(plan, false); };
  auto pending = start_limited<std::string>(pool, exec, run, PROBE_TIMEOUT);
  try {
    result.message = co_await finish_limited(pending, [] { throw ShareError(ERROR_SEM_TIMEOUT); });
    // Reached only if the probe returned; a time-out or failure leaves ok unset and puts its text
    // into the message.
    result.ok = true;
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    result.message = probe_failure(std::current_exception());
  }
  co_return result;
}

}  // namespace ordvena::netshare
