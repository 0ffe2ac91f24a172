/*
 * Wraps libetpan's IMAP engine around a byte stream built here from plain sockets and OpenSSL. A
 * session is set up in a fixed order: connect, optional TLS handshake, then the stream is handed
 * to libetpan, which reads the greeting. After that each command runs through libetpan, which
 * calls back into the low_* functions for its bytes. These record time-outs and disconnects in a
 * StreamState shared with the session, because libetpan's result codes don't carry that detail.
 * The session turns a result code plus those flags into true, false or an ImapError, and
 * classify_imap_error maps errors to user texts. The last functions convert folder names to the
 * form the server expects.
 */
#include "mail/imap_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libetpan/libetpan.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include "core/log.hpp"

namespace ordvena::mail {

namespace {

// ---- the byte stream under libetpan ---------------------------------------------------------------

// What the stream saw when an operation failed, read after libetpan reports a stream error.
struct StreamState {
  int fd = -1;
  SSL* ssl = nullptr;
  // This flag and closed_by_peer are set but not cleared again. Once either is true, the session
  // counts as dead: check raises on the next result that isn't OK, and logout no longer sends
  // anything.
  bool timed_out = false;
  bool closed_by_peer = false;
  int last_errno = 0;

  // Covers the paths where low_close did not run, such as a failed handshake. After low_close both
  // members are reset, so nothing is released twice.
  ~StreamState() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// libetpan owns the mailstream_low and frees it; the state outlives it through the shared pointer.
struct LowData {
  std::shared_ptr<StreamState> state;
};

// Valid until low_free deletes the LowData behind s->data.
StreamState& state_of(mailstream_low* s) { return *static_cast<LowData*>(s->data)->state; }

// On a blocking socket with SO_RCVTIMEO or SO_SNDTIMEO, an expired time-out shows up as EAGAIN or
// EWOULDBLOCK, which is why these count as a time-out here and not as "try again".
void note_errno(StreamState& st, int err) {
  st.last_errno = err;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) st.timed_out = true;
  if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) st.closed_by_peer = true;
}

// Returns the bytes read, 0 at the end of the stream and -1 on an error. The reason for a 0 or -1
// is left in the StreamState for Impl::fail.
ssize_t low_read(mailstream_low* s, void* buf, size_t count) {
  auto& st = state_of(s);
  if (st.fd < 0) return -1;
  if (st.ssl != nullptr) {
    // SSL_read takes an int length, so the size_t is capped at 1 << 30, which still fits. A
    // shorter read is fine, since the return value tells how much arrived.
    int n = SSL_read(st.ssl, buf, static_cast<int>(std::min<size_t>(count, 1 << 30)));
    if (n > 0) return n;
    int err = SSL_get_error(st.ssl, n);
    // The peer ended the TLS session in an orderly way with close_notify, which matches recv
    // returning 0 on a plain socket.
    if (err == SSL_ERROR_ZERO_RETURN) {
      st.closed_by_peer = true;
      return 0;
    }
    if (err == SSL_ERROR_SYSCALL && n == 0 && errno == 0) st.closed_by_peer = true;
    note_errno(st, errno);
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(st.fd, buf, count, 0);
    if (n > 0) return n;
    if (n == 0) {
      st.closed_by_peer = true;
      return 0;
    }
    // A signal interrupted the wait without any data being lost, so the call is simply repeated.
    if (errno == EINTR) continue;
    note_errno(st, errno);
    return -1;
  }
}

ssize_t low_write(mailstream_low* s, const void* buf, size_t count) {
  auto& st = state_of(s);
  if (st.fd < 0) return -1;
  if (st.ssl != nullptr) {
    int n = SSL_write(st.ssl, buf, static_cast<int>(std::min<size_t>(count, 1 << 30)));
    if (n > 0) return n;
    note_errno(st, errno);
    return -1;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which note_errno records as
    // closed_by_peer. The TLS branch has no such flag and relies on ignore_sigpipe_once.
    ssize_t n = ::send(st.fd, buf, count, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    note_errno(st, errno);
    return -1;
  }
}

// May run more than once. Resetting ssl and fd matters because the descriptor number can be reused
// by the process, and a second close would then hit a foreign file. SSL_shutdown has to come
// before the close, as it still writes to the socket.
int low_close(mailstream_low* s) {
  auto& st = state_of(s);
  if (st.ssl != nullptr) {
    SSL_shutdown(st.ssl);
    SSL_free(st.ssl);
    st.ssl = nullptr;
  }
  if (st.fd >= 0) {
    ::close(st.fd);
    st.fd = -1;
  }
  return 0;
}

int low_get_fd(mailstream_low* s) { return state_of(s).fd; }

// Drops libetpan's share of the StreamState. The session holds the other share, so the flags stay
// readable afterwards.
void low_free(mailstream_low* s) {
  delete static_cast<LowData*>(s->data);
  s->data = nullptr;
  free(s);  // allocated by mailstream_low_new
}

// The stubs from here on fill driver slots for features this stream doesn't offer: cancelling,
// handing out the certificate chain and IDLE.
void low_cancel(mailstream_low*) {}
struct mailstream_cancel* low_get_cancel(mailstream_low*) { return nullptr; }
carray* low_get_certificate_chain(mailstream_low*) { return nullptr; }
int low_idle_unsupported(mailstream_low*) { return -1; }

// The initializers are positional and must follow the field order of mailstream_low_driver. The
// last three slots belong to IDLE and share one stub.
mailstream_low_driver kDriver = {low_read,
                                 low_write,
                                 low_close,
                                 low_get_fd,
                                 low_free,
                                 low_cancel,
                                 low_get_cancel,
                                 low_get_certificate_chain,
                                 low_idle_unsupported,
                                 low_idle_unsupported,
                                 low_idle_unsupported};

// Takes the oldest entry of OpenSSL's per-thread error queue, usually the root cause, and then
// empties the queue so that leftovers don't get blamed for a later failure.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unbekannter TLS-Fehler";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The one verifying client configuration per extra trust bundle, created once and kept.
SSL_CTX* imap_ssl_context(const std::string& extra_ca_file) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>> contexts;
  // Held during creation too, so that two worker threads asking for the same bundle don't both
  // build a context.
  std::lock_guard lock(mutex);
  // The file path is the key, so a bundle that changes on disk under the same path is not read
  // again while the process runs.
  if (auto it = contexts.find(extra_ca_file); it != contexts.end()) return it->second.get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw ImapError(ImapErrorKind::Tls, "SSL_CTX_new: " + ssl_error_text());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Makes the handshake itself fail on an untrusted chain. The host name check is added per
  // connection in start_tls.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system store (on Debian the ca-certificates bundle of public CAs).
  SSL_CTX_set_default_verify_paths(ctx);
  if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(ctx, extra_ca_file.c_str(), nullptr) != 1) {
    std::string err = ssl_error_text();
    SSL_CTX_free(ctx);
    throw ImapError(ImapErrorKind::Tls, "CA-Datei nicht lesbar: " + err);
  }
  // Stored after everything has loaded, so a failed attempt leaves no entry and the next call
  // tries again. The map keeps ownership and entries are not removed, which keeps the returned raw
  // pointer valid.
  contexts.emplace(extra_ca_file, std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>(ctx, &SSL_CTX_free));
  return ctx;
}

// Undoes the non-blocking mode that connect_socket needs for its timed connect. From then on the
// limit applies to each single send or receive, not to a whole IMAP command, so a long download
// may take longer as long as data keeps coming.
void set_blocking_with_timeouts(int fd, int timeout_seconds) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = timeout_seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Resolves and connects with a time-out; raises ImapError with the fitting kind.
int connect_socket(const ImapEndpoint& ep) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 addresses alike; the loop below tries them in the order the resolver
  // returns.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(ep.port);
  int rc = getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // Separates a name that doesn't resolve, which the user can correct, from other resolver
    // trouble. For example, EAI_AGAIN (a temporary failure) becomes Network.
    bool unknown = rc == EAI_NONAME || rc == EAI_FAIL
#ifdef EAI_NODATA
                   || rc == EAI_NODATA
#endif
        ;
    throw ImapError(unknown ? ImapErrorKind::HostNotFound : ImapErrorKind::Network,
                    "Namensaufloesung fuer " + ep.host + " fehlgeschlagen: " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // The starting value holds if no connect attempt gets as far as an error of its own. Otherwise
  // the last failed connect decides: refused on the first address and timed out on the second
  // gives Timeout.
  ImapErrorKind kind = ImapErrorKind::Network;
  std::string details = "keine Adresse";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can enforce the
    // time-out instead of the kernel's own much longer one.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      details = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do {
        // poll counts in milliseconds, so 30 seconds become 30000. The limit applies per address:
        // two silent addresses can take 60 seconds together.
        pr = ::poll(&p, 1, ep.timeout_seconds * 1000);
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        err = ETIMEDOUT;
      } else if (pr < 0) {
        err = errno;
      } else {
        socklen_t len = sizeof err;
        // A writable socket means just that the attempt has ended. SO_ERROR tells how, and it
        // overwrites EINPROGRESS in err with 0 on success or the real error code.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      set_blocking_with_timeouts(fd, ep.timeout_seconds);
      return fd;
    }
    ::close(fd);
    details = std::string("Verbindung zu ") + ep.host + ":" + port + " fehlgeschlagen: " + std::strerror(err);
    if (err == ECONNREFUSED) {
      kind = ImapErrorKind::Refused;
    } else if (err == ETIMEDOUT) {
      kind = ImapErrorKind::Timeout;
    } else {
      kind = ImapErrorKind::Network;
    }
  }
  throw ImapError(kind, details);
}

// Expects a connected fd in st. The SSL object is stored in st right away, so if this function
// throws, the StreamState destructor frees it.
void start_tls(StreamState& st, const ImapEndpoint& ep) {
  SSL_CTX* ctx = imap_ssl_context(ep.extra_ca_file);
  st.ssl = SSL_new(ctx);
  if (st.ssl == nullptr) throw ImapError(ImapErrorKind::Tls, "SSL_new: " + ssl_error_text());
  SSL_set_fd(st.ssl, st.fd);
  // The expected peer identity has to be set before SSL_connect, because OpenSSL compares it with
  // the certificate during the handshake.
  X509_VERIFY_PARAM* param = SSL_get0_param(st.ssl);
  if (is_ip_literal(ep.host)) {
    // An address is matched against the certificate's IP entries. No server name is sent, since
    // the SNI extension carries host names and not literal addresses.
    X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str());
  } else {
    SSL_set_tlsext_host_name(st.ssl, ep.host.c_str());
    // Rejects patterns such as "im*.example.org"; a full label wildcard like "*.example.org" still
    // matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
  }
  // Both error sources are cleared so that the tests after SSL_connect see what this handshake
  // left behind and not an EAGAIN or a queue entry from earlier work on the same thread.
  errno = 0;
  ERR_clear_error();
  if (SSL_connect(st.ssl) == 1) return;
  // Checked first because a rejected certificate also fails the handshake, and would otherwise be
  // reported as a general TLS error instead of the more helpful Certificate kind.
  long verify = SSL_get_verify_result(st.ssl);
  if (verify != X509_V_OK) {
    logging::get("ordvena.mail")
        ->warn("Zertifikatspruefung fuer {}:{} fehlgeschlagen: {}", ep.host, ep.port,
                  X509_verify_cert_error_string(verify));
    throw ImapError(ImapErrorKind::Certificate, X509_verify_cert_error_string(verify));
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) throw ImapError(ImapErrorKind::Timeout, "TLS-Handshake: Zeitueberschreitung");
  throw ImapError(ImapErrorKind::Tls, "TLS-Handshake: " + ssl_error_text());
}

void ignore_sigpipe_once() {
  // OpenSSL writes to the socket with write(); a peer that went away must not kill the server.
  static std::once_flag once;
  // The signal setting applies to the whole process, so once is enough for all sessions.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Codes that mean the connection itself is unusable (as opposed to one refused command).
bool is_connection_failure(int r) {
  return r == MAILIMAP_ERROR_STREAM || r == MAILIMAP_ERROR_PARSE || r == MAILIMAP_ERROR_MEMORY ||
         r == MAILIMAP_ERROR_FATAL || r == MAILIMAP_ERROR_PROTOCOL || r == MAILIMAP_ERROR_BAD_STATE ||
         r == MAILIMAP_ERROR_CONNECTION_REFUSED || r == MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION;
}

// The two extra codes come from the greeting, where the server says whether the connection is
// already authenticated. Both mean that connecting worked.
bool is_ok(int r) {
  return r == MAILIMAP_NO_ERROR || r == MAILIMAP_NO_ERROR_AUTHENTICATED || r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

struct SetDeleter {
  void operator()(mailimap_set* s) const { mailimap_set_free(s); }
};
using SetPtr = std::unique_ptr<mailimap_set, SetDeleter>;

// Adds each UID as its own item without joining neighbours, so {3, 4, 5} gives three items and not
// the range 3:5.
SetPtr make_set(const std::vector<std::uint32_t>& uids) {
  SetPtr set(mailimap_set_new_empty());
  for (auto uid : uids) mailimap_set_add_single(set.get(), uid);
  return set;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, and a plain char above 0x7F can be negative, hence
  // the cast.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- session ----------------------------------------------------------------------------------------

struct ImapSession::Impl {
  ImapEndpoint endpoint;
  // Shared with the LowData given to libetpan, so fail can still read the flags after libetpan has
  // freed the stream.
  std::shared_ptr<StreamState> state = std::make_shared<StreamState>();
  mailimap* imap = nullptr;
  std::set<std::string> caps;
  // Set by the first logout that finds a libetpan session, so the destructor doesn't send a second
  // LOGOUT.
  bool logged_out = false;

  // Runs before the members are destroyed, so the StreamState still exists while libetpan closes
  // the stream through low_close.
  ~Impl() {
    if (imap != nullptr) mailimap_free(imap);
  }

  // Raises the error for a failed libetpan call.
  [[noreturn]] void fail(int r, const std::string& what) {
    std::string details = what + " (libetpan " + std::to_string(r) + ")";
    if (state->timed_out) throw ImapError(ImapErrorKind::Timeout, details + ": Zeitueberschreitung");
    if (state->closed_by_peer) throw ImapError(ImapErrorKind::Aborted, details + ": Verbindung beendet");
    if (r == MAILIMAP_ERROR_STREAM) {
      throw ImapError(ImapErrorKind::Network, details + ": " + std::strerror(state->last_errno));
    }
    if (is_connection_failure(r)) throw ImapError(ImapErrorKind::Protocol, details);
    throw ImapError(ImapErrorKind::Rejected, details);
  }

  // OK: true; a refused command: false; a broken connection: raises.
  bool check(int r, const std::string& what) {
    if (is_ok(r)) return true;
    // The flags count as well as the code, since a command on a dead connection must not pass for
    // a mere refusal.
    if (is_connection_failure(r) || state->timed_out || state->closed_by_peer) fail(r, what);
    logging::get("ordvena.mail")->info("IMAP-Befehl abgelehnt: {} (libetpan {})", what, r);
    return false;
  }

  // Replaces the known set as a whole, but keeps it when there is no list. Entries of another
  // type, such as the AUTH= mechanisms, are skipped, so has_capability can't find them.
  void read_caps(mailimap_capability_data* data) {
    if (data == nullptr || data->cap_list == nullptr) return;
    caps.clear();
    for (clistiter* it = clist_begin(data->cap_list); it != nullptr; it = clist_next(it)) {
      auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
      if (cap != nullptr && cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name != nullptr) {
        caps.insert(upper(cap->cap_data.cap_name));
      }
    }
  }

  // Takes over what libetpan has picked up from the server's own announcements, without sending a
  // command.
  void read_announced_caps() {
    if (imap->imap_connection_info != nullptr) read_caps(imap->imap_connection_info->imap_capability);
  }

  // Shared by fetch_message and fetch_header. It takes over the section, which is freed together
  // with the fetch type. Returns none when the server refuses the command and also when the answer
  // has no body for this UID, for instance because the message is gone.
  std::optional<std::string> fetch_section(std::uint32_t uid, mailimap_section* section) {
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    // The PEEK form leaves \Seen untouched, so reading a message doesn't change its state;
    // uid_store_flags does that explicitly.
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(section));
    auto set = make_set({uid});
    clist* result = nullptr;
    int r = mailimap_uid_fetch(imap, set.get(), type, &result);
    mailimap_fetch_type_free(type);
    if (!check(r, "UID FETCH BODY.PEEK")) return std::nullopt;
    std::optional<std::string> data;
    for (clistiter* it = clist_begin(result); it != nullptr && !data; it = clist_next(it)) {
      auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
      std::optional<std::string> part;
      std::optional<std::uint32_t> att_uid;
      // UID and body may come in either order within one answer, so all items are read before the
      // answer is matched.
      for (clistiter* i2 = clist_begin(att->att_list); i2 != nullptr; i2 = clist_next(i2)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i2));
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || item->att_data.att_static == nullptr) continue;
        auto* st = item->att_data.att_static;
        if (st->att_type == MAILIMAP_MSG_ATT_UID) att_uid = st->att_data.att_uid;
        if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section != nullptr &&
            st->att_data.att_body_section->sec_body_part != nullptr) {
          // Built with the explicit length, so a NUL byte in a message doesn't cut it short.
          part.emplace(st->att_data.att_body_section->sec_body_part, st->att_data.att_body_section->sec_length);
        }
      }
      // Unsolicited FETCH answers of other messages may be mixed in; keep the one of this UID.
      if (part && (!att_uid || *att_uid == uid)) data = std::move(part);
    }
    mailimap_fetch_list_free(result);
    return data;
  }
};

// If any step throws, impl_ is already constructed and its destruction releases the socket, the
// TLS object and the libetpan session.
ImapSession::ImapSession(const ImapEndpoint& endpoint) : impl_(std::make_unique<Impl>()) {
  ignore_sigpipe_once();
  impl_->endpoint = endpoint;
  auto& st = *impl_->state;
  st.fd = connect_socket(endpoint);
  if (endpoint.use_ssl) start_tls(st, endpoint);

  // Ownership moves step by step, and each failure branch frees just the outermost object. The
  // LowData is deleted by hand until the low stream exists; then mailstream_low_free reaches it
  // through low_free, and mailstream_close covers the whole stack.
  auto* low_data = new LowData{impl_->state};
  mailstream_low* low = mailstream_low_new(low_data, &kDriver);
  if (low == nullptr) {
    delete low_data;
    throw ImapError(ImapErrorKind::Network, "mailstream_low_new");
  }
  mailstream* stream = mailstream_new(low, 8192);
  if (stream == nullptr) {
    mailstream_low_free(low);
    throw ImapError(ImapErrorKind::Network, "mailstream_new");
  }
  impl_->imap = mailimap_new(0, nullptr);
  if (impl_->imap == nullptr) {
    mailstream_close(stream);
    throw ImapError(ImapErrorKind::Network, "mailimap_new");
  }
  mailimap_set_timeout(impl_->imap, endpoint.timeout_seconds);
  // mailimap_connect takes the stream over (also on failure).
  int r = mailimap_connect(impl_->imap, stream);
  if (!is_ok(r)) impl_->fail(r, "Begruessung von " + endpoint.host);
  // Many servers list capabilities in the greeting, which makes has_capability useful before
  // capabilities() is called.
  impl_->read_announced_caps();
}

ImapSession::~ImapSession() { logout(); }

void ImapSession::login(const std::string& user, const std::string& password) {
  int r = mailimap_login(impl_->imap, user.c_str(), password.c_str());
  if (is_ok(r)) {
    // Servers may announce a different set once the user is logged in.
    impl_->read_announced_caps();
    return;
  }
  // Wrong credentials get the fixed user text. Other failures go through fail below and keep their
  // technical kind.
  if (r == MAILIMAP_ERROR_LOGIN) {
    logout();
    throw MailFixedError(LOGIN_FAILED_MESSAGE);
  }
  logout();
  impl_->fail(r, "LOGIN");
}

// Returns the set known after the call. A refusal is no error here, while a broken connection
// raises.
std::set<std::string> ImapSession::capabilities() {
  mailimap_capability_data* data = nullptr;
  int r = mailimap_capability(impl_->imap, &data);
  if (is_ok(r)) {
    impl_->read_caps(data);
    mailimap_capability_data_free(data);
  } else if (is_connection_failure(r)) {
    impl_->fail(r, "CAPABILITY");
  }
  return impl_->caps;
}

// Both sides are upper-case, so "uidplus" finds "UIDPLUS". Answers from the last list read and
// doesn't ask the server.
bool ImapSession::has_capability(const std::string& name) const { return impl_->caps.count(upper(name)) > 0; }

// Opens the mailbox read-only. Changing flags or moving and expunging messages needs select
// instead.
bool ImapSession::examine(const std::string& encoded_name) {
  // Reset before the command, so a refused open doesn't leave the value of the previous mailbox,
  // whose UIDs mean something else.
  uidvalidity_.reset();
  if (!impl_->check(mailimap_examine(impl_->imap, encoded_name.c_str()), "EXAMINE")) return false;
  // Valid UIDVALIDITY values start at 1, so 0 stands for "not sent".
  if (impl_->imap->imap_selection_info != nullptr && impl_->imap->imap_selection_info->sel_uidvalidity != 0) {
    uidvalidity_ = impl_->imap->imap_selection_info->sel_uidvalidity;
  }
  return true;
}

bool ImapSession::select(const std::string& encoded_name) {
  uidvalidity_.reset();
  if (!impl_->check(mailimap_select(impl_->imap, encoded_name.c_str()), "SELECT")) return false;
  if (impl_->imap->imap_selection_info != nullptr && impl_->imap->imap_selection_info->sel_uidvalidity != 0) {
    uidvalidity_ = impl_->imap->imap_selection_info->sel_uidvalidity;
  }
  return true;
}

// An empty vector means that no message is unseen, which callers must keep apart from none, a
// refused search.
std::optional<std::vector<std::uint32_t>> ImapSession::search_unseen() {
  mailimap_search_key* key =
      mailimap_search_key_new(MAILIMAP_SEARCH_KEY_UNSEEN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  clist* result = nullptr;
  int r = mailimap_uid_search(impl_->imap, nullptr, key, &result);
  mailimap_search_key_free(key);
  if (!impl_->check(r, "UID SEARCH UNSEEN")) return std::nullopt;
  std::vector<std::uint32_t> uids;
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    uids.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
  }
  mailimap_search_result_free(result);
  return uids;
}

// Returns entries in the server's order, so match them by uid and not by position. A refused
// command gives an empty vector, just like no answers at all.
std::vector<FetchedSize> ImapSession::fetch_sizes(const std::vector<std::uint32_t>& uids) {
  std::vector<FetchedSize> out;
  // An empty set can't be written as a valid UID FETCH command, and there is nothing to ask for
  // anyway.
  if (uids.empty()) return out;
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  auto set = make_set(uids);
  clist* result = nullptr;
  int r = mailimap_uid_fetch(impl_->imap, set.get(), type, &result);
  mailimap_fetch_type_free(type);
  if (!impl_->check(r, "UID FETCH RFC822.SIZE")) return out;
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    FetchedSize fs;
    for (clistiter* i2 = clist_begin(att->att_list); i2 != nullptr; i2 = clist_next(i2)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i2));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || item->att_data.att_static == nullptr) continue;
      auto* st = item->att_data.att_static;
      if (st->att_type == MAILIMAP_MSG_ATT_UID) fs.uid = st->att_data.att_uid;
      if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) fs.size = st->att_data.att_rfc822_size;
    }
    // UIDs start at 1, so 0 means the answer named none and its size can't be assigned. An entry
    // with a UID but no size is kept, with size empty.
    if (fs.uid != 0) out.push_back(fs);
  }
  mailimap_fetch_list_free(result);
  return out;
}

std::optional<std::string> ImapSession::fetch_message(std::uint32_t uid) {
  // A section without a specifier stands for the whole message, headers and body.
  return impl_->fetch_section(uid, mailimap_section_new(nullptr));
}

std::optional<std::string> ImapSession::fetch_header(std::uint32_t uid) {
  return impl_->fetch_section(uid, mailimap_section_new_header());
}

std::optional<char> ImapSession::hierarchy_delimiter() {
  clist* result = nullptr;
  if (!impl_->check(mailimap_list(impl_->imap, "", "", &result), "LIST \"\" \"\"")) return std::nullopt;
  std::optional<char> delim;
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
    // A delimiter of 0 stands for NIL, a server without a folder hierarchy.
    if (mb != nullptr && mb->mb_delimiter != 0) {
      delim = mb->mb_delimiter;
      break;
    }
  }
  if (result != nullptr) mailimap_list_result_free(result);
  return delim;
}

// False covers both an empty answer and a refused LIST.
bool ImapSession::folder_exists(const std::string& encoded_name) {
  clist* result = nullptr;
  if (!impl_->check(mailimap_list(impl_->imap, "", encoded_name.c_str(), &result), "LIST")) return false;
  bool exists = result != nullptr && clist_count(result) > 0;
  if (result != nullptr) mailimap_list_result_free(result);
  return exists;
}

// False for any refusal, including the usual one that the folder already exists; folder_exists
// tells these cases apart.
bool ImapSession::create_folder(const std::string& encoded_name) {
  return impl_->check(mailimap_create(impl_->imap, encoded_name.c_str()), "CREATE");
}

bool ImapSession::subscribe(const std::string& encoded_name) {
  return impl_->check(mailimap_subscribe(impl_->imap, encoded_name.c_str()), "SUBSCRIBE");
}

// Needs the MOVE extension and doesn't check for it; a server without it refuses the command and
// the result is false.
bool ImapSession::uid_move(const std::vector<std::uint32_t>& uids, const std::string& encoded_target) {
  auto set = make_set(uids);
  return impl_->check(mailimap_uid_move(impl_->imap, set.get(), encoded_target.c_str()), "UID MOVE");
}

// The originals stay in place. Followed by uid_store_flags with deleted and by uid_expunge, this
// has the effect of a move.
bool ImapSession::uid_copy(const std::vector<std::uint32_t>& uids, const std::string& encoded_target) {
  auto set = make_set(uids);
  return impl_->check(mailimap_uid_copy(impl_->imap, set.get(), encoded_target.c_str()), "UID COPY");
}

bool ImapSession::uid_store_flags(const std::vector<std::uint32_t>& uids, bool deleted) {
  auto set = make_set(uids);
  mailimap_flag_list* flags = mailimap_flag_list_new_empty();
  mailimap_flag_list_add(flags, mailimap_flag_new_seen());
  if (deleted) mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
  // Adds to the flags already set on the messages and doesn't replace them. The request owns the
  // flag list, so the one free below releases both.
  mailimap_store_att_flags* att = mailimap_store_att_flags_new_add_flags(flags);
  int r = mailimap_uid_store(impl_->imap, set.get(), att);
  mailimap_store_att_flags_free(att);
  return impl_->check(r, "UID STORE");
}

// A plain EXPUNGE would also remove messages that another client has marked as deleted; naming the
// UIDs prevents that.
bool ImapSession::uid_expunge(const std::vector<std::uint32_t>& uids) {
  auto set = make_set(uids);
  return impl_->check(mailimap_uid_expunge(impl_->imap, set.get()), "UID EXPUNGE");
}

void ImapSession::logout() noexcept {
  if (!impl_ || impl_->logged_out || impl_->imap == nullptr) return;
  // Set before the command is sent, so a failed LOGOUT is not tried again.
  impl_->logged_out = true;
  // On a dead connection LOGOUT would achieve nothing and could block for another full time-out.
  if (impl_->imap->imap_stream != nullptr && !impl_->state->closed_by_peer && !impl_->state->timed_out) {
    mailimap_logout(impl_->imap);  // errors do not matter here
  }
}

// ---- texts and names ----------------------------------------------------------------------------------

bool is_fixed_mail_error(const std::exception& e) { return dynamic_cast<const MailFixedError*>(&e) != nullptr; }

// MailFixedError texts pass through unchanged. For other errors what() is not shown, so callers
// have to log it if the details matter.
std::string classify_imap_error(const std::exception& e) {
  if (is_fixed_mail_error(e)) return e.what();
  if (const auto* ie = dynamic_cast<const ImapError*>(&e)) {
    switch (ie->kind()) {
      case ImapErrorKind::HostNotFound: return HOST_NOT_FOUND_MESSAGE;
      case ImapErrorKind::Timeout: return TIMEOUT_MESSAGE;
      case ImapErrorKind::Certificate: return CERTIFICATE_MESSAGE;
      case ImapErrorKind::Tls: return TLS_MESSAGE;
      case ImapErrorKind::Refused: return REFUSED_MESSAGE;
      case ImapErrorKind::Aborted: return ABORTED_MESSAGE;
      case ImapErrorKind::Rejected:
      case ImapErrorKind::Protocol: return REJECTED_MESSAGE;
      case ImapErrorKind::Network: return UNREACHABLE_MESSAGE;
    }
  }
  // System errors raised outside the client's own error types are presented as an unreachable
  // server.
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return UNREACHABLE_MESSAGE;
  return UNEXPECTED_MESSAGE;
}

// Decodes UTF-8 by hand, writes printable ASCII as it is and collects everything else in run as
// UTF-16, which flush writes as one "&...-" block. "Entwürfe" becomes "Entw&APw-rfe".
std::string encode_mailbox_name(const std::string& utf8) {
  // Base64 with "," in place of "/", since "/" is a common hierarchy delimiter.
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<std::uint16_t> run;  // UTF-16 units of the pending non-ASCII run
  auto flush = [&] {
    if (run.empty()) return;
    out += '&';
    std::uint32_t bits = 0;
    int nbits = 0;
    for (auto unit : run) {
      for (int shift : {8, 0}) {
        // Units go in high byte first. For ü the unit is 0x00FC: the first byte gives 000000 = "A"
        // and leaves 2 bits, the second gives 001111 = "P" and leaves 1100.
        bits = (bits << 8) | ((unit >> shift) & 0xFF);
        nbits += 8;
        while (nbits >= 6) {
          nbits -= 6;
          out += kB64[(bits >> nbits) & 0x3F];
        }
      }
    }
    // The remaining 2 or 4 bits are filled up with zeros on the right: 1100 becomes 110000 = 48 =
    // "w". No "=" padding is written.
    if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3F];
    out += '-';
    run.clear();
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < utf8.size()) {
      // The lead byte gives the upper bits and each following byte six more: C3 BC gives 3 << 6 |
      // 0x3C = 0xFC, which is ü. The length tests keep the reads inside the string.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < utf8.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < utf8.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
      len = 4;
    } else {
      // len stays 1, so decoding resumes at the very next byte. A sequence cut off at the end of
      // the string also lands here.
      cp = 0xFFFD;  // broken UTF-8 stands for the replacement character
    }
    i += len;
    if (cp >= 0x20 && cp <= 0x7E) {
      // The pending run must be written first, or the ASCII character would overtake it. Since "&"
      // opens an encoded block, a literal one is written "&-": "A&B" becomes "A&-B".
      flush();
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which gives
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  // Closes a run that reaches to the end of the name.
  flush();
  return out;
}

// With "." as delimiter, "INBOX/Archiv" becomes "INBOX.Archiv".
std::string apply_hierarchy_delimiter(const std::string& path, std::optional<char> delimiter) {
  if (!delimiter || *delimiter == '/') return path;
  std::string out = path;
  for (auto& c : out) {
    if (c == '/') c = *delimiter;
  }
  return out;
}

}  // namespace ordvena::mail
