/*
 * Encrypts and decrypts the mail passwords with Fernet and sorts the failures into two kinds: an
 * unusable key and a token that cannot be read with it. decrypt_account_password() builds on this,
 * takes the key from the settings and turns both kinds into fixed messages for the user.
 */
#include "mail/passwords.hpp"

#include "config/settings.hpp"
#include "core/fernet.hpp"
#include "mail/imap_client.hpp"

namespace ordvena::mail {

namespace {

// A Fernet key is 32 bytes in URL-safe Base64 with padding: 44 characters, the last one "=".
bool is_fernet_key(std::string_view key) {
  if (key.size() != 44 || key.back() != '=') return false;
  // Stops before the last character, because the "=" checked above is not in the alphabet.
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string encrypt_password(std::string_view password, std::string_view key, Clock::WallTime now) {
  if (!is_fernet_key(key)) throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  try {
    return fernet::encrypt(key, password, now);
  } catch (const fernet::InvalidToken&) {
    throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  } catch (const std::invalid_argument&) {
    throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  }
}

std::string decrypt_password(std::string_view token, std::string_view key, Clock::WallTime now) {
  if (!is_fernet_key(key)) throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  try {
    return fernet::decrypt(key, token, std::nullopt, now);
  } catch (const fernet::InvalidToken&) {
    // The key has passed the format check by now, so this failure is put down to the token.
    throw PasswordTokenError("Token passt nicht zum Schluessel");
  }
}

std::string generate_encryption_key() { return fernet::generate_key(); }

std::string decrypt_account_password(const std::string& token, const config::Settings& settings, Clock::WallTime now) {
  if (settings.EMAIL_ENCRYPTION_KEY.empty()) throw MailFixedError(ENCRYPTION_KEY_MISSING_MESSAGE);
  try {
    return decrypt_password(token, settings.EMAIL_ENCRYPTION_KEY, now);
  } catch (const PasswordKeyError&) {
    // An empty key and a malformed one end in the same message, since both have to be solved in
    // the settings.
    throw MailFixedError(ENCRYPTION_KEY_MISSING_MESSAGE);
  } catch (const PasswordTokenError&) {
    throw MailFixedError(PASSWORD_UNDECRYPTABLE_MESSAGE);
  }
}

}  // namespace ordvena::mail
