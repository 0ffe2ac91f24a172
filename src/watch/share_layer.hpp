#pragma once
// What the watch folder needs from the network-share layer: share errors with their German texts,
// the folder configuration and credentials, the connection operations, the link-to-network check and
// the per-target folder status.
//
// This platform has no Windows network interfaces, so the default connection layer refuses every
// connection with the "only under Windows" share error: a UNC watch folder with stored credentials
// is then reported as "getrennt" with that reason and retried with back-off, exactly like a share
// that cannot be reached. A real connection layer can be handed to the watch task as an application
// service of type `ShareConnections`.
//
// Blocking: every function here that touches the file system or the network blocks (worker threads).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::watch {

inline constexpr const char* MESSAGE_PREFIX = "Netzwerkordner: ";
inline constexpr const char* MISSING_CREDENTIALS_MESSAGE =
    "Netzwerkordner: Benutzer und Passwort der Freigabe fehlen – bitte in den Einstellungen eintragen.";
inline constexpr const char* DECRYPT_FAILED_MESSAGE =
    "Netzwerkordner: Das gespeicherte Passwort kann nicht entschlüsselt werden (EMAIL_ENCRYPTION_KEY geändert?) – "
    "bitte Passwort neu eingeben.";
inline constexpr const char* ENCRYPTION_KEY_MISSING_MESSAGE =
    "EMAIL_ENCRYPTION_KEY ist nicht konfiguriert. Bitte in der .env (Docker) bzw. config.toml "
    "(Windows-Installation) setzen und den Dienst neu starten.";
inline constexpr const char* UNSUPPORTED_MESSAGE =
    "Netzwerkordner: Netzwerkordner mit Zugangsdaten werden nur unter Windows unterstützt.";
inline constexpr const char* FOLDER_MISSING_ON_SHARE_MESSAGE =
    "Netzwerkordner: Der Ordner existiert auf der Freigabe nicht (mehr).";

inline constexpr int ERROR_NETNAME_DELETED = 64;
inline constexpr int ERROR_SEM_TIMEOUT = 121;
inline constexpr int ERROR_LOGON_FAILURE = 1326;
inline constexpr int ERROR_NOT_CONNECTED = 2250;

// German text of a Windows error code, always with the "Netzwerkordner: " prefix.
[[nodiscard]] std::string message_for(int code, const std::string& provider_text = {});

// A connection or access failure of a network share. The message never holds credentials.
class ShareError : public std::runtime_error {
public:
  ShareError(int code, std::string message) : std::runtime_error(message), code_(code) {}
  explicit ShareError(int code) : ShareError(code, message_for(code)) {}
  [[nodiscard]] int code() const noexcept { return code_; }

private:
  int code_;
};

// The refusal of every connection on a platform without the Windows network interfaces.
class NetworkShareUnsupported : public ShareError {
public:
  NetworkShareUnsupported() : ShareError(-1, UNSUPPORTED_MESSAGE) {}
};

// An invalid UNC form (message without the "Netzwerkordner: " prefix).
class UncPathError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "\\server\share..." ("/" read as "\").
[[nodiscard]] bool is_unc(const std::string& text);
// "\\host\share" of a UNC path; UncPathError when it has no host and share.
[[nodiscard]] std::string unc_share_root(const std::string& text);

struct NetworkCredential {
  std::string user;
  std::string password;
};

// A folder's stored configuration ("watch" or "export").
struct FolderConfig {
  std::string path;
  std::string user;
  std::string token;  // the stored Fernet token of the password
  [[nodiscard]] bool is_network() const { return is_unc(path); }
};

inline constexpr const char* WATCH = "watch";
inline constexpr const char* EXPORT = "export";

// Path from `<target>_dir` (watch: an empty stored path gives WATCH_DIR), user and token. Blocking.
[[nodiscard]] FolderConfig load_folder_config(db::Session& session, const std::string& target,
                                              const config::Settings& settings);
// A network folder with a stored user or token.
[[nodiscard]] bool uses_own_connection(const FolderConfig& config);
// The credential, or a share error (code 1326) for missing user/token or an unusable key. Token
// decryption belongs to the connection layer of the platform; without one the token is handed on
// unopened and the connection attempt is refused anyway.
[[nodiscard]] NetworkCredential credential_for(const FolderConfig& config, const config::Settings& settings);

// Keeps a purpose's connection alive while a blocking access runs. Closing twice has no effect.
class Lease {
public:
  Lease() = default;
  explicit Lease(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  Lease(Lease&& o) noexcept : on_close_(std::exchange(o.on_close_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      close();
      on_close_ = std::exchange(o.on_close_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { close(); }
  void close() noexcept {
    if (auto f = std::exchange(on_close_, nullptr)) {
      try {
        f();
      } catch (...) {
      }
    }
  }

private:
  std::function<void()> on_close_;
};

// The connection registry as the watch folder uses it (all calls block).
class ShareConnections {
public:
  virtual ~ShareConnections() = default;
  // Connects (or reuses) the purpose's connection to the share root; returns the access root.
  virtual std::string acquire(const std::string& target, const std::string& root, const NetworkCredential& cred) = 0;
  // The access root if the connection is still listed by the system; else ShareError 2250.
  virtual std::string check_connected(const std::string& target) = 0;
  // The path with its share root replaced by the purpose's access root.
  virtual std::string access_path(const std::string& target, const std::string& path) = 0;
  // A lease on the intact connection; ShareError 2250 when there is none.
  virtual Lease open_lease(const std::string& target) = 0;
  virtual void release(const std::string& target) = 0;
};

// The connection layer of a platform without Windows network interfaces: refuses every connection.
class UnsupportedShareConnections final : public ShareConnections {
public:
  std::string acquire(const std::string&, const std::string&, const NetworkCredential&) override {
    throw NetworkShareUnsupported();
  }
  std::string check_connected(const std::string&) override { throw ShareError(ERROR_NOT_CONNECTED); }
  std::string access_path(const std::string&, const std::string&) override { throw ShareError(ERROR_NOT_CONNECTED); }
  Lease open_lease(const std::string&) override { throw ShareError(ERROR_NOT_CONNECTED); }
  void release(const std::string&) override {}
};

// The first component of a local path that is a link leading to a network path, checked without
// following links; none when there is none.
[[nodiscard]] std::optional<std::filesystem::path> find_remote_link(const std::filesystem::path& path);
[[nodiscard]] std::string remote_link_message(const std::filesystem::path& link);

// --- Folder status (per target, in memory, thread-safe) ----------------------------------------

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

// The fields an update may set; unset members are left as they are.
struct FolderStatusUpdate {
  std::optional<std::string> mode, state, path, user, reason, last_ok_at, next_retry_at;
  std::optional<std::optional<int>> poll_interval;
};

class FolderStatusRegistry {
public:
  // An update that sets a state also sets checked_at to `now_iso`; "ok" also sets last_ok_at and
  // clears reason and next_retry_at.
  void update(const std::string& target, const FolderStatusUpdate& fields, const std::string& now_iso);
  [[nodiscard]] std::optional<FolderStatus> get(const std::string& target) const;
  void clear(const std::string& target);
  // The health entry of a target (none without a state).
  [[nodiscard]] std::optional<Json> health_component(const std::string& target) const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, FolderStatus> status_;
};

}  // namespace ordvena::watch
