#pragma once
// Stored mail passwords: Fernet tokens made with the setting EMAIL_ENCRYPTION_KEY.
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace ordvena::config {
struct Settings;
}

namespace ordvena::mail {

inline constexpr const char* ENCRYPTION_KEY_MISSING_MESSAGE =
    "EMAIL_ENCRYPTION_KEY ist nicht konfiguriert. Bitte in der .env (Docker) bzw. config.toml "
    "(Windows-Installation) setzen und den Dienst neu starten.";
inline constexpr const char* PASSWORD_UNDECRYPTABLE_MESSAGE =
    "Passwort kann nicht entschlüsselt werden (EMAIL_ENCRYPTION_KEY geändert?) — bitte Passwort neu eingeben.";

// The key is not a Fernet key (32 bytes in URL-safe Base64).
class PasswordKeyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// The token does not verify with the key (other key, changed token).
class PasswordTokenError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] std::string encrypt_password(std::string_view password, std::string_view key, Clock::WallTime now);
[[nodiscard]] std::string decrypt_password(std::string_view token, std::string_view key, Clock::WallTime now);
[[nodiscard]] std::string generate_encryption_key();

// The account password for a connection; the failures as the fixed German texts (MailFixedError).
[[nodiscard]] std::string decrypt_account_password(const std::string& token, const config::Settings& settings,
                                                   Clock::WallTime now);

}  // namespace ordvena::mail
