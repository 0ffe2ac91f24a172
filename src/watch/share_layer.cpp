/*
 * Turns Windows share errors into German texts, reads a folder's stored path and login, and keeps
 * each target's last known status for the health report. load_folder_config supplies the
 * FolderConfig that uses_own_connection and credential_for judge; a refusal there is a ShareError
 * with a complete German text. The status registry stands apart from this: update merges partial
 * changes under its mutex, and health_component works on a copy from get.
 */
#include "watch/share_layer.hpp"

#include <map>
#include <system_error>
#include <vector>

#include "config/settings.hpp"
#include "core/net_paths.hpp"
#include "core/strings.hpp"
#include "db/settings_store.hpp"

namespace ordvena::watch {

namespace fs = std::filesystem;

namespace {

const std::map<int, std::string>& code_texts() {
  static const std::map<int, std::string> texts = {
      {5, "Zugriff verweigert – der Benutzer hat keine Rechte auf diese Freigabe."},
      {53, "Server nicht gefunden – Name/IP-Adresse prüfen, ist das Gerät eingeschaltet?"},
      {64, "Die Verbindung wurde unterbrochen."},
      {67, "Die Freigabe gibt es auf dem Server nicht – Schreibweise prüfen."},
      {86, "Das Passwort ist falsch."},
      {121, "Zeitüberschreitung beim Verbinden."},
      {1203, "Netzwerkpfad nicht erreichbar."},
      {1219, "Zu diesem Server besteht schon eine Verbindung mit einem anderen Benutzer – für Watch- und "
             "Export-Ordner auf demselben Server denselben Benutzer verwenden."},
      {1222, "Kein Netzwerk verfügbar."},
      {1236, "Zeitüberschreitung beim Verbinden."},
      {1244, "Nicht angemeldet."},
      {1326, "Anmeldung fehlgeschlagen – Benutzername oder Passwort falsch."},
      {1327, "Konto-Einschränkung (z.B. Konto ohne Passwort ist für Netzwerkzugriff gesperrt)."},
      {1330, "Passwort abgelaufen."},
      {1331, "Konto deaktiviert."},
      {1909, "Konto gesperrt."},
      {2202, "Ungültiger Benutzername."},
      {2250, "Keine Verbindung zur Freigabe."},
  };
  return texts;
}

std::string slashes_to_backslashes(std::string s) {
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

std::string message_for(int code, const std::string& provider_text) {
  // Code 1208 uses the provider's own words; with a blank provider text it ends in the general
  // text with the number, as the table has no entry for it.
  if (code == 1208 && !str::trim(provider_text).empty()) {
    std::string collapsed;
    bool space = false;
    for (char c : str::trim(provider_text)) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        space = true;
        continue;
      }
      // A run of white space is only remembered, then written as one space before the next
      // character, so a line break between two words becomes a single space.
      if (space && !collapsed.empty()) collapsed += ' ';
      space = false;
      collapsed += c;
    }
    if (collapsed.size() > 200) collapsed.resize(200);
    return MESSAGE_PREFIX + collapsed;
  }
  auto it = code_texts().find(code);
  if (it != code_texts().end()) return MESSAGE_PREFIX + it->second;
  return std::string(MESSAGE_PREFIX) + "Verbindung fehlgeschlagen (Windows-Fehler " + std::to_string(code) + ").";
}

bool is_unc(const std::string& text) { return netpath::is_unc(text); }

std::string unc_share_root(const std::string& text) {
  // Example: //nas/scan/in becomes \\nas\scan\in, splits into nas, scan and in, and gives
  // \\nas\scan. Empty parts are skipped, so \\nas\\scan gives the same root, while \\nas alone
  // throws.
  const std::string p = slashes_to_backslashes(text);
  if (!is_unc(p)) throw UncPathError("Kein Netzwerkpfad (\\\\server\\freigabe): " + text);
  auto parts = str::split(p.substr(2), '\\');
  std::vector<std::string> comps;
  for (auto& c : parts) {
    if (!c.empty()) comps.push_back(c);
  }
  if (comps.size() < 2) {
    throw UncPathError("Netzwerkpfad muss die Form \\\\server\\freigabe\\ordner haben: " + text);
  }
  return "\\\\" + comps[0] + "\\" + comps[1];
}

FolderConfig load_folder_config(db::Session& session, const std::string& target, const config::Settings& settings) {
  FolderConfig c;
  const bool watch = target == WATCH;
  const std::string fallback = watch ? settings.WATCH_DIR : settings.EXPORT_DIR;
  c.path = db::get_db_setting(session, db::dir_key(target), fallback);
  // Only the watch target replaces a blank stored path; a blank export path stays blank.
  if (watch && str::trim(c.path).empty()) c.path = settings.WATCH_DIR;
  c.user = db::get_db_setting(session, db::net_user_key(target), "");
  c.token = db::get_db_setting(session, db::net_password_key(target), "");
  return c;
}

bool uses_own_connection(const FolderConfig& config) {
  // One stored value is enough: a network folder with a user but no token gives true, and
  // credential_for then reports the missing half.
  return config.is_network() && (!config.user.empty() || !config.token.empty());
}

NetworkCredential credential_for(const FolderConfig& config, const config::Settings& settings) {
  if (config.user.empty() || config.token.empty()) throw ShareError(ERROR_LOGON_FAILURE, MISSING_CREDENTIALS_MESSAGE);
  if (str::trim(settings.EMAIL_ENCRYPTION_KEY).empty()) {
    // The key message has no prefix of its own, unlike the one for missing credentials, so it is
    // added here.
    throw ShareError(ERROR_LOGON_FAILURE, std::string(MESSAGE_PREFIX) + ENCRYPTION_KEY_MISSING_MESSAGE);
  }
  return NetworkCredential{config.user, config.token};
}

std::optional<fs::path> find_remote_link(const fs::path& path) { return netpath::find_remote_link(path); }

std::string remote_link_message(const fs::path& link) {
  return "Der Ordner führt über eine Verknüpfung (" + link.string() +
         ") auf einen Netzwerkpfad – bitte den Netzwerkpfad direkt mit Benutzer und Passwort der Freigabe angeben.";
}

// --- status -------------------------------------------------------------------------------------

void FolderStatusRegistry::update(const std::string& target, const FolderStatusUpdate& f, const std::string& now_iso) {
  std::lock_guard lock(mutex_);
  // Creates the entry on first use; until an update sets a state, health_component returns none
  // for it.
  auto& s = status_[target];
  if (f.mode) s.mode = *f.mode;
  if (f.path) s.path = *f.path;
  if (f.user) s.user = *f.user;
  if (f.reason) s.reason = *f.reason;
  if (f.last_ok_at) s.last_ok_at = *f.last_ok_at;
  if (f.next_retry_at) s.next_retry_at = *f.next_retry_at;
  // The optional is nested: an unset outer one keeps the old interval, while a set outer one
  // holding nullopt clears it.
  if (f.poll_interval) s.poll_interval = *f.poll_interval;
  if (f.state) {
    s.state = *f.state;
    s.checked_at = now_iso;
    // Runs after the single fields, so with "ok" a reason or last_ok_at given in the same update
    // is overwritten. Other states keep last_ok_at, which still tells when the folder was last
    // reached.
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

std::optional<Json> FolderStatusRegistry::health_component(const std::string& target) const {
  auto s = get(target);
  if (!s || s->state.empty()) return std::nullopt;
  // "verbinde" without a reason still counts as healthy; with a reason from a failure it is a
  // retry and gives a warning.
  const bool healthy = s->state == "ok" || (s->state == "verbinde" && s->reason.empty());
  std::string message;
  if (s->state == "ok") {
    message = "erreichbar";
  } else if (s->state == "verbinde" && s->reason.empty()) {
    message = "verbinde …";
  } else if (s->state == "verbinde") {
    message = "nicht erreichbar (neuer Versuch läuft): " + s->reason;
  } else {
    // Reached by every other state, also one not known here.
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

}  // namespace ordvena::watch
