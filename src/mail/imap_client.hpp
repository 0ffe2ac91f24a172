#pragma once
// A blocking IMAP client for the mail import, run on worker threads only.
//
// The protocol (commands, response parsing with literals, capability bookkeeping) is libetpan's
// mailimap. The byte stream below it is ours: name resolution, connect and socket time-outs of
// IMAP_TIMEOUT seconds, and TLS through OpenSSL with a verifying context (chain and host name), so
// that a certificate failure aborts before any password is sent. libetpan's own TLS layer is built on
// GnuTLS in Debian and does not check the peer, which is why the stream is plugged in underneath.
//
// Every failure is raised as ImapError with a kind; classify_imap_error turns any error into the fixed
// German text the user sees, while the raw text (hosts, banners) goes to the server log only.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ordvena::mail {

inline constexpr const char* LOGIN_FAILED_MESSAGE = "Anmeldung fehlgeschlagen — Benutzername und Passwort prüfen.";
inline constexpr const char* CERTIFICATE_MESSAGE =
    "Das Zertifikat des Mailservers ist nicht vertrauenswürdig oder passt nicht zum Servernamen — Verbindung "
    "aus Sicherheitsgründen abgebrochen, das Passwort wurde nicht gesendet. Bitte den offiziellen Servernamen "
    "des Anbieters eintragen (z.B. „imap.gmx.net“ statt einer IP-Adresse wie „192.168.1.10“). "
    "Selbstsignierte Zertifikate (z.B. NAS) werden nicht akzeptiert.";
inline constexpr const char* HOST_NOT_FOUND_MESSAGE = "Server nicht gefunden — Hostname prüfen.";
inline constexpr const char* TIMEOUT_MESSAGE = "Zeitüberschreitung — Server antwortet nicht (Port/SSL prüfen).";
inline constexpr const char* TLS_MESSAGE = "TLS/SSL-Fehler — Port und SSL-Einstellung prüfen.";
inline constexpr const char* REFUSED_MESSAGE = "Verbindung abgelehnt — Host und Port prüfen.";
inline constexpr const char* ABORTED_MESSAGE = "Verbindung vom Server unterbrochen — später erneut versuchen.";
inline constexpr const char* REJECTED_MESSAGE = "IMAP-Server hat einen Befehl abgelehnt — Details im Server-Log.";
inline constexpr const char* UNREACHABLE_MESSAGE = "Server nicht erreichbar — Host, Port und Netzwerk prüfen.";
inline constexpr const char* UNEXPECTED_MESSAGE = "Unerwarteter Fehler beim E-Mail-Abruf — Details im Server-Log.";

// A failure whose text the user sees as it stands (login rejected, certificate, key, folder ...).
class MailFixedError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class ImapErrorKind {
  HostNotFound,
  Timeout,
  Certificate,
  Tls,
  Refused,
  Aborted,        // the server closed or reset the connection
  Rejected,       // a command answered NO or BAD
  Network,        // any other socket or system error
  Protocol,       // an answer that could not be understood
};

// Raised by the client; what() holds the details for the log.
class ImapError : public std::runtime_error {
public:
  ImapError(ImapErrorKind kind, const std::string& details) : std::runtime_error(details), kind_(kind) {}
  [[nodiscard]] ImapErrorKind kind() const noexcept { return kind_; }

private:
  ImapErrorKind kind_;
};

// The fixed German text for any error (ImapError kinds, MailFixedError, anything else).
[[nodiscard]] std::string classify_imap_error(const std::exception& e);
// True for errors whose text is one of the fixed texts of the mail import (no hint is appended).
[[nodiscard]] bool is_fixed_mail_error(const std::exception& e);

// Modified UTF-7 of a mailbox name (RFC 3501, 5.1.3); the input is UTF-8.
[[nodiscard]] std::string encode_mailbox_name(const std::string& utf8);
// "/" of a configured folder path replaced by the server's delimiter (none or "/": unchanged).
[[nodiscard]] std::string apply_hierarchy_delimiter(const std::string& path, std::optional<char> delimiter);

struct ImapEndpoint {
  std::string host;
  int port = 993;
  bool use_ssl = true;
  int timeout_seconds = 30;
  // Extra trust anchors (PEM file) besides the system store; tests use it for their own CA.
  std::string extra_ca_file;
};

struct FetchedSize {
  std::uint32_t uid = 0;
  std::optional<std::uint64_t> size;
};

class ImapSession {
public:
  // Connects (TLS verified when use_ssl) and reads the greeting. Raises ImapError.
  explicit ImapSession(const ImapEndpoint& endpoint);
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // LOGIN; a rejection raises MailFixedError(LOGIN_FAILED_MESSAGE) after logging out.
  void login(const std::string& user, const std::string& password);
  // CAPABILITY; on failure the capabilities announced earlier stay. Upper-case names.
  std::set<std::string> capabilities();
  [[nodiscard]] bool has_capability(const std::string& name) const;

  // EXAMINE / SELECT of an already encoded name; false when the server refuses it. UIDVALIDITY of
  // the last opened mailbox (none when the server sent none).
  bool examine(const std::string& encoded_name);
  bool select(const std::string& encoded_name);
  [[nodiscard]] std::optional<std::uint32_t> uidvalidity() const noexcept { return uidvalidity_; }

  // UID SEARCH UNSEEN; none when the server refuses the search.
  std::optional<std::vector<std::uint32_t>> search_unseen();
  // One UID FETCH <set> (RFC822.SIZE).
  std::vector<FetchedSize> fetch_sizes(const std::vector<std::uint32_t>& uids);
  // UID FETCH <uid> (BODY.PEEK[]) / (BODY.PEEK[HEADER]); none when no data came back.
  std::optional<std::string> fetch_message(std::uint32_t uid);
  std::optional<std::string> fetch_header(std::uint32_t uid);

  // LIST "" "": the hierarchy delimiter (none for NIL or no answer).
  std::optional<char> hierarchy_delimiter();
  // LIST "" <name> returns at least one line.
  bool folder_exists(const std::string& encoded_name);
  bool create_folder(const std::string& encoded_name);
  bool subscribe(const std::string& encoded_name);

  bool uid_move(const std::vector<std::uint32_t>& uids, const std::string& encoded_target);
  bool uid_copy(const std::vector<std::uint32_t>& uids, const std::string& encoded_target);
  // UID STORE <set> +FLAGS (\Seen) or (\Seen \Deleted).
  bool uid_store_flags(const std::vector<std::uint32_t>& uids, bool deleted);
  // UID EXPUNGE <set> (UIDPLUS) of exactly these UIDs.
  bool uid_expunge(const std::vector<std::uint32_t>& uids);

  // LOGOUT; errors are ignored. Also done by the destructor.
  void logout() noexcept;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  std::optional<std::uint32_t> uidvalidity_;
};

}  // namespace ordvena::mail
