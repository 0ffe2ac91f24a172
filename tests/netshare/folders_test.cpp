// Stored credentials, the export preparation with its back-off, and the folder status.
#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "config/settings.hpp"
#include "core/fernet.hpp"
#include "core/utc_time.hpp"
#include "netshare/folders.hpp"
#include "support/log_capture.hpp"
#include "netshare/test_fakes.hpp"

namespace ordvena::netshare {
namespace {

using namespace std::chrono_literals;

// Changes the key and nothing else, so the other settings keep their defaults.
// LocalFoldersAndExpertPathsAreReadyWithoutConnection depends on that: its second call expects
// ALLOW_NETWORK_FOLDERS to be off until the test sets it.
config::Settings with_key(std::string key) {
  config::Settings s;
  s.EMAIL_ENCRYPTION_KEY = std::move(key);
  return s;
}

// The time is passed in because a Fernet token carries its creation time. Decrypting 400 days
// later still has to work, so a stored password does not expire with the age of its token.
TEST(Secrets, EncryptDecryptAndTheirFailures) {
  const Clock::WallTime now{std::chrono::seconds{1'750'000'000}};
  const auto settings = with_key(fernet::generate_key());
  const std::string token = encrypt_secret("Scanner-Passwort", settings, now);
  EXPECT_EQ(token.find("Scanner-Passwort"), std::string::npos);
  EXPECT_EQ(decrypt_secret(token, settings, now + 24h * 400), "Scanner-Passwort");

  // Encrypting and decrypting treat a malformed key differently. With nothing encrypted yet, an
  // unusable key counts as missing; once a token exists, the same malformed key gives
  // DecryptionFailed. A blank key, even one made of spaces, counts as missing in both directions.
  EXPECT_THROW((void)encrypt_secret("x", with_key(""), now), EncryptionKeyMissing);
  EXPECT_THROW((void)encrypt_secret("x", with_key("kein-fernet-schluessel"), now), EncryptionKeyMissing);
  EXPECT_THROW((void)decrypt_secret(token, with_key("  "), now), EncryptionKeyMissing);
  // This key is well formed but is not the one the token was made with, so the token's signature
  // does not match. That must end in the same exception as a malformed key or a text that is no
  // token.
  EXPECT_THROW((void)decrypt_secret(token, with_key(fernet::generate_key()), now), DecryptionFailed);
  EXPECT_THROW((void)decrypt_secret(token, with_key("kein-fernet-schluessel"), now), DecryptionFailed);
  EXPECT_THROW((void)decrypt_secret("kein-token", settings, now), DecryptionFailed);
}

TEST(Secrets, CredentialForAFolder) {
  const Clock::WallTime now{std::chrono::seconds{1'750'000'000}};
  const auto settings = with_key(fernet::generate_key());
  const std::string token = encrypt_secret("Scanner-Passwort", settings, now);
  // The third field of FolderConfig holds the encrypted token, not the password; credential_for
  // decrypts it and hands out the plain text.
  const NetworkCredential cred = credential_for({"\\\\nas\\scans", "scanner", token}, settings, now);
  EXPECT_EQ(cred.user, "scanner");
  EXPECT_EQ(cred.password, "Scanner-Passwort");

  struct Case {
    FolderConfig config;
    config::Settings settings;
    std::string message;
  };
  // The first two rows leave out the user and then the token, and both lead to the same message.
  // The last two have a complete config but an unusable key. ENCRYPTION_KEY_MISSING_MESSAGE has no
  // prefix of its own, so that row puts it in front by hand, while the other constants are
  // compared as they stand.
  const std::vector<Case> refused = {
      {{"\\\\nas\\scans", "", token}, settings, MISSING_CREDENTIALS_MESSAGE},
      {{"\\\\nas\\scans", "scanner", ""}, settings, MISSING_CREDENTIALS_MESSAGE},
      {{"\\\\nas\\scans", "scanner", token}, with_key(""), std::string("Netzwerkordner: ") + ENCRYPTION_KEY_MISSING_MESSAGE},
      {{"\\\\nas\\scans", "scanner", token}, with_key(fernet::generate_key()), DECRYPT_FAILED_MESSAGE},
  };
  // Another exception type would escape the catch and fail the test, so the key and decryption
  // errors from encrypt_secret and decrypt_secret must arrive here as ShareError, with the logon
  // failure code and the exact text.
  for (const auto& c : refused) {
    try {
      (void)credential_for(c.config, c.settings, now);
      ADD_FAILURE() << c.message;
    } catch (const ShareError& e) {
      EXPECT_EQ(e.code(), ERROR_LOGON_FAILURE);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A UNC path with either a user or a token is enough to count as having its own connection. A
  // half-filled pair therefore answers true here, although credential_for refuses it above. With
  // neither, or with a local path, the answer is false, even when both credentials are set.
  EXPECT_TRUE(uses_own_connection({"\\\\nas\\scans", "scanner", ""}));
  EXPECT_TRUE(uses_own_connection({"//nas/scans", "", token}));
  EXPECT_FALSE(uses_own_connection({"\\\\nas\\scans", "", ""}));
  EXPECT_FALSE(uses_own_connection({"/srv/scans", "scanner", token}));
}

// Runs NetworkFolders on a scripted platform, a name table and a clock moved by hand, so a
// back-off of minutes takes no real time. Members are built in declaration order: folders must
// come after the registry, status and clock it receives, and registry after platform and hosts.
// GoogleTest builds a new fixture for each test, so back-off and status start empty.
class ExportPreparation : public ::testing::Test {
protected:
  test::ScriptedHosts hosts;
  std::shared_ptr<test::ScriptedPlatform> platform = std::make_shared<test::ScriptedPlatform>();
  ConnectionRegistry registry{platform, hosts};
  FolderStatusRegistry status;
  ManualClock clock;
  NetworkFolders folders{registry, status, clock};
  config::Settings settings = with_key(fernet::generate_key());

  // Encrypts with the fixture's current key. A config made here can be decrypted only as long as
  // settings keeps that key.
  FolderConfig share(const std::string& path) {
    return {path, "scanner", encrypt_secret("Scanner-Passwort", settings, clock.now())};
  }
  // Counts from the clock's present time, so it has to be called before the clock moves on from
  // the attempt whose retry time is being checked.
  std::string in(std::chrono::seconds s) { return UtcTime::from(clock.now() + s).to_iso(); }
};

// Takes one share through failure, waiting, a second failure and success, then checks that the
// delay starts over and is kept per share.
TEST_F(ExportPreparation, BacksOffPerShareAndResetsOnSuccess) {
  ordvena::test::LogCapture logs;
  const FolderConfig config = share("\\\\nas\\export\\belege");
  // One code is used up per connection attempt, and an empty queue means success. The first call
  // takes one 53, the call after 60 s takes the other, and the third attempt connects.
  platform->next_codes = {53, 53};
  EXPECT_FALSE(folders.prepare_export(config, settings));
  auto st = status.get(EXPORT);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, "netzwerk");
  EXPECT_EQ(st->state, "getrennt");
  EXPECT_EQ(st->reason, message_for(53));
  EXPECT_EQ(st->user, "scanner");
  EXPECT_EQ(st->next_retry_at, in(60s));
  EXPECT_TRUE(logs.contains("Export-Kopie übersprungen (\\\\nas\\export\\belege): " + message_for(53) +
                            " — neuer Versuch frühestens in 60 s"));

  // Within the back-off: no attempt at all.
  platform->take_calls();
  // The recorded calls were emptied just before, so the list checked below covers this call alone.
  // At 59 s the wait still has one second to go.
  clock.advance(59s);
  EXPECT_FALSE(folders.prepare_export(config, settings));
  EXPECT_TRUE(platform->take_calls().empty());

  // Now exactly 60 s have passed, which is already enough for a new attempt. It fails again and
  // the delay doubles from 60 to 120 s.
  clock.advance(1s);
  EXPECT_FALSE(folders.prepare_export(config, settings));
  EXPECT_EQ(status.get(EXPORT)->next_retry_at, in(120s));
  EXPECT_TRUE(logs.contains("neuer Versuch frühestens in 120 s"));

  clock.advance(120s);
  EXPECT_TRUE(folders.prepare_export(config, settings));
  st = status.get(EXPORT);
  EXPECT_EQ(st->state, "ok");
  EXPECT_TRUE(st->reason.empty());
  EXPECT_TRUE(st->next_retry_at.empty());
  // The connection is held for the share root; the subfolder belege of the configured path is not
  // part of it.
  EXPECT_EQ(registry.holds(EXPORT), "\\\\nas\\export");
  EXPECT_EQ((*folders.health_component(EXPORT))["message"], "erreichbar");

  // After a success the next failure starts at 60 s again; another share starts at 60 s too.
  registry.release(EXPORT);
  // The first 1326 goes to nas, the second to nas2. The clock does not move between the two calls,
  // so the second shows that the fresh back-off of nas neither blocks nas2 nor lengthens its
  // delay.
  platform->next_codes = {1326, 1326};
  EXPECT_FALSE(folders.prepare_export(config, settings));
  EXPECT_EQ(status.get(EXPORT)->next_retry_at, in(60s));
  EXPECT_FALSE(folders.prepare_export(share("\\\\nas2\\ablage"), settings));
  EXPECT_EQ(status.get(EXPORT)->next_retry_at, in(60s));

  // Giving up the export folder also removes its status record. The log has been captured since
  // the first line of the test, so the password check covers failures, waiting and success alike.
  folders.release_export();
  EXPECT_FALSE(status.get(EXPORT));
  EXPECT_FALSE(logs.contains("Scanner-Passwort"));
}

// Doubling without a limit would give 60, 120, 240, 480, 960 and 1920 s for the six failures. The
// cap turns the fifth and sixth into 900 s.
TEST_F(ExportPreparation, DelayIsCappedAtFifteenMinutes) {
  const FolderConfig config = share("\\\\nas\\export");
  std::vector<std::string> retries;
  for (int i = 0; i < 6; ++i) {
    platform->next_codes = {121};
    EXPECT_FALSE(folders.prepare_export(config, settings));
    const auto st = status.get(EXPORT);
    retries.push_back(st->next_retry_at);
    // One second more than the cap, so the next round is past its retry time and really makes an
    // attempt.
    clock.advance(901s);
  }
  // The loop has moved the clock on by 901 s since the sixth failure. Taking that off gives the
  // time of the failure, and the capped delay of 900 s is added to it.
  EXPECT_EQ(retries.back(), UtcTime::from(clock.now() - 901s + 900s).to_iso());
}

// Three calls that end without a connection attempt: a local folder is ready, a share without
// credentials is refused, and the same share is accepted once the setting allows it. The third
// call succeeds at once with the clock unmoved, so the refusal leaves no wait behind that would
// block it.
TEST_F(ExportPreparation, LocalFoldersAndExpertPathsAreReadyWithoutConnection) {
  EXPECT_TRUE(folders.prepare_export({"/srv/export", "", ""}, settings));
  EXPECT_FALSE(folders.prepare_export({"\\\\nas\\export", "", ""}, settings)) << "no credentials, no expert switch";
  EXPECT_EQ(status.get(EXPORT)->reason, MISSING_CREDENTIALS_MESSAGE);
  settings.ALLOW_NETWORK_FOLDERS = true;
  EXPECT_TRUE(folders.prepare_export({"\\\\nas\\export", "", ""}, settings));
  EXPECT_TRUE(platform->take_calls().empty());
}

TEST(ExportOnThisPlatform, IsSkippedWithTheUnsupportedReason) {
  ConnectionRegistry registry(linux_platform());
  FolderStatusRegistry status;
  ManualClock clock;
  NetworkFolders folders(registry, status, clock);
  const auto settings = with_key(fernet::generate_key());
  // A literal IPv4 address from the documentation range needs no name lookup, so the outcome does
  // not depend on the network of the machine running the test.
  const FolderConfig config{"\\\\192.0.2.10\\export", "scanner", encrypt_secret("pw", settings, clock.now())};
  EXPECT_FALSE(folders.prepare_export(config, settings));
  EXPECT_EQ(status.get(EXPORT)->reason, UNSUPPORTED_MESSAGE);
  EXPECT_EQ(status.get(EXPORT)->state, "getrennt");
}

TEST(FolderStatus, UpdatesAndHealthComponent) {
  FolderStatusRegistry status;
  EXPECT_FALSE(status.health_component(WATCH));
  // Has no state, so the record exists but health_component still returns nothing.
  FolderStatusUpdate base;
  base.mode = "netzwerk";
  base.path = "\\\\nas\\scans";
  base.user = "scanner";
  status.update(WATCH, base, "2026-01-01T10:00:00+00:00");
  EXPECT_FALSE(status.health_component(WATCH)) << "no state yet";

  struct Case {
    std::string state, reason, status, message;
  };
  // While connecting, the reason decides: without one the status is ok, with one it is a warning
  // about a running retry. A failure without a reason ends without a colon, and in state ok the
  // given reason is ignored.
  const std::vector<Case> cases = {
      {"verbinde", "", "ok", "verbinde …"},
      {"verbinde", "Netzwerkordner: Konto gesperrt.", "warning",
       "nicht erreichbar (neuer Versuch läuft): Netzwerkordner: Konto gesperrt."},
      {"getrennt", "Netzwerkordner: Konto gesperrt.", "warning", "nicht erreichbar: Netzwerkordner: Konto gesperrt."},
      {"fehler", "", "warning", "nicht erreichbar"},
      {"ok", "ignored", "ok", "erreichbar"},
  };
  // Goes into the timestamp as one digit after "10:0", which fits up to nine cases. The five cases
  // end at 10:05, the value expected for checked_at after the loop, so adding a case changes that
  // value too.
  int minute = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + "/" + c.reason);
    // Clearing first keeps last_ok_at and the other fields of the previous case out of this one.
    // The base update then sets mode, path and user again.
    status.clear(WATCH);
    status.update(WATCH, base, "2026-01-01T10:00:00+00:00");
    FolderStatusUpdate u;
    u.state = c.state;
    u.reason = c.reason;
    u.next_retry_at = "2026-01-01T11:00:00+00:00";
    const std::string now = "2026-01-01T10:0" + std::to_string(minute++) + ":00+00:00";
    // This update sets neither user nor mode, yet both are expected below: fields left unset keep
    // their earlier value.
    status.update(WATCH, u, now);
    const Json h = *status.health_component(WATCH);
    EXPECT_EQ(h["status"], c.status);
    EXPECT_EQ(h["message"], c.message);
    EXPECT_EQ(h["checked_at"], now);
    EXPECT_EQ(h["user"], "scanner");
    EXPECT_EQ(h["mode"], "netzwerk");
    // The update carried a reason and a retry time in this case too; reaching ok must drop both
    // and set last_ok_at.
    if (c.state == "ok") {
      EXPECT_EQ(h["last_ok_at"], now);
      EXPECT_TRUE(h["reason"].is_null());
      EXPECT_TRUE(h["next_retry_at"].is_null());
    } else {
      EXPECT_TRUE(h["last_ok_at"].is_null());
    }
  }
  // An update without a state leaves checked_at alone; readers get copies.
  FolderStatusUpdate only_path;
  only_path.path = "\\\\nas\\anders";
  // An empty user is a value, not an unset field. It overwrites "scanner" and shows up as null in
  // the health component.
  only_path.user = "";
  status.update(WATCH, only_path, "2030-01-01T00:00:00+00:00");
  auto copy = *status.get(WATCH);
  EXPECT_EQ(copy.checked_at, "2026-01-01T10:05:00+00:00");
  copy.path = "verändert";
  EXPECT_EQ(status.get(WATCH)->path, "\\\\nas\\anders");
  EXPECT_TRUE((*status.health_component(WATCH))["user"].is_null());
  // Fills the second folder's record, so that clear() without an argument has two records to
  // remove.
  status.update(EXPORT, base, "x");
  status.clear();
  EXPECT_FALSE(status.get(WATCH));
  EXPECT_FALSE(status.get(EXPORT));
}

}  // namespace
}  // namespace ordvena::netshare
