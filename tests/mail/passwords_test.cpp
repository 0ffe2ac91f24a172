// Stored mail passwords: Fernet tokens with the configured key, and the texts a run shows for a
// missing, malformed or changed key.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "support/manual_clock.hpp"
#include "mail/imap_client.hpp"
#include "mail/passwords.hpp"

namespace ordvena::mail {
namespace {

// Encrypts one password under a new key, then reads the token back with right, wrong and malformed
// keys. The direct calls throw separate types for a bad token and a bad key;
// decrypt_account_password takes its key from the settings and throws MailFixedError, which
// classify_imap_error turns into the text to show. The first token is reused to the end, so
// tampering works on a copy.
TEST(Passwords, RoundTripAndTheFailuresOfAKey) {
  ManualClock clock;
  const auto key = generate_encryption_key();
  // A Fernet key is 32 bytes, which is 44 characters in base64 with padding.
  EXPECT_EQ(key.size(), 44u);
  auto token = encrypt_password("Geheimnis-äöü", key, clock.now());
  EXPECT_EQ(token.find("Geheimnis"), std::string::npos);
  EXPECT_NE(token, encrypt_password("Geheimnis-äöü", key, clock.now()));  // fresh IV each time
  EXPECT_EQ(decrypt_password(token, key, clock.now()), "Geheimnis-äöü");
  EXPECT_THROW((void)decrypt_password(token, generate_encryption_key(), clock.now()), PasswordTokenError);
  auto tampered = token;
  // Picks a letter that surely differs from the present one.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_THROW((void)decrypt_password(tampered, key, clock.now()), PasswordTokenError);
  EXPECT_THROW((void)decrypt_password(token, "zu-kurz", clock.now()), PasswordKeyError);
  EXPECT_THROW((void)encrypt_password("x", "zu-kurz", clock.now()), PasswordKeyError);

  struct Case {
    std::string configured_key;
    std::string text;
  };
  // An absent and a malformed key share one text; a well-formed but different key gets its own.
  const Case cases[] = {
      {"", ENCRYPTION_KEY_MISSING_MESSAGE},
      {"kein-schluessel", ENCRYPTION_KEY_MISSING_MESSAGE},
      {generate_encryption_key(), PASSWORD_UNDECRYPTABLE_MESSAGE},
  };
  for (const auto& c : cases) {
    config::Settings settings;
    settings.EMAIL_ENCRYPTION_KEY = c.configured_key;
    try {
      (void)decrypt_account_password(token, settings, clock.now());
      // Without this a call that does not throw would pass unnoticed.
      ADD_FAILURE() << "kein Fehler fuer Schluessel " << c.configured_key;
    } catch (const MailFixedError& e) {
      EXPECT_EQ(classify_imap_error(e), c.text);
    }
  }
  config::Settings settings;
  settings.EMAIL_ENCRYPTION_KEY = key;
  EXPECT_EQ(decrypt_account_password(token, settings, clock.now()), "Geheimnis-äöü");
}

}  // namespace
}  // namespace ordvena::mail
