// The connection registry: purposes, leases, per-server credentials, broken connections, shutdown,
// and this platform's refusal.
#include <gtest/gtest.h>

#include <thread>

#include "netshare/connections.hpp"
#include "support/log_capture.hpp"
#include "netshare/test_fakes.hpp"

namespace ordvena::netshare {
namespace {

// The other two credentials each differ from SCANNER in one decisive way. SCANNER_OTHER_PASSWORD
// is the same user in another letter case with a different password, OTHER_USER is a different
// user with the same password. A refused acquire can therefore be traced to the user or to the
// password.
const NetworkCredential SCANNER{"scanner", "geheim-1"};
const NetworkCredential SCANNER_OTHER_PASSWORD{"SCANNER", "anders-2"};
const NetworkCredential OTHER_USER{"buchhaltung", "geheim-1"};

// The hosts and the platform are scripted, so no test here touches a real network. Members are
// initialized in declaration order and destroyed in reverse, so both must stay above the registry
// that is built from them.
class Registry : public ::testing::Test {
protected:
  test::ScriptedHosts hosts;
  std::shared_ptr<test::ScriptedPlatform> platform = std::make_shared<test::ScriptedPlatform>();
  ConnectionRegistry registry{platform, hosts};

  // Returns the code of a thrown ShareError, or 0 when the callable finishes normally. An
  // exception of another type passes through and fails the test.
  template <class F>
  static int code_of(F&& f) {
    try {
      f();
    } catch (const ShareError& e) {
      return e.code();
    }
    return 0;
  }
};

TEST_F(Registry, ConnectsThroughThePinnedAddressAndSharesOneConnection) {
  // The result is the share root only, with the host name replaced by its resolved address. The
  // subfolder "eingang" is accepted but does not become part of the connection.
  EXPECT_EQ(registry.acquire(WATCH, "\\\\NAS\\Scans\\eingang", SCANNER), "\\\\192.168.1.20\\Scans");
  // Before the first connection a stale one of a crashed process is cancelled (forcibly).
  EXPECT_EQ(platform->take_calls(),
            (std::vector<std::string>{"cancel! \\\\192.168.1.20\\Scans", "add \\\\192.168.1.20\\Scans scanner"}));
  // The same share and credentials for the export: no second logon.
  EXPECT_EQ(registry.acquire(EXPORT, "//nas.lan/scans", SCANNER),
            "\\\\192.168.1.20\\Scans");
  // take_calls also empties the record, so each check sees only what happened since the previous
  // one. An empty list here means the second purpose joined the existing connection.
  EXPECT_TRUE(platform->take_calls().empty());
  EXPECT_EQ(registry.holds(WATCH), "\\\\NAS\\Scans");
  // The share is matched without regard to case. Its root is swapped for the pinned address and
  // the rest of the path, "\eingang\2024", is appended as given.
  EXPECT_EQ(registry.access_path(WATCH, "\\\\nas\\SCANS\\eingang\\2024"), "\\\\192.168.1.20\\Scans\\eingang\\2024");
  // A local path comes back unchanged, while a path on a share the purpose does not hold is an
  // error instead of being passed through.
  EXPECT_EQ(registry.access_path(EXPORT, "C:\\lokal"), "C:\\lokal");
  EXPECT_EQ(code_of([&] { (void)registry.access_path(WATCH, "\\\\nas\\export\\x"); }), ERROR_NOT_CONNECTED);
  EXPECT_TRUE(registry.in_use("\\\\NAS\\scans\\woanders"));
  EXPECT_FALSE(registry.in_use("\\\\nas\\export"));

  registry.release(WATCH);
  EXPECT_TRUE(platform->take_calls().empty()) << "the export purpose still holds it";
  registry.release(EXPORT);
  // A plain "cancel" without the exclamation mark: the regular disconnect is not forced, unlike
  // the cleanup before the first connection.
  EXPECT_EQ(platform->take_calls(), (std::vector<std::string>{"cancel \\\\192.168.1.20\\Scans"}));
  EXPECT_EQ(registry.holds(WATCH), std::nullopt);
  EXPECT_FALSE(registry.in_use("\\\\nas\\scans"));
}

TEST_F(Registry, OneSetOfCredentialsPerServer) {
  (void)registry.acquire(WATCH, "\\\\nas\\scans", SCANNER);
  struct Case {
    const char* root;
    NetworkCredential cred;
    std::string message;
  };
  // The second row names the server by address and still conflicts with WATCH, which used the host
  // name, so a server cannot be split in two by spelling it differently. The third row has the
  // same user with another password: the code stays 1219, but the message names the password as
  // the cause.
  const std::vector<Case> refused = {
      {"\\\\nas\\export", OTHER_USER, message_for(1219)},
      {"\\\\192.168.1.20\\scans", OTHER_USER, message_for(1219)},
      {"\\\\nas\\scans", SCANNER_OTHER_PASSWORD,
       "Netzwerkordner: Für diese Freigabe ist schon ein anderes Passwort in Gebrauch – für Watch- und Export-Ordner "
       "auf demselben Server dieselben Zugangsdaten verwenden."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.root);
    try {
      (void)registry.acquire(EXPORT, c.root, c.cred);
      ADD_FAILURE() << "accepted";
    } catch (const ShareError& e) {
      EXPECT_EQ(e.code(), 1219);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A refused acquire must not leave the purpose registered, or a later release or lease would
    // act on a connection it never got.
    EXPECT_EQ(registry.holds(EXPORT), std::nullopt);
  }
  // Another server is independent; the same user on another share of the same server is fine.
  EXPECT_EQ(registry.acquire(EXPORT, "\\\\nas2\\ablage", OTHER_USER), "\\\\192.168.1.21\\ablage");
  // EXPORT moves here from nas2 to nas. SCANNER matches what WATCH already uses there, so there is
  // no conflict, and two connections remain: "scans" for WATCH and "export" for EXPORT.
  EXPECT_EQ(registry.acquire(EXPORT, "\\\\nas\\export", SCANNER), "\\\\192.168.1.20\\export");
  // Moving a purpose to another share gives up the old one.
  EXPECT_EQ(platform->connected_count(), 2u);
  EXPECT_EQ(registry.holds(EXPORT), "\\\\nas\\export");
}

TEST_F(Registry, NewCredentialsOfAPurposeReplaceItsConnection) {
  (void)registry.acquire(EXPORT, "\\\\nas\\export", SCANNER);
  platform->take_calls();
  (void)registry.acquire(EXPORT, "\\\\nas\\export", SCANNER_OTHER_PASSWORD);
  // No 1219 here, although the password changes on the same share: EXPORT is the only purpose
  // using this connection, so nobody else depends on the old credentials.
  EXPECT_EQ(platform->take_calls(), (std::vector<std::string>{"cancel! \\\\192.168.1.20\\export",
                                                              "add \\\\192.168.1.20\\export SCANNER"}));
  EXPECT_EQ(platform->connected_count(), 1u);
}

TEST_F(Registry, LeasesKeepTheConnectionUntilTheLastAccessEnds) {
  ordvena::test::LogCapture logs;
  (void)registry.acquire(WATCH, "\\\\nas\\scans", SCANNER);
  // Both ways of getting a lease count as a running access, which the "2 Zugriff(e)" in the log
  // line below confirms.
  Lease first = registry.open_lease(WATCH);
  Lease second = registry.lease(WATCH);
  EXPECT_TRUE(first.holds());
  // Releasing ends the purpose at once but only postpones the disconnect. From here on the open
  // leases alone keep the connection alive.
  registry.release(WATCH);
  EXPECT_TRUE(logs.contains("Netzwerkverbindung \\\\nas\\scans: 2 Zugriff(e) laufen noch – Trennen aufgeschoben"));
  EXPECT_EQ(platform->connected_count(), 1u);
  EXPECT_TRUE(registry.in_use("\\\\nas\\scans")) << "a running access counts";
  EXPECT_EQ(code_of([&] { (void)registry.open_lease(WATCH); }), ERROR_NOT_CONNECTED) << "the purpose is gone";
  first.close();
  // The second close must not lower the count again. If it did, 2 leases would drop to 0 and the
  // connection would be cut under the one still open.
  first.close();  // twice has no effect
  EXPECT_EQ(platform->connected_count(), 1u);
  second = Lease(NO_LEASE);  // closing by replacement
  EXPECT_EQ(platform->connected_count(), 0u);
  EXPECT_TRUE(logs.contains("Netzwerkverbindung getrennt: \\\\nas\\scans"));
  Lease none = NO_LEASE;
  EXPECT_FALSE(none.holds());
}

TEST_F(Registry, ADroppedConnectionBreaksUntilReleasedAndAcquiredAgain) {
  ordvena::test::LogCapture logs;
  const std::string access = registry.acquire(WATCH, "\\\\nas\\scans", SCANNER);
  EXPECT_EQ(registry.check_connected(WATCH), access);
  // Opened before the drop, so this access is still running when the loss is noticed. That is what
  // makes the later acquire fail as busy.
  Lease running = registry.open_lease(WATCH);
  platform->drop(access);
  EXPECT_EQ(code_of([&] { (void)registry.check_connected(WATCH); }), ERROR_NOT_CONNECTED);
  EXPECT_TRUE(logs.contains("Netzwerkverbindung \\\\nas\\scans fehlt – Zugriffe werden beendet"));
  // Once the loss has been detected, new accesses are refused too, not just the check itself.
  EXPECT_EQ(code_of([&] { (void)registry.open_lease(WATCH); }), ERROR_NOT_CONNECTED);
  // Never reconnected under a running access.
  try {
    (void)registry.acquire(WATCH, "\\\\nas\\scans", SCANNER);
    ADD_FAILURE();
  } catch (const ShareError& e) {
    EXPECT_EQ(std::string(e.what()), BUSY_MESSAGE);
  }
  // The order matters: the running access has to end first, then the purpose is released, and only
  // then can acquire build a new connection.
  running.close();
  registry.release(WATCH);
  platform->take_calls();
  EXPECT_EQ(registry.acquire(WATCH, "\\\\nas\\scans", SCANNER), access);
  EXPECT_NO_THROW((void)registry.open_lease(WATCH));
  EXPECT_EQ(registry.check_connected(WATCH), access);
}

TEST_F(Registry, FailedConnectsGiveThePurposeUpAndNeverShowThePassword) {
  ordvena::test::LogCapture logs;
  // Scripts the result of the next connection attempt, so the platform answers with this error
  // instead of connecting.
  platform->next_codes = {1326};
  EXPECT_EQ(code_of([&] { (void)registry.acquire(WATCH, "\\\\nas\\scans", SCANNER); }), 1326);
  EXPECT_EQ(registry.holds(WATCH), std::nullopt);

  platform->next_codes = {1208};
  // The password occurs twice in the provider's text, so replacing only the first occurrence would
  // fail the comparison below.
  platform->next_provider_text = "Anmeldung mit geheim-1 abgelehnt (geheim-1)";
  try {
    (void)registry.acquire(WATCH, "\\\\nas\\scans", SCANNER);
    ADD_FAILURE();
  } catch (const ShareError& e) {
    EXPECT_EQ(std::string(e.what()), "Netzwerkordner: Anmeldung mit *** abgelehnt (***)");
  }
  // DFS redirections are refused right after connecting and the connection goes again.
  try {
    (void)registry.acquire(WATCH, "\\\\nas\\dfs", SCANNER);
    ADD_FAILURE();
  } catch (const ShareError& e) {
    EXPECT_EQ(std::string(e.what()), DFS_MESSAGE);
  }
  EXPECT_EQ(platform->connected_count(), 0u);
  // Servers of this machine and unknown names.
  EXPECT_EQ(code_of([&] { (void)registry.acquire(WATCH, "\\\\alias-of-me\\scans", SCANNER); }), ERROR_ACCESS_DENIED);
  EXPECT_EQ(code_of([&] { (void)registry.acquire(WATCH, "\\\\unbekannt\\scans", SCANNER); }), ERROR_BAD_NETPATH);
  // An empty password is refused with the logon error, whereas the administrative share below is
  // refused as an invalid path with its own exception type.
  EXPECT_EQ(code_of([&] { (void)registry.acquire(WATCH, "\\\\nas\\scans", NetworkCredential{"scanner", ""}); }),
            ERROR_LOGON_FAILURE);
  EXPECT_THROW((void)registry.acquire(WATCH, "\\\\nas\\C$", SCANNER), UncPathError);
  // The capture has been running since the start of the test, so this covers the log lines of all
  // the failed attempts above.
  EXPECT_FALSE(logs.contains("geheim-1"));
  std::ostringstream shown;
  shown << SCANNER;
  EXPECT_EQ(shown.str(), "scanner / ***");
  // Users compare without regard to case, passwords exactly: "geheim-1" and "Geheim-1" are
  // different credentials.
  EXPECT_TRUE(SCANNER.same_as(NetworkCredential{"SCANNER", "geheim-1"}));
  EXPECT_FALSE(SCANNER.same_as(NetworkCredential{"scanner", "Geheim-1"}));
}

TEST_F(Registry, ShutdownWaitsForRunningAccessesThenDisconnectsEverything) {
  ordvena::test::LogCapture logs;
  (void)registry.acquire(WATCH, "\\\\nas\\scans", SCANNER);
  (void)registry.acquire(EXPORT, "\\\\nas2\\ablage", OTHER_USER);
  Lease running = registry.open_lease(WATCH);
  // shutdown blocks while the lease is open, so it needs its own thread. The test thread has to
  // stay free to close that lease.
  std::thread stopper([&] { registry.shutdown(); });
  // Once closed, nothing connects any more.
  for (;;) {
    // Until shutdown has taken effect, an acquire can still succeed and is given back at once.
    // Only CLOSED_MESSAGE ends the loop, so after it the registry is known to be closed.
    const std::string probe = probe_target();
    try {
      (void)registry.acquire(probe, "\\\\nas\\scans", SCANNER);
      registry.release(probe);
    } catch (const ShareError& e) {
      if (std::string(e.what()) == CLOSED_MESSAGE) break;
    }
    std::this_thread::yield();
  }
  EXPECT_EQ(platform->connected_count(), 2u) << "waits for the running access";
  // This must come before join: the stopper thread waits for this lease, and joining first would
  // block for good.
  running.close();
  stopper.join();
  EXPECT_EQ(platform->connected_count(), 0u);
  EXPECT_TRUE(logs.contains("2 Netzwerkverbindung(en) beim Beenden getrennt"));
  EXPECT_EQ(code_of([&] { (void)registry.open_lease(WATCH); }), ERROR_NOT_CONNECTED);
}

TEST(LinuxPlatform, RefusesEveryConnection) {
  // No host resolver is passed here, and the server below is given as a numeric address, so the
  // refusal does not depend on a name lookup.
  ConnectionRegistry registry(linux_platform());
  try {
    (void)registry.acquire(WATCH, "\\\\192.0.2.10\\scans", NetworkCredential{"u", "p"});
    ADD_FAILURE();
  } catch (const NetworkShareUnsupported& e) {
    EXPECT_EQ(std::string(e.what()), UNSUPPORTED_MESSAGE);
  }
  EXPECT_EQ(registry.holds(WATCH), std::nullopt);
  EXPECT_TRUE(linux_platform()->list_connections().empty());
  EXPECT_EQ(linux_platform()->classify_drive("Z:\\scans").kind, DriveKind::none);
  EXPECT_THROW((void)registry.open_lease(WATCH), ShareError);
  // Shutting down with nothing connected must return without an error and without waiting.
  EXPECT_NO_THROW(registry.shutdown());
}

}  // namespace
}  // namespace ordvena::netshare
