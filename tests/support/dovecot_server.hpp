#pragma once
// A real Dovecot IMAP server for the mail suites: started once on loopback with a throwaway
// configuration (own base_dir, free ports, a passwd-file of users, Maildir homes in a temporary
// folder, plaintext login allowed), stopped by its process id. A missing dovecot fails loudly.
//
// Listeners: plain IMAP and implicit TLS on 127.0.0.1 and 127.0.0.2. Connections to 127.0.0.2 see a
// server that announces neither MOVE nor UIDPLUS. The TLS certificate is issued by a test CA for
// "localhost" and 127.0.0.1 only.
//
// Mailboxes are filled by writing Maildir files and read back from the file names (flags S = \Seen,
// T = \Deleted), so a test sees exactly what the server stored.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ordvena::test {

struct StoredMail {
  std::string content;
  bool seen = false;
  bool deleted = false;
};

class DovecotServer {
public:
  DovecotServer();
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  [[nodiscard]] std::uint16_t imap_port() const noexcept { return imap_port_; }
  [[nodiscard]] std::uint16_t imaps_port() const noexcept { return imaps_port_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_.path(); }

  // A fresh user with an empty mailbox; returns the user name (password: password_for(user)).
  std::string add_user();
  [[nodiscard]] static std::string password_for(const std::string& user) { return user + "-geheim"; }

  // Adds a mail to a folder ("" = INBOX; other folders by their on-disk name, e.g. "Ordvena.Verarbeitet").
  void add_mail(const std::string& user, const std::string& raw, const std::string& folder = "", bool seen = false,
                bool deleted = false);
  // The mails of a folder in file-name order (the order they were added in).
  [[nodiscard]] std::vector<StoredMail> mails(const std::string& user, const std::string& folder = "") const;
  [[nodiscard]] bool folder_exists(const std::string& user, const std::string& folder) const;

  void stop();

private:
  [[nodiscard]] std::filesystem::path maildir(const std::string& user, const std::string& folder) const;
  void own(const std::filesystem::path& p) const;

  TempDir dir_;
  std::uint16_t imap_port_ = 0;
  std::uint16_t imaps_port_ = 0;
  pid_t pid_ = -1;
  int users_ = 0;
  long sequence_ = 0;
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
};

}  // namespace ordvena::test
