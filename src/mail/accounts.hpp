#pragma once
// The rules behind the mail accounts API, free of HTTP: creating and changing accounts (passwords
// stored as Fernet tokens, the credential-bound change rule), history and statistics. All functions
// are blocking and run where the session lives; none commits.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace ordvena::config {
struct Settings;
}
namespace ordvena::db {
class Session;
}

namespace ordvena::mail {

inline constexpr const char* ACCOUNT_NOT_FOUND_DETAIL = "Konto nicht gefunden";
inline constexpr const char* SCOPE_NOT_FOUND_DETAIL = "Ablagebereich nicht gefunden";
inline constexpr const char* CRON_REQUIRED_MESSAGE = "Für einen Zeitplan (CRON) ist ein CRON-Ausdruck erforderlich.";
inline constexpr const char* PASSWORD_REQUIRED_MESSAGE =
    "Bei Änderung von Server, Port, SSL oder Benutzername muss das Passwort erneut eingegeben werden.";
inline constexpr int IDLE_INTERVAL_MINUTES = 5;

// The fields of a create request after the shape checks (types, lengths, defaults): the cron
// expression is normalised here and CRON without expression refused (ValidationError).
[[nodiscard]] Json normalize_account_fields(const Json& fields, bool creating);

// 503 with the key text when EMAIL_ENCRYPTION_KEY is empty.
void require_encryption_key(const config::Settings& settings);

[[nodiscard]] Json list_accounts(db::Session& s);
[[nodiscard]] std::optional<Json> get_account(db::Session& s, std::int64_t id);
[[nodiscard]] bool account_exists(db::Session& s, std::int64_t id);

// `fields` holds every create field (defaults filled in). Returns the stored account.
[[nodiscard]] Json create_account(db::Session& s, const Json& fields, const config::Settings& settings,
                                  Clock::WallTime now);
// `present` holds exactly the fields of the request. 404 / 422 / 503 as ApiError.
[[nodiscard]] Json update_account(db::Session& s, std::int64_t id, const Json& present,
                                  const config::Settings& settings, Clock::WallTime now);
// False when the account does not exist.
bool delete_account(db::Session& s, std::int64_t id);

// Newest first; 404 when the account does not exist.
[[nodiscard]] Json account_history(db::Session& s, std::int64_t id, int limit, long long offset);
[[nodiscard]] Json email_stats(db::Session& s);
[[nodiscard]] Json email_settings_info(const config::Settings& settings);
// The name of the effective local time zone: TIMEZONE, or "UTC" when it names no known zone.
[[nodiscard]] std::string local_zone_name(const config::Settings& settings);

}  // namespace ordvena::mail
