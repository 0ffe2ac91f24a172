/*
 * Encrypts and decrypts mail passwords as Fernet tokens and turns failures into this module's own
 * exceptions. The key is checked before each use; decrypt_account_password sits on top and
 * translates both kinds of failure into fixed texts for the user.
 */
#include "mail/passwords.hpp"

#include <stdexcept>

#include "config/settings.hpp"
#include "core/fernet.hpp"
#include "mail/imap_client.hpp"

namespace ordvena::mail {


std::string encrypt_password(std::string_view password, std::string_view key, Clock::WallTime now) {
  if (!fernet::is_valid_key(key)) throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  // Both exception types become PasswordKeyError, so callers have one type to handle.
  try {
    return fernet::encrypt(key, password, now);
  } catch (const fernet::InvalidToken&) {
    throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  } catch (const std::invalid_argument&) {
    throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  }
}

std::string decrypt_password(std::string_view token, std::string_view key, Clock::WallTime now) {
  if (!fernet::is_valid_key(key)) throw PasswordKeyError("kein gueltiger Fernet-Schluessel");
  try {
    // The key has passed its check here, so InvalidToken is blamed on the token.
    return fernet::decrypt(key, token, std::nullopt, now);
  } catch (const fernet::InvalidToken&) {
    throw PasswordTokenError("Token passt nicht zum Schluessel");
  }
}

std::string generate_encryption_key() { return fernet::generate_key(); }

std::string decrypt_account_password(const std::string& token, const config::Settings& settings, Clock::WallTime now) {
  // An empty key and a malformed one end in the same message.
  if (settings.EMAIL_ENCRYPTION_KEY.empty()) throw MailFixedError(ENCRYPTION_KEY_MISSING_MESSAGE);
  try {
    return decrypt_password(token, settings.EMAIL_ENCRYPTION_KEY, now);
  } catch (const PasswordKeyError&) {
    throw MailFixedError(ENCRYPTION_KEY_MISSING_MESSAGE);
  } catch (const PasswordTokenError&) {
    throw MailFixedError(PASSWORD_UNDECRYPTABLE_MESSAGE);
  }
}

}  // namespace ordvena::mail
