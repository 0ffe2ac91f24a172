// UNC parsing, share names, error texts and the host check.
#include <gtest/gtest.h>

#include "netshare/unc.hpp"
#include "netshare/test_fakes.hpp"

namespace ordvena::netshare {
namespace {

// Whatever the spelling of the input, path() gives the same form: backslashes throughout and no
// trailing separator. "//nas/scans" becomes "\\nas\scans". Spaces and umlauts inside names are
// kept.
TEST(UncPath, ParsesAcceptedForms) {
  // The last field is the normalised path expected from path(), not the input; rest holds the
  // folders below the share and is empty for a bare share.
  struct Case {
    const char* text;
    const char* host;
    const char* share;
    std::vector<std::string> rest;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"\\\\nas\\scans\\eingang", "nas", "scans", {"eingang"}, "\\\\nas\\scans\\eingang"},
      {"//nas/scans", "nas", "scans", {}, "\\\\nas\\scans"},
      {"\\\\nas\\scans\\", "nas", "scans", {}, "\\\\nas\\scans"},
      {"\\\\192.168.1.20\\Scan Eingang\\2024\\März", "192.168.1.20", "Scan Eingang", {"2024", "März"},
       "\\\\192.168.1.20\\Scan Eingang\\2024\\März"},
      {"\\\\nas-01.fritz.box\\daten", "nas-01.fritz.box", "daten", {}, "\\\\nas-01.fritz.box\\daten"},
      {"\\\\büro-nas\\ablage", "büro-nas", "ablage", {}, "\\\\büro-nas\\ablage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UncPath p = parse_unc(c.text);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.share, c.share);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.path(), c.path);
    // root() stops after the share, so for "\\nas\scans\eingang" it is "\\nas\scans".
    EXPECT_EQ(p.root(), "\\\\" + std::string(c.host) + "\\" + c.share);
  }
}

// Some inputs break several rules, and the expected text shows which check comes first. "\\nas\C$
// \x" is reported for the trailing space and not as an administrative share, and a blank share
// name is a form error before it is a name ending in a space. Reordering the checks in parse_unc
// changes these messages.
TEST(UncPath, RefusesWithTheFirstBrokenRule) {
  // The messages quote the input as it was typed, with its own slashes, except for an invalid
  // server name, which quotes just the host. A colon is judged by its place: in the host it gives
  // the port and IPv6 message, in a folder name the invalid-name message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\scans", "Kein Netzwerkpfad (\\\\server\\freigabe): C:\\scans"},
      {"\\nas\\scans", "Kein Netzwerkpfad (\\\\server\\freigabe): \\nas\\scans"},
      {"\\\\?\\UNC\\nas\\scans", "Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt: \\\\?\\UNC\\nas\\scans"},
      {"//./pipe/x", "Pfade mit \\\\?\\ oder \\\\.\\ sind nicht erlaubt: //./pipe/x"},
      {"\\\\nas", "Netzwerkpfad muss die Form \\\\server\\freigabe\\ordner haben: \\\\nas"},
      {"\\\\nas\\\\scans", "Netzwerkpfad muss die Form \\\\server\\freigabe\\ordner haben: \\\\nas\\\\scans"},
      {"\\\\nas\\ \\x", "Netzwerkpfad muss die Form \\\\server\\freigabe\\ordner haben: \\\\nas\\ \\x"},
      {"\\\\nas\\scans\\..\\x", "Netzwerkpfad enthält unerlaubte Pfad-Segmente: \\\\nas\\scans\\..\\x"},
      {"\\\\nas\\scans\\.", "Netzwerkpfad enthält unerlaubte Pfad-Segmente: \\\\nas\\scans\\."},
      {"\\\\nas\\scans.", "Ordner- und Freigabenamen dürfen nicht auf Punkt oder Leerzeichen enden: \\\\nas\\scans."},
      {"\\\\nas\\C$ \\x", "Ordner- und Freigabenamen dürfen nicht auf Punkt oder Leerzeichen enden: \\\\nas\\C$ \\x"},
      {"\\\\user@nas\\scans",
       "WebDAV-Adressen werden nicht unterstützt – bitte eine SMB-Freigabe angeben: \\\\user@nas\\scans"},
      {"\\\\nas\\davwwwroot\\x",
       "WebDAV-Adressen werden nicht unterstützt – bitte eine SMB-Freigabe angeben: \\\\nas\\davwwwroot\\x"},
      {"\\\\[fe80::1]\\scans",
       "IPv6-Adressen und Ports werden nicht unterstützt – bitte Name oder IPv4-Adresse angeben: \\\\[fe80::1]\\scans"},
      {"\\\\nas:445\\scans",
       "IPv6-Adressen und Ports werden nicht unterstützt – bitte Name oder IPv4-Adresse angeben: \\\\nas:445\\scans"},
      {"\\\\fe80--1.IPV6-LITERAL.NET\\s", "IPv6-Adressen und Ports werden nicht unterstützt – bitte Name oder "
                                          "IPv4-Adresse angeben: \\\\fe80--1.IPV6-LITERAL.NET\\s"},
      {"\\\\nas..lan\\scans", "Ungültiger Servername: nas..lan"},
      {"\\\\nas_1\\scans", "Ungültiger Servername: nas_1"},
      {"\\\\nas\\C$", "Administrative Freigaben (C$, ADMIN$, IPC$) sind nicht erlaubt – bitte eine normale Freigabe "
                      "angeben: \\\\nas\\C$"},
      {"\\\\nas\\ipc$\\x", "Administrative Freigaben (C$, ADMIN$, IPC$) sind nicht erlaubt – bitte eine normale "
                           "Freigabe angeben: \\\\nas\\ipc$\\x"},
      {"\\\\nas\\sc*ns", "Ungültiger Freigabe- oder Ordnername: \\\\nas\\sc*ns"},
      {"\\\\nas\\scans\\a:b", "Ungültiger Freigabe- oder Ordnername: \\\\nas\\scans\\a:b"},
      {"\\\\nas\\" + std::string(81, 's'), "Ungültiger Freigabe- oder Ordnername: \\\\nas\\" + std::string(81, 's')},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // A different exception type would not be caught and would fail the test, so refusals have to
    // come as UncPathError. The whole text is compared, not just a part.
    try {
      (void)parse_unc(text);
      ADD_FAILURE() << "accepted";
    } catch (const UncPathError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Share names may have up to 80 characters. This is the longest accepted one; the last row of
  // the table above, with 81, is refused.
  EXPECT_NO_THROW((void)parse_unc("\\\\nas\\" + std::string(80, 's')));
}

TEST(UncPath, ShareNamesAndKeys) {
  // Trailing dots and spaces are ignored before the check, so "D$." and "x$. ." count as D$ and
  // x$. Upper and lower case make no difference.
  for (const char* admin : {"C$", "ADMIN$", "ipc$", "C$ ", "D$.", "x$. ."}) EXPECT_TRUE(is_admin_share(admin)) << admin;
  // A dollar sign at the start or in the middle of a name does not make it administrative, and an
  // empty name is not an error.
  for (const char* normal : {"scans", "$scans", "sc$ans", ""}) EXPECT_FALSE(is_admin_share(normal)) << normal;
  // Two leading separators make a path UNC, whichever slashes they are, even a mix of both. One
  // slash or a drive letter does not.
  EXPECT_TRUE(is_unc("//nas/x"));
  EXPECT_TRUE(is_unc("\\/nas"));
  EXPECT_FALSE(is_unc("/nas/x"));
  EXPECT_FALSE(is_unc("C:\\x"));
  // The key drops the folders below the share and folds case and slashes, so two different folders
  // on one share have equal keys while two shares on one server do not.
  EXPECT_EQ(share_key("\\\\NAS\\Scans\\Eingang"), share_key("//nas/SCANS/anders"));
  EXPECT_EQ(share_key("\\\\NAS\\Scans\\Eingang"), "\\\\nas\\scans");
  EXPECT_NE(share_key("\\\\nas\\scans"), share_key("\\\\nas\\export"));
  // Without a share there is no key. The result is an empty optional, where parse_unc throws for
  // the same input.
  EXPECT_EQ(share_key("\\\\nas"), std::nullopt);
}

// Covers the three sources of an error text: the table by code, the text supplied by the provider,
// and the general sentence containing the number.
TEST(ShareMessages, CodeTableProviderTextAndUnknownCodes) {
  // The last two codes, 1208 and 31, have no text of their own and fall back to the general
  // sentence with the number. 121 and 1236 share one text.
  const std::vector<std::pair<int, std::string>> table = {
      {5, "Zugriff verweigert – der Benutzer hat keine Rechte auf diese Freigabe."},
      {53, "Server nicht gefunden – Name/IP-Adresse prüfen, ist das Gerät eingeschaltet?"},
      {64, "Die Verbindung wurde unterbrochen."},
      {67, "Die Freigabe gibt es auf dem Server nicht – Schreibweise prüfen."},
      {86, "Das Passwort ist falsch."},
      {121, "Zeitüberschreitung beim Verbinden."},
      {1203, "Netzwerkpfad nicht erreichbar."},
      {1219, "Zu diesem Server besteht schon eine Verbindung mit einem anderen Benutzer – für Watch- und "
             "Export-Ordner auf demselben Server denselben Benutzer verwenden."},
      {1222, "Kein Netzwerk verfügbar."},
      {1236, "Zeitüberschreitung beim Verbinden."},
      {1244, "Nicht angemeldet."},
      {1326, "Anmeldung fehlgeschlagen – Benutzername oder Passwort falsch."},
      {1327, "Konto-Einschränkung (z.B. Konto ohne Passwort ist für Netzwerkzugriff gesperrt)."},
      {1330, "Passwort abgelaufen."},
      {1331, "Konto deaktiviert."},
      {1909, "Konto gesperrt."},
      {2202, "Ungültiger Benutzername."},
      {2250, "Keine Verbindung zur Freigabe."},
      {1208, "Verbindung fehlgeschlagen (Windows-Fehler 1208)."},
      {31, "Verbindung fehlgeschlagen (Windows-Fehler 31)."},
  };
  for (const auto& [code, text] : table) {
    EXPECT_EQ(message_for(code), "Netzwerkordner: " + text) << code;
    // ShareError keeps the number next to the text, so a handler can decide by code without
    // reading the German message.
    EXPECT_EQ(ShareError(code).code(), code);
    EXPECT_EQ(std::string(ShareError(code).what()), message_for(code));
  }
  // Provider text replaces the general sentence for 1208. Line breaks, tabs and repeated spaces
  // each become one space, and both ends are trimmed, which makes a message of several lines fit
  // on one.
  EXPECT_EQ(message_for(1208, "  Der Server\r\n  meldet:\tFehler  "), "Netzwerkordner: Der Server meldet: Fehler");
  // Provider text is cut to 200 characters, not counting the prefix: 150 times a, one space, and
  // 49 of the 150 b.
  EXPECT_EQ(message_for(1208, std::string(150, 'a') + " " + std::string(150, 'b')),
            "Netzwerkordner: " + std::string(150, 'a') + " " + std::string(49, 'b'));
  // Text that is empty after trimming counts as none, and the general sentence returns.
  EXPECT_EQ(message_for(1208, "   "), "Netzwerkordner: Verbindung fehlgeschlagen (Windows-Fehler 1208).");
  // Has a code as well, because it is handled as a ShareError; -1 keeps it apart from the Windows
  // codes in the table.
  const NetworkShareUnsupported unsupported;
  EXPECT_EQ(unsupported.code(), -1);
  EXPECT_EQ(std::string(unsupported.what()),
            "Netzwerkordner: Netzwerkordner mit Zugangsdaten werden nur unter Windows unterstützt.");
}

// Uses the scripted name table, so the result does not depend on the DNS or the name of the
// machine running the test.
TEST(HostCheck, RefusesThisMachineAndUnknownNames) {
  const test::ScriptedHosts hosts;
  const std::string local = LOCAL_HOST_MESSAGE;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {".", local}, {"localhost", local}, {"LOCALHOST", local}, {"0.0.0.0", local}, {"127.0.0.1", local},
      {"127.8.9.1", local}, {"drucker.localhost", local}, {"ordvena-host", local}, {"ORDVENA-HOST.lan", local},
      {"192.168.1.5", local}, {"10.8.0.2", local},
      {"alias-of-me", local},  // a DNS alias of this machine
      {"loopy", local},        // resolves to a loopback address
      {"unbekannt", HOST_NOT_FOUND_MESSAGE},
  };
  for (const auto& [host, message] : refused) {
    SCOPED_TRACE(host);
    try {
      check_host_not_local(host, hosts);
      ADD_FAILURE() << "accepted";
    } catch (const UncPathError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      // HostNotFound derives from UncPathError, so one catch takes both. The cast checks that an
      // unknown name has the narrower type and a local host does not, letting callers tell the two
      // apart.
      EXPECT_EQ(dynamic_cast<const HostNotFound*>(&e) != nullptr, message == HOST_NOT_FOUND_MESSAGE);
    }
  }
  // Resolver order kept, repeats dropped; the first IPv4 address is pinned.
  EXPECT_EQ(resolve_host("NAS", hosts), (std::vector<std::string>{"192.168.1.20", "fe80::20"}));
  // The table lists an IPv6 address for nas as well, which is passed over.
  EXPECT_EQ(pinned_address("nas", hosts), "192.168.1.20");
  // This address is not in the name table, where a lookup would return nothing. Getting it back
  // unchanged shows that an IPv4 literal is not looked up.
  EXPECT_EQ(pinned_address("192.168.1.30", hosts), "192.168.1.30");
  // The name does resolve, but to IPv6 alone. It is still HostNotFound, with a text of its own
  // that differs from the one for an unknown name.
  try {
    (void)pinned_address("v6only", hosts);
    ADD_FAILURE();
  } catch (const HostNotFound& e) {
    EXPECT_EQ(std::string(e.what()), NO_IPV4_MESSAGE);
  }
}

// The same check without the hosts argument, run against the real name and addresses of the
// machine, so it covers the system implementation that the scripted table replaces above.
TEST(HostCheck, TheRealMachineIsRefusedByNameAndAddress) {
  const auto& env = system_host_environment();
  const std::string own = env.host_name();
  // Stops the test here, because an empty name would say nothing about recognising this machine.
  ASSERT_FALSE(own.empty());
  EXPECT_THROW(check_host_not_local(own), UncPathError);
  EXPECT_THROW(check_host_not_local("127.0.0.1"), UncPathError);
  for (const auto& address : env.own_addresses()) {
    // Addresses with a colon are IPv6 and are left out. The loop checks nothing on a machine that
    // reports no IPv4 address.
    if (address.find(':') == std::string::npos) EXPECT_THROW(check_host_not_local(address), UncPathError) << address;
  }
  // A documentation address is a foreign literal: used directly, without a lookup.
  EXPECT_EQ(pinned_address("192.0.2.44"), "192.0.2.44");
}

}  // namespace
}  // namespace ordvena::netshare
