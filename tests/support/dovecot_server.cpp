/*
 * Runs a private Dovecot on loopback and works on its mailboxes through the file system instead of
 * IMAP. The constructor lays out the folders, issues certificates, writes the configuration,
 * spawns the server and waits for both ports. After that add_user() appends logins to the passwd
 * file, add_mail() writes Maildir files and mails() parses them back. Dovecot's mail processes use
 * the uid and gid chosen at construction, so what is created for them goes through own().
 */
#include "support/dovecot_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.hpp"

extern char** environ;

namespace ordvena::test {

namespace fs = std::filesystem;

namespace {

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The command goes through the shell, so it may use redirections and &&; a non-zero status throws.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("Befehl fehlgeschlagen: " + cmd);
}

std::string find_dovecot() {
  for (const char* p : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"}) {
    if (fs::exists(p)) return p;
  }
  throw std::runtime_error("dovecot ist nicht installiert (Paket dovecot-imapd) — die Mail-Tests brauchen es");
}

}  // namespace

DovecotServer::DovecotServer() {
  std::string dovecot = find_dovecot();
  const auto d = dir_.path();
  fs::create_directories(d / "run");
  fs::create_directories(d / "home");
  if (::geteuid() == 0) {
    // Dovecot refuses mail processes as root; the mail files belong to nobody.
    mail_uid_ = 65534;
    mail_gid_ = 65534;
  } else {
    // Without root the mails stay with the test's own user, and own() does nothing.
    mail_uid_ = ::geteuid();
    mail_gid_ = ::getegid();
  }
  own(d / "home");
  { std::ofstream(d / "passwd") << ""; }

  // A test CA and a server certificate for localhost / 127.0.0.1 (not 127.0.0.2).
  std::string q = "'" + d.string() + "'";
  // The && chain makes a failure at any step reach run() as a non-zero status. The alternative
  // names go through san.ext because they are given to the signing step, not to the request. The
  // doubled backslash leaves \n for the shell's printf to expand.
  run("cd " + q +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ordvena Test CA' "
      ">/dev/null 2>&1"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' >/dev/null 2>&1"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext >/dev/null 2>&1");

  imap_port_ = free_port();
  // Neither port is bound yet, so the second pick can repeat the first; it is drawn again until
  // the two differ.
  imaps_port_ = free_port();
  while (imaps_port_ == imap_port_) imaps_port_ = free_port();
  std::ofstream conf(d / "dovecot.conf");
  conf << "base_dir = " << (d / "run").string() << "\n"
       << "state_dir = " << (d / "run" / "state").string() << "\n"
       << "log_path = " << (d / "dovecot.log").string() << "\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1, 127.0.0.2\n"
       << "ssl = yes\n"
       << "ssl_cert = <" << (d / "server.pem").string() << "\n"
       << "ssl_key = <" << (d / "server.key").string() << "\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login\n"
       << "first_valid_uid = 1\n"
       << "mail_location = maildir:~/Maildir\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (d / "passwd").string()
       << "\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << mail_uid_ << " gid=" << mail_gid_
       << " home=" << (d / "home").string() << "/%u\n}\n"
       << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " << imap_port_
       << "\n  }\n  inet_listener imaps {\n    port = " << imaps_port_ << "\n    ssl = yes\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n"
       << "local 127.0.0.2 {\n  protocol imap {\n"
       << "    imap_capability = IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE\n  }\n}\n";
  if (::geteuid() != 0) {
    conf << "default_login_user = " << ::getenv("USER") << "\ndefault_internal_user = " << ::getenv("USER") << "\n";
  }
  // Closing flushes the configuration to disk before the server is spawned to read it.
  conf.close();

  std::string conf_path = (d / "dovecot.conf").string();
  // -F keeps Dovecot in the foreground, so pid_ is the server itself and not a launcher that exits
  // at once.
  std::vector<std::string> args{dovecot, "-F", "-c", conf_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (d / "dovecot.out").string();
  // Descriptor 1 must be opened before 2 is duplicated from it; both then end up in dovecot.out,
  // which is quoted when the server ends early.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, dovecot.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("dovecot konnte nicht gestartet werden");
  // Wait until both listeners accept (start-up, not a measured time).
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream log(out);
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      throw std::runtime_error("dovecot hat sich beendet: " + text);
    }
    if (port_open(imap_port_) && port_open(imaps_port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A throwing constructor gets no destructor call, so the running server is ended here.
  stop();
  throw std::runtime_error("dovecot lauscht nicht auf den Test-Ports");
}

DovecotServer::~DovecotServer() { stop(); }

// Waits without a time limit for the server to end. Later calls, such as the destructor's, find
// pid_ at -1 and return.
void DovecotServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Changes one path and does not descend, so callers pass every folder and file they create. It
// acts only as root.
void DovecotServer::own(const fs::path& p) const {
  if (::geteuid() == 0 && ::chown(p.c_str(), mail_uid_, mail_gid_) != 0) {
    throw std::runtime_error("chown fehlgeschlagen: " + p.string());
  }
}

std::string DovecotServer::add_user() {
  std::string user = "nutzer" + std::to_string(++users_);
  auto passwd = dir_.path() / "passwd";
  // The temporary stream is closed at the end of this statement; the file time set next would
  // otherwise be overwritten by the late write.
  std::ofstream(passwd, std::ios::app) << user << ":{PLAIN}" << password_for(user) << "::::::\n";
  // Dovecot re-reads the file when its mtime changes (whole seconds): give every version its own.
  fs::last_write_time(passwd, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(users_));
  return user;
}

// Other folders sit beside the INBOX folders with a leading dot: "Ordvena.Verarbeitet" becomes
// Maildir/.Ordvena.Verarbeitet. The path is built without checking that it exists.
fs::path DovecotServer::maildir(const std::string& user, const std::string& folder) const {
  fs::path p = dir_.path() / "home" / user / "Maildir";
  if (!folder.empty()) p /= "." + folder;
  return p;
}

void DovecotServer::add_mail(const std::string& user, const std::string& raw, const std::string& folder, bool seen,
                             bool deleted) {
  fs::path home = dir_.path() / "home" / user;
  fs::path md = maildir(user, folder);
  // Parents come first so that each level is created and handed over on its own; creating `md`
  // directly would leave the levels above it with the test's user. For INBOX, `md` equals
  // home/Maildir and is skipped the second time.
  for (const auto& p : {home, home / "Maildir", md, md / "new", md / "cur", md / "tmp"}) {
    if (!fs::exists(p)) {
      fs::create_directories(p);
      own(p);
    }
  }
  // Names sort in the order the mails were added; Dovecot hands out UIDs in that order.
  char name[64];
  // Sequence 0 gives 1600000000.M000000P1.ordvena and 1 gives 1600000001.M000001P1.ordvena. The
  // zero padding lets text order match numeric order, and the counter is shared by all users and
  // folders, so names do not repeat.
  std::snprintf(name, sizeof name, "%010ld.M%06ldP1.ordvena", 1'600'000'000L + sequence_, sequence_);
  ++sequence_;
  fs::path file;
  // Maildir keeps flags in the names of files in cur, so a flagged mail goes there; one that is
  // both seen and deleted ends in ":2,ST". Unflagged mails go to new.
  if (seen || deleted) {
    std::string flags = ":2,";
    if (seen) flags += "S";
    if (deleted) flags += "T";
    file = md / "cur" / (std::string(name) + flags);
  } else {
    file = md / "new" / name;
  }
  std::ofstream(file, std::ios::binary) << raw;
  own(file);
}

// A folder that does not exist yields an empty list, the same as an empty one.
std::vector<StoredMail> DovecotServer::mails(const std::string& user, const std::string& folder) const {
  std::vector<std::pair<std::string, StoredMail>> found;
  fs::path md = maildir(user, folder);
  for (const char* sub : {"new", "cur"}) {
    if (!fs::exists(md / sub)) continue;
    for (const auto& entry : fs::directory_iterator(md / sub)) {
      std::string name = entry.path().filename().string();
      StoredMail m;
      // Only the text after ":2," is searched, so an S or T earlier in the name does not count as
      // a flag. Names without that part leave both flags false.
      if (auto pos = name.find(":2,"); pos != std::string::npos) {
        std::string flags = name.substr(pos + 3);
        m.seen = flags.find('S') != std::string::npos;
        m.deleted = flags.find('T') != std::string::npos;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      m.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      found.emplace_back(name, std::move(m));
    }
  }
  // Directory iteration has no defined order, and new and cur are read one after the other;
  // sorting by name merges them.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredMail> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Looks at the disk only: even INBOX is reported missing for a fresh user until its Maildir has
// been created.
bool DovecotServer::folder_exists(const std::string& user, const std::string& folder) const {
  return fs::exists(maildir(user, folder));
}

}  // namespace ordvena::test
