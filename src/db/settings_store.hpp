#pragma once
// The run-time settings store (table system_settings) and its key catalogue. Values are texts; a
// missing row or a NULL value means "not set" and the reader falls back to the static setting.
// Neither helper commits: the caller commits together with the change the setting belongs to.
#include <string>
#include <string_view>

namespace ordvena::db {

class Session;

inline constexpr std::string_view KEY_WATCH_DIR = "watch_dir";
inline constexpr std::string_view KEY_EXPORT_DIR = "export_dir";
inline constexpr std::string_view KEY_WATCH_DIR_HOST = "watch_dir_host";
inline constexpr std::string_view KEY_EXPORT_DIR_HOST = "export_dir_host";
inline constexpr std::string_view KEY_WATCH_DIR_NET_USER = "watch_dir_net_user";
inline constexpr std::string_view KEY_EXPORT_DIR_NET_USER = "export_dir_net_user";
// Fernet tokens, never plain text.
inline constexpr std::string_view KEY_WATCH_DIR_NET_PASSWORD = "watch_dir_net_password";
inline constexpr std::string_view KEY_EXPORT_DIR_NET_PASSWORD = "export_dir_net_password";
inline constexpr std::string_view KEY_WATCH_POLL_INTERVAL = "watch_poll_interval";
inline constexpr std::string_view KEY_UPDATE_CHECK_ENABLED = "update_check_enabled";
inline constexpr std::string_view KEY_SPLIT_AUTO_ENABLED = "split_auto_enabled";
inline constexpr std::string_view KEY_SPLIT_MIN_PAGES = "split_min_pages";
inline constexpr std::string_view KEY_SPLIT_USE_LLM = "split_use_llm";

// Keys formed from a folder target ("watch" or "export").
[[nodiscard]] inline std::string dir_key(std::string_view target) { return std::string(target) + "_dir"; }
[[nodiscard]] inline std::string dir_host_key(std::string_view target) { return std::string(target) + "_dir_host"; }
[[nodiscard]] inline std::string net_user_key(std::string_view target) {
  return std::string(target) + "_dir_net_user";
}
[[nodiscard]] inline std::string net_password_key(std::string_view target) {
  return std::string(target) + "_dir_net_password";
}

// The stored value, or `fallback` when there is no row or its value is NULL. Blocking.
[[nodiscard]] std::string get_db_setting(Session& s, std::string_view key, std::string_view fallback = "");
// Insert or update the row; updated_at becomes the current UTC time. Does not commit. Blocking.
void set_db_setting(Session& s, std::string_view key, std::string_view value);

}  // namespace ordvena::db
