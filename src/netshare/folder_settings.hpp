#pragma once
// The folder settings: reading and saving the watch and export folders with their share credentials
// and the polling interval, and testing a folder before it is saved. Every path from the browser is
// checked hard before it is stored (the native service runs with the machine's rights): no system
// folders, none of the system's own folders, no links to the network, no shares of this machine, and
// a network folder only after a real connection and write test.
//
// In a container the folders are host paths mounted into the container: the host paths are stored,
// the mounts file for the start script is written and a restart is reported as required.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/forward.hpp"
#include "core/json.hpp"
#include "netshare/folders.hpp"

namespace ordvena::netshare {

inline constexpr const char* CONTAINER_WATCH_DIR = "/app/external/watch";
inline constexpr const char* CONTAINER_EXPORT_DIR = "/app/external/export";
inline constexpr const char* HOST_MOUNTS_FILENAME = ".host-mounts.json";
inline constexpr const char* SCANNER_SHARE_DEFAULT_NAME = "Ordvena-Eingang";
inline constexpr const char* WATCH_LABEL = "Watch-Ordner";
inline constexpr const char* EXPORT_LABEL = "Export-Ordner";

inline constexpr const char* POLL_INTERVAL_KEY = "watch_poll_interval";
inline constexpr int DEFAULT_POLL_INTERVAL = 30;
inline constexpr int MIN_POLL_INTERVAL = 10;
inline constexpr int MAX_POLL_INTERVAL = 600;
// 10 to 600 seconds; a text that is not a whole number gives 30.
[[nodiscard]] int clamp_poll_interval(std::string_view value);
[[nodiscard]] int clamp_poll_interval(long long value);

inline constexpr std::chrono::seconds VALIDATION_TIMEOUT{15};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{20};
inline constexpr const char* VALIDATION_TIMEOUT_MESSAGE =
    "Zeitüberschreitung bei der Prüfung des Ordners (Namensauflösung) – bitte den Servernamen prüfen.";

// Trims, removes surrounding double or single quotes (Explorer's "copy as path"), trims again.
[[nodiscard]] std::string normalize_input(std::string_view value);
// After removing a device prefix ("\\?\UNC\" becomes "\\"), the path begins with "\\" or "//".
[[nodiscard]] bool is_network_path(std::string_view value);
// Equal to or below one of the fixed system folders (case-insensitive, "/" for "\").
[[nodiscard]] bool is_forbidden_path(std::string_view value);

// The request of PUT /api/system/settings (already checked for types and lengths).
struct FolderSettingsRequest {
  std::string watch_dir;
  std::string export_dir;
  std::string watch_dir_host;
  std::string export_dir_host;
  std::string watch_dir_net_user;
  std::string export_dir_net_user;
  std::optional<std::string> watch_dir_net_password;
  std::optional<std::string> export_dir_net_password;
  std::optional<int> watch_poll_interval;
};

struct TestFolderRequest {
  std::string target;  // "watch" or "export"
  std::string path;
  std::string net_user;
  std::optional<std::string> net_password;
};

struct TestFolderResult {
  bool ok = false;
  std::string kind;  // local, subst, network_drive, missing_drive, unsuitable, unc, unsupported
  std::string message;
  std::vector<std::string> suggested_paths;
  [[nodiscard]] Json to_json() const;
};

// A folder as it would be stored: its path and, for a network folder with own connection, user,
// token and the credential to connect with.
struct FolderPlan {
  std::string target;
  std::string label;
  std::string path;
  std::string user;
  std::string token;
  std::optional<NetworkCredential> credential;
  bool from_storage = false;  // the password came from the stored token
  bool substituted = false;   // a substituted drive was replaced by its target
  std::string drive_letter;
  [[nodiscard]] bool uses_credentials() const { return credential.has_value(); }
};

// Stopping and restarting the watch task (on the event loop).
class WatchControl {
public:
  virtual ~WatchControl() = default;
  // Cancels the current watch task and waits for its end.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Cancels the current watch task, waits, and starts a new one unless the service shuts down.
  virtual boost::asio::awaitable<void> restart() = 0;
};

class FolderSettingsService {
public:
  struct Options {
    std::string deployment_mode;  // "native", "docker" or "dev"
    std::optional<std::filesystem::path> install_dir;  // the installation folder of a native installation
  };

  FolderSettingsService(const config::Settings& settings, NetworkFolders& folders, const Clock& clock, Options options,
                        const HostEnvironment& env = system_host_environment());

  [[nodiscard]] bool container_mode() const { return options_.deployment_mode == "docker"; }
  [[nodiscard]] const std::string& deployment_mode() const { return options_.deployment_mode; }

  // --- the blocking checks (worker threads). Refusals are ApiError 400 (503 for a missing key). ----
  [[nodiscard]] std::string validate_local_dir(const std::string& label, std::string_view value) const;
  [[nodiscard]] std::string validate_host_path(const std::string& label, std::string_view value) const;
  [[nodiscard]] std::string validate_network_dir(const std::string& label, std::string_view value) const;
  // The credential for a UNC folder from the entered user and password and the stored configuration.
  struct ResolvedCredential {
    NetworkCredential credential;
    std::string token;
    bool from_storage = false;
  };
  [[nodiscard]] std::optional<ResolvedCredential> resolve_credential(const std::string& label, const std::string& path,
                                                                     const std::string& user,
                                                                     const std::optional<std::string>& password,
                                                                     const FolderConfig& stored) const;
  [[nodiscard]] FolderPlan plan_folder(const std::string& target, std::string_view value, const std::string& user,
                                       const std::optional<std::string>& password, const FolderConfig& stored) const;
  // Both folders with credentials on one server: one user and one password.
  void check_same_server(FolderPlan& watch, FolderPlan& export_plan) const;
  // Connects with a one-off purpose and writes and removes a probe file; returns the success text.
  // ShareError / UncPathError on failure.
  [[nodiscard]] std::string probe(const FolderPlan& plan, bool create) const;

  // The answer of GET (blocking, in a session).
  [[nodiscard]] Json read(db::Session& session) const;
  // Whether saving this request touches network paths (then the network-folder rate limit applies).
  [[nodiscard]] bool save_needs_network_rate(const FolderSettingsRequest& request) const;
  // Whether testing this request is answered without the rate limit (never: every test counts).

  // PUT /api/system/settings: validates, probes, stores, restarts the watch task; returns the answer.
  boost::asio::awaitable<Json> save(const FolderSettingsRequest& request, db::Database& db,
                                    boost::asio::thread_pool& pool, WatchControl& watch);
  // POST /api/system/settings/test-folder.
  boost::asio::awaitable<TestFolderResult> test(const TestFolderRequest& request, db::Database& db,
                                                boost::asio::thread_pool& pool);

private:
  [[nodiscard]] std::string default_dir(const std::string& target) const;
  void refuse_local_host_share(const std::string& label, const std::string& path_str, const std::string& host,
                               const std::string& share) const;
  [[nodiscard]] Json view(const FolderConfig& watch, const FolderConfig& export_cfg, int interval,
                          const std::string& watch_host, const std::string& export_host, bool restart_required) const;
  [[nodiscard]] Json scanner_share_status(const FolderConfig& watch) const;
  void write_mounts_file(const std::string& watch_host, const std::string& export_host) const;

  const config::Settings& settings_;
  NetworkFolders& folders_;
  const Clock& clock_;
  Options options_;
  const HostEnvironment& env_;
};

// The label of a target: "Watch-Ordner" or "Export-Ordner".
[[nodiscard]] std::string label_for(const std::string& target);

}  // namespace ordvena::netshare
