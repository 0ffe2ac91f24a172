#pragma once
// The network folder service: the stored configuration and credentials of the watch and export
// folders, their reachability status, the preparation of export connections with back-off, and the
// checks the folder settings use (links to the network, drive letters, the scanner share).
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "netshare/connections.hpp"
#include "netshare/credential.hpp"
#include "netshare/platform.hpp"
#include "netshare/unc.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::netshare {

inline constexpr const char* ENCRYPTION_KEY_MISSING_MESSAGE =
    "EMAIL_ENCRYPTION_KEY ist nicht konfiguriert. Bitte in der .env (Docker) bzw. config.toml "
    "(Windows-Installation) setzen und den Dienst neu starten.";
inline constexpr const char* MISSING_CREDENTIALS_MESSAGE =
    "Netzwerkordner: Benutzer und Passwort der Freigabe fehlen – bitte in den Einstellungen eintragen.";
inline constexpr const char* DECRYPT_FAILED_MESSAGE =
    "Netzwerkordner: Das gespeicherte Passwort kann nicht entschlüsselt werden (EMAIL_ENCRYPTION_KEY geändert?) – "
    "bitte Passwort neu eingeben.";

[[nodiscard]] inline std::string user_key(const std::string& target) { return target + "_dir_net_user"; }
[[nodiscard]] inline std::string password_key(const std::string& target) { return target + "_dir_net_password"; }

// A folder's stored configuration ("watch" or "export").
struct FolderConfig {
  std::string path;
  std::string user;
  std::string token;  // the stored Fernet token of the password
  [[nodiscard]] bool is_network() const { return is_unc(path); }
  friend bool operator==(const FolderConfig&, const FolderConfig&) = default;
};

// Path from `<target>_dir` (default WATCH_DIR / EXPORT_DIR; for the watch target an empty stored
// path also gives WATCH_DIR), user and token from their keys. Blocking.
[[nodiscard]] FolderConfig load_folder_config(db::Session& session, const std::string& target,
                                              const config::Settings& settings);

// EMAIL_ENCRYPTION_KEY empty or unusable for encryption, or empty for decryption.
class EncryptionKeyMissing : public std::runtime_error {
public:
  EncryptionKeyMissing() : std::runtime_error(ENCRYPTION_KEY_MISSING_MESSAGE) {}
};
// A token that does not verify with the configured key (other key, changed token, unusable key).
class DecryptionFailed : public std::runtime_error {
public:
  DecryptionFailed() : std::runtime_error("stored password cannot be decrypted") {}
};

// The password as a Fernet token with EMAIL_ENCRYPTION_KEY, stamped with `now`.
[[nodiscard]] std::string encrypt_secret(const std::string& password, const config::Settings& settings,
                                         Clock::WallTime now);
[[nodiscard]] std::string decrypt_secret(const std::string& token, const config::Settings& settings,
                                         Clock::WallTime now);

// The credential of a folder, or ShareError 1326 with MISSING_CREDENTIALS_MESSAGE, the key-missing
// message or DECRYPT_FAILED_MESSAGE.
[[nodiscard]] NetworkCredential credential_for(const FolderConfig& config, const config::Settings& settings,
                                               Clock::WallTime now);

// A network folder with a stored user or token.
[[nodiscard]] bool uses_own_connection(const FolderConfig& config);

// --- folder status ------------------------------------------------------------------------------

struct FolderStatus {
  std::string mode;   // "lokal" / "netzwerk"
  std::string state;  // "verbinde", "ok", "getrennt", "fehler"
  std::string path;
  std::string user;
  std::string reason;
  std::string last_ok_at;
  std::string next_retry_at;
  std::optional<int> poll_interval;
  std::string checked_at;
};

// The fields an update may set (only these exist, so no other name can be set); unset members stay.
struct FolderStatusUpdate {
  std::optional<std::string> mode, state, path, user, reason, last_ok_at, next_retry_at;
  std::optional<std::optional<int>> poll_interval;
};

// One record per target, thread-safe; readers get copies. Never holds credentials.
class FolderStatusRegistry {
public:
  // An update that sets a state also sets checked_at to `now_iso`; "ok" also sets last_ok_at and
  // clears reason and next_retry_at.
  void update(const std::string& target, const FolderStatusUpdate& fields, const std::string& now_iso);
  [[nodiscard]] std::optional<FolderStatus> get(const std::string& target) const;
  void clear(const std::string& target);
  void clear();
  // The health entry of a target, none without a state.
  [[nodiscard]] std::optional<Json> health_component(const std::string& target) const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, FolderStatus> status_;
};

// --- export preparation ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds EXPORT_BACKOFF_START{60};
inline constexpr std::chrono::seconds EXPORT_BACKOFF_MAX{900};

// The connections, status and export back-off of the running service.
class NetworkFolders {
public:
  NetworkFolders(ConnectionRegistry& connections, FolderStatusRegistry& status, const Clock& clock)
      : connections_(connections), status_(status), clock_(clock) {}

  [[nodiscard]] ConnectionRegistry& connections() const noexcept { return connections_; }
  [[nodiscard]] FolderStatusRegistry& status() noexcept { return status_; }
  [[nodiscard]] const FolderStatusRegistry& status() const noexcept { return status_; }

  // Before an export copy: whether the export folder may be written now. Local folders and network
  // folders used without own connection (ALLOW_NETWORK_FOLDERS) are ready at once; otherwise the
  // export connection is (re)made with the stored credentials unless the back-off still holds.
  // Blocking (worker thread).
  [[nodiscard]] bool prepare_export(const FolderConfig& config, const config::Settings& settings);
  // After the export settings changed: gives up the export connection (running copies keep their
  // leases), clears the back-off and the export status.
  void release_export();

  // The health entry of a target (see FolderStatusRegistry).
  [[nodiscard]] std::optional<Json> health_component(const std::string& target) const {
    return status_.health_component(target);
  }
  // The wall time of the clock as the status shows it.
  [[nodiscard]] std::string now_iso() const;

private:
  ConnectionRegistry& connections_;
  FolderStatusRegistry& status_;
  const Clock& clock_;
  std::mutex backoff_mutex_;
  std::optional<std::string> backoff_share_;
  Clock::MonoTime backoff_until_{};
  std::chrono::seconds backoff_delay_{0};
};

// --- checks used by the folder settings -----------------------------------------------------------

// The first component of a local path that is a link leading to a network path, checked without
// following any link; none when there is none. Blocking.
[[nodiscard]] std::optional<std::filesystem::path> find_remote_link(const std::filesystem::path& path);
[[nodiscard]] std::string remote_link_message(const std::filesystem::path& link);
[[nodiscard]] std::string drive_message(const DriveInfo& info);

struct ScannerShareRegistry {
  std::optional<std::string> name, user, path;
};
// (exists, local path) of a local share; an empty name gives (false, none).
[[nodiscard]] LocalShareInfo scanner_share_info(SharePlatform& platform, const std::string& name);
[[nodiscard]] ScannerShareRegistry scanner_share_registry(SharePlatform& platform);

}  // namespace ordvena::netshare
