/*
 * Loads the stored settings of the two folders, turns the stored password token into a usable
 * credential, and keeps the connection for exports ready. An export goes from the loaded
 * configuration through the decrypted credential to the connection registry, and the outcome is
 * written to the status registry, which the health entry is built from. A share failure also
 * starts a growing back-off, so repeated exports do not wait on an unreachable server each time.
 * Status and back-off have separate mutexes, and neither is held while connecting. The rest words
 * the refusals for drives and links and reads the scanner share.
 */
#include "netshare/folders.hpp"

#include <algorithm>

#include "config/settings.hpp"
#include "core/fernet.hpp"
#include "core/log.hpp"
#include "core/net_paths.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "core/utc_time.hpp"
#include "db/settings_store.hpp"

namespace ordvena::netshare {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::get("ordvena.netshare"); }

// Encryption and decryption both take the key from here, so surrounding whitespace in the setting
// cannot make them differ, and a blank key counts as empty.
std::string key_of(const config::Settings& settings) { return str::trim(settings.EMAIL_ENCRYPTION_KEY); }

}  // namespace

FolderConfig load_folder_config(db::Session& session, const std::string& target, const config::Settings& settings) {
  FolderConfig c;
  const bool watch = target == WATCH;
  const std::string fallback = watch ? settings.WATCH_DIR : settings.EXPORT_DIR;
  c.path = db::get_db_setting(session, db::dir_key(target), fallback);
  // The fallback above covers a missing entry; this covers one stored empty or blank. An empty
  // export path stays empty.
  if (watch && str::trim(c.path).empty()) c.path = settings.WATCH_DIR;
  c.user = db::get_db_setting(session, user_key(target), "");
  c.token = db::get_db_setting(session, password_key(target), "");
  return c;
}

std::string encrypt_secret(const std::string& password, const config::Settings& settings, Clock::WallTime now) {
  const std::string key = key_of(settings);
  // A malformed key is refused like a missing one, before anything is encrypted with it.
  if (key.empty() || !fernet::is_valid_key(key)) throw EncryptionKeyMissing();
  return fernet::encrypt(key, password, now);
}

std::string decrypt_secret(const std::string& token, const config::Settings& settings, Clock::WallTime now) {
  const std::string key = key_of(settings);
  if (key.empty()) throw EncryptionKeyMissing();
  // Here a malformed key is told apart from a missing one, because credential_for gives the user a
  // different message for each.
  if (!fernet::is_valid_key(key)) throw DecryptionFailed();
  try {
    return fernet::decrypt(key, token, std::nullopt, now);
  } catch (const fernet::InvalidToken&) {
    throw DecryptionFailed();
  }
}

NetworkCredential credential_for(const FolderConfig& config, const config::Settings& settings, Clock::WallTime now) {
  // Half a pair is refused too. Checking before decryption keeps an absent token from being
  // reported as one that cannot be decrypted.
  if (config.user.empty() || config.token.empty()) throw ShareError(ERROR_LOGON_FAILURE, MISSING_CREDENTIALS_MESSAGE);
  try {
    return NetworkCredential{config.user, decrypt_secret(config.token, settings, now)};
  } catch (const EncryptionKeyMissing&) {
    throw ShareError(ERROR_LOGON_FAILURE, std::string(MESSAGE_PREFIX) + ENCRYPTION_KEY_MISSING_MESSAGE);
  } catch (const DecryptionFailed&) {
    throw ShareError(ERROR_LOGON_FAILURE, DECRYPT_FAILED_MESSAGE);
  }
}

bool uses_own_connection(const FolderConfig& config) {
  // Either value is enough, although credential_for needs both: a half-filled pair then fails with
  // a clear message instead of passing as a folder without its own connection.
  return config.is_network() && (!config.user.empty() || !config.token.empty());
}

// --- status -------------------------------------------------------------------------------------

void FolderStatusRegistry::update(const std::string& target, const FolderStatusUpdate& f, const std::string& now_iso) {
  std::lock_guard lock(mutex_);
  auto& s = status_[target];
  if (f.mode) s.mode = *f.mode;
  if (f.path) s.path = *f.path;
  if (f.user) s.user = *f.user;
  if (f.reason) s.reason = *f.reason;
  if (f.last_ok_at) s.last_ok_at = *f.last_ok_at;
  if (f.next_retry_at) s.next_retry_at = *f.next_retry_at;
  // The outer optional says whether to change the value, the inner one may be empty and then
  // clears the interval.
  if (f.poll_interval) s.poll_interval = *f.poll_interval;
  if (f.state) {
    s.state = *f.state;
    s.checked_at = now_iso;
    // Runs after the single fields, so a reason or retry time sent together with "ok" is dropped.
    // Other states keep the earlier last_ok_at.
    if (s.state == "ok") {
      s.last_ok_at = now_iso;
      s.reason.clear();
      s.next_retry_at.clear();
    }
  }
}

std::optional<FolderStatus> FolderStatusRegistry::get(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto it = status_.find(target);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

void FolderStatusRegistry::clear(const std::string& target) {
  std::lock_guard lock(mutex_);
  status_.erase(target);
}

void FolderStatusRegistry::clear() {
  std::lock_guard lock(mutex_);
  status_.clear();
}

std::optional<Json> FolderStatusRegistry::health_component(const std::string& target) const {
  // Works on a copy, so the mutex is not held while the entry is built.
  auto s = get(target);
  if (!s || s->state.empty()) return std::nullopt;
  // Connecting without a reason is a first attempt and counts as healthy; with a reason it is a
  // retry after a failure and gives a warning.
  const bool healthy = s->state == "ok" || (s->state == "verbinde" && s->reason.empty());
  std::string message;
  if (s->state == "ok") {
    message = "erreichbar";
  } else if (s->state == "verbinde" && s->reason.empty()) {
    message = "verbinde …";
  } else if (s->state == "verbinde") {
    message = "nicht erreichbar (neuer Versuch läuft): " + s->reason;
  } else {
    message = "nicht erreichbar";
    if (!s->reason.empty()) message += ": " + s->reason;
  }
  auto text_or_null = [](const std::string& v) -> Json { return v.empty() ? Json(nullptr) : Json(v); };
  Json out = Json::object();
  out["status"] = healthy ? "ok" : "warning";
  out["message"] = message;
  out["mode"] = s->mode;
  out["state"] = s->state;
  out["path"] = s->path;
  out["user"] = text_or_null(s->user);
  out["reason"] = text_or_null(s->reason);
  out["last_ok_at"] = text_or_null(s->last_ok_at);
  out["next_retry_at"] = text_or_null(s->next_retry_at);
  out["poll_interval"] = s->poll_interval ? Json(*s->poll_interval) : Json(nullptr);
  out["checked_at"] = text_or_null(s->checked_at);
  return out;
}

// --- export preparation ---------------------------------------------------------------------------

std::string NetworkFolders::now_iso() const { return UtcTime::from(clock_.now()).to_iso(); }

bool NetworkFolders::prepare_export(const FolderConfig& config, const config::Settings& settings) {
  if (!config.is_network()) return true;
  // Without that permission, a folder lacking credentials goes on to credential_for, whose refusal
  // is then handled as a share failure.
  if (!uses_own_connection(config) && settings.ALLOW_NETWORK_FOLDERS) return true;
  // The back-off remembers one key at a time. A path that yields no share key is used itself,
  // case-folded.
  const std::string share = share_key(config.path).value_or(uni::casefold(config.path));
  {
    std::lock_guard lock(backoff_mutex_);
    // Leaves the status alone, so it still shows the last failure and its retry time.
    if (backoff_share_ == share && clock_.monotonic() < backoff_until_) return false;
  }
  try {
    const NetworkCredential cred = credential_for(config, settings, clock_.now());
    (void)connections_.acquire(EXPORT, parse_unc(config.path).root(), cred);
  } catch (const std::exception& e) {
    const bool share_failure =
        dynamic_cast<const ShareError*>(&e) != nullptr || dynamic_cast<const UncPathError*>(&e) != nullptr;
    // Other errors reach the caller without starting a back-off or changing the status.
    if (!share_failure) throw;
    std::chrono::seconds delay;
    Clock::WallTime retry_wall;
    {
      std::lock_guard lock(backoff_mutex_);
      if (backoff_share_ != share) {
        delay = EXPORT_BACKOFF_START;
      } else {
        // Repeated failures on one share wait 60, 120, 240, 480 and then 900 seconds, as 960 is
        // capped. Another share, or a success in between, starts again at 60.
        delay = std::clamp(backoff_delay_ * 2, EXPORT_BACKOFF_START, EXPORT_BACKOFF_MAX);
      }
      backoff_share_ = share;
      backoff_delay_ = delay;
      // The monotonic clock decides when to retry, so setting the system time does not shift it;
      // the wall time below is for display.
      backoff_until_ = clock_.monotonic() + delay;
      retry_wall = clock_.now() + delay;
    }
    log()->warn("Export-Kopie übersprungen ({}): {} — neuer Versuch frühestens in {} s", config.path, e.what(),
                delay.count());
    FolderStatusUpdate u;
    u.mode = "netzwerk";
    u.state = "getrennt";
    u.path = config.path;
    u.user = config.user;
    u.reason = e.what();
    u.next_retry_at = UtcTime::from(retry_wall).to_iso();
    status_.update(EXPORT, u, now_iso());
    return false;
  }
  {
    std::lock_guard lock(backoff_mutex_);
    // With no share remembered, the old backoff_until_ no longer matters, so it need not be reset.
    backoff_share_.reset();
    backoff_delay_ = std::chrono::seconds{0};
  }
  FolderStatusUpdate u;
  u.mode = "netzwerk";
  u.state = "ok";
  u.path = config.path;
  u.user = config.user;
  status_.update(EXPORT, u, now_iso());
  return true;
}

void NetworkFolders::release_export() {
  connections_.release(EXPORT);
  {
    std::lock_guard lock(backoff_mutex_);
    backoff_share_.reset();
    backoff_delay_ = std::chrono::seconds{0};
  }
  // The health entry disappears until a later update sets a state again.
  status_.clear(EXPORT);
}

// --- checks -------------------------------------------------------------------------------------

std::optional<fs::path> find_remote_link(const fs::path& path) { return netpath::find_remote_link(path); }

std::string remote_link_message(const fs::path& link) {
  return "Der Ordner führt über eine Verknüpfung (" + link.string() +
         ") auf einen Netzwerkpfad – bitte den Netzwerkpfad direkt mit Benutzer und Passwort der Freigabe angeben.";
}

std::string drive_message(const DriveInfo& info) {
  if (info.kind == DriveKind::network_drive) {
    std::string m = "Laufwerk " + info.letter +
                    ": ist ein Netzlaufwerk. Der Hintergrunddienst sieht verbundene Netzlaufwerke nicht – bitte den "
                    "Netzwerkpfad (z.B. \\\\nas\\scans) mit Benutzer und Passwort der Freigabe angeben.";
    if (!info.suggestions.empty()) m += " Vorschlag: " + str::join(info.suggestions, " oder ");
    return m;
  }
  if (info.kind == DriveKind::unsuitable) {
    return "Laufwerk " + info.letter + ": ist ein CD-/RAM-Laufwerk und kein dauerhafter Ordner.";
  }
  // Every kind not handled above ends here, so call this just for drives that are to be refused.
  return "Laufwerk " + info.letter +
         ": ist für den Dienst nicht vorhanden (nur in Ihrer Anmeldung verbunden oder per subst angelegt) – bitte den "
         "echten Pfad angeben.";
}

LocalShareInfo scanner_share_info(SharePlatform& platform, const std::string& name) {
  if (name.empty()) return {};
  try {
    return platform.local_share(name);
  } catch (...) {
    // A failed lookup looks the same as a share that does not exist.
    return {};
  }
}

ScannerShareRegistry scanner_share_registry(SharePlatform& platform) {
  ScannerShareRegistry r;
  // Values absent from the registry stay unset, which differs from present but empty. Errors are
  // passed on, unlike in scanner_share_info.
  const auto values = platform.scanner_registry();
  if (auto it = values.find("ScannerShareName"); it != values.end()) r.name = it->second;
  if (auto it = values.find("ScannerShareUser"); it != values.end()) r.user = it->second;
  if (auto it = values.find("ScannerSharePath"); it != values.end()) r.path = it->second;
  return r;
}

}  // namespace ordvena::netshare
