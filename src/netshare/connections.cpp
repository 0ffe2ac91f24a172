/*
 * Makes, shares and ends connections to SMB shares, with one entry per server address and share.
 * acquire registers a purpose on an entry and connects it, open_lease counts a running access, and
 * release or the last closing lease removes the entry and disconnects it. Bookkeeping is decided
 * under the registry lock; network calls follow after it is dropped, so their results and the
 * entry's registration are checked again afterwards. The order is share lock first, registry lock
 * second: calling disconnect or connect_entry with the registry lock held would deadlock.
 */
#include "netshare/connections.hpp"
#include "netshare/random_hex.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace ordvena::netshare {

namespace {

auto log() { return logging::get("ordvena.netshare"); }

constexpr int ERROR_NOT_SUPPORTED = 50;

// One connection's state. Shared ownership lets leases and pending disconnects keep using an entry
// after it has left the map. Identity and credentials are set once, at creation; other credentials
// need a new entry.
struct Entry {
  std::string key;          // access root, case-folded
  std::string root;         // the root as the user wrote it
  std::string host;         // the checked IPv4 address
  std::string share;        // case-folded
  NetworkCredential cred;
  std::set<std::string> names;    // case-folded roots under which the share was requested
  std::set<std::string> targets;  // purposes holding it
  int leases = 0;
  std::string access_root;
  bool connected = false;
  // Set when the system no longer lists the connection. It blocks new leases until connect_entry
  // has connected again.
  bool broken = false;
  // While false, connect_entry first clears a connection to the same share that may be left from
  // before this entry.
  bool ever_connected = false;
};

using EntryPtr = std::shared_ptr<Entry>;

// The provider's text ends up in an error message, so the password is cut out of it first.
std::string mask(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  return str::replace_all(text, secret, "***");
}

}  // namespace

// Each byte gives two digits, high half first: 0xa7 becomes "a7", so 16 bytes give 32 characters.
// Throws when OpenSSL cannot deliver random bytes.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes available");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string probe_target() { return "probe:" + random_hex(16); }

struct ConnectionRegistry::Impl : std::enable_shared_from_this<ConnectionRegistry::Impl> {
  std::shared_ptr<SharePlatform> platform;
  const HostEnvironment& env;
  std::chrono::milliseconds shutdown_wait;

  mutable std::mutex mutex;  // the registry lock: bookkeeping only, never held over a network call
  std::condition_variable leases_changed;
  std::map<std::string, EntryPtr> entries;
  bool closed = false;

  std::mutex share_locks_mutex;
  // Locks stay here after their entry is gone, so an old and a new entry with the same key still
  // take the same mutex.
  std::map<std::string, std::shared_ptr<std::mutex>> share_locks;

  Impl(std::shared_ptr<SharePlatform> p, const HostEnvironment& e, std::chrono::milliseconds wait)
      : platform(std::move(p)), env(e), shutdown_wait(wait) {}

  std::shared_ptr<std::mutex> share_lock(const std::string& key) {
    std::lock_guard lock(share_locks_mutex);
    auto& m = share_locks[key];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
  }

  // Compares the pointer as well as the key, because a released share may have been acquired again
  // under a new entry. Needs the registry lock.
  bool registered(const EntryPtr& e) const {
    auto it = entries.find(e->key);
    return it != entries.end() && it->second == e;
  }

  // With the registry lock held: the entry holding the purpose, if any.
  EntryPtr holder(const std::string& target) const {
    for (const auto& [key, e] : entries) {
      if (e->targets.count(target)) return e;
    }
    return nullptr;
  }

  bool listed(const std::string& access_root) {
    const std::string wanted = uni::casefold(access_root);
    for (const auto& name : platform->list_connections()) {
      if (uni::casefold(name) == wanted) return true;
    }
    return false;
  }

  // Ends the connection of an entry that has already left the map. While this call waits for the
  // share lock, another thread may acquire the share again; the checks below then leave the
  // connection to the new entry. Must be called without the registry lock.
  void disconnect(const EntryPtr& e, bool force) {
    auto guard = share_lock(e->key);
    std::lock_guard share(*guard);
    std::string access_root;
    {
      std::lock_guard lock(mutex);
      if (registered(e)) return;  // still or again in use
      if (auto it = entries.find(e->key); it != entries.end() && it->second != e) return;  // replaced
      if (!e->connected) return;
      access_root = e->access_root;
      // Cleared before the network call, so a second disconnect of the same entry returns early.
      e->connected = false;
    }
    const int code = platform->cancel_connection(access_root, force);
    // A connection that is already gone counts as success.
    if (code != 0 && code != ERROR_NOT_CONNECTED) {
      log()->warn("Netzwerkverbindung {} konnte nicht getrennt werden (Windows-Fehler {})", access_root, code);
    }
    log()->info("Netzwerkverbindung getrennt: {}", e->root);
  }

  // Drops the purpose from the entry; removes the entry when nothing holds it. With the lock held;
  // returns whether the caller must disconnect it after the lock.
  bool drop_purpose(const EntryPtr& e, const std::string& target) {
    e->targets.erase(target);
    if (!e->targets.empty()) return false;
    // The entry stays in the map without a purpose. With two leases open, closing the first
    // changes only the count; closing the second lets close_lease remove and disconnect it.
    if (e->leases > 0) {
      log()->info("Netzwerkverbindung {}: {} Zugriff(e) laufen noch – Trennen aufgeschoben", e->root, e->leases);
      return false;
    }
    if (registered(e)) entries.erase(e->key);
    return true;
  }

  // Reuses a connection the system still lists, otherwise makes it. The share lock is held
  // throughout, so two purposes acquiring the same share connect one after the other and the
  // second finds the work done.
  void connect_entry(const EntryPtr& e) {
    auto guard = share_lock(e->key);
    std::lock_guard share(*guard);
    bool check_listing = false;
    std::string access_root;
    bool stale_cleanup = false;
    {
      std::lock_guard lock(mutex);
      if (closed) throw ShareError(ERROR_NOT_CONNECTED, CLOSED_MESSAGE);
      check_listing = e->connected && !e->broken;
      // Built from the checked address, not the host name, so the connection goes to the server
      // that was checked.
      access_root = "\\\\" + e->host + "\\" + parse_unc(e->root).share;
      stale_cleanup = !e->ever_connected;
    }
    if (check_listing) {
      if (listed(e->access_root)) return;
      std::lock_guard lock(mutex);
      e->broken = true;
    }
    {
      std::lock_guard lock(mutex);
      // A connection is never re-made under running accesses.
      if (e->broken && e->leases > 0) throw ShareError(ERROR_NOT_CONNECTED, BUSY_MESSAGE);
    }
    // The result is ignored because usually there is nothing to cancel.
    if (stale_cleanup) (void)platform->cancel_connection(access_root, true);
    std::string provider_text;
    const int code = platform->add_connection(access_root, e->cred, provider_text);
    if (code != 0) {
      provider_text = mask(provider_text, e->cred.password);
      throw ShareError(code, message_for(code, provider_text));
    }
    const auto flags = platform->share_flags(e->host, parse_unc(e->root).share);
    // A DFS share can refer the client to another server, past the checked address, so the fresh
    // connection is dropped again.
    if (flags && (*flags & (SHARE_FLAG_DFS | SHARE_FLAG_DFS_ROOT)) != 0) {
      (void)platform->cancel_connection(access_root, true);
      throw ShareError(ERROR_NOT_SUPPORTED, DFS_MESSAGE);
    }
    {
      std::lock_guard lock(mutex);
      // A release or shutdown during the network call has removed the entry. Its disconnect may
      // have seen connected as false and done nothing, so this thread must cancel the connection
      // itself.
      if (!registered(e)) {
        // Released meanwhile: nobody will disconnect this connection but us.
        e->connected = false;
      } else {
        e->access_root = access_root;
        e->connected = true;
        e->broken = false;
        e->ever_connected = true;
        log()->info("Netzwerkverbindung hergestellt: {} (Benutzer {})", e->root, e->cred.user);
        return;
      }
    }
    (void)platform->cancel_connection(access_root, false);
    throw ShareError(ERROR_NOT_CONNECTED);
  }

  // Runs when a lease closes. The notification wakes a waiting shutdown; once closed is set, only
  // the count changes here, because shutdown does the disconnecting.
  void close_lease(const EntryPtr& e) {
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      --e->leases;
      leases_changed.notify_all();
      if (e->leases == 0 && e->targets.empty() && registered(e) && !closed) {
        entries.erase(e->key);
        gone = true;
      }
    }
    if (gone) disconnect(e, false);
  }
};

ConnectionRegistry::ConnectionRegistry(std::shared_ptr<SharePlatform> platform, const HostEnvironment& env,
                                       std::chrono::milliseconds shutdown_wait)
    : impl_(std::make_shared<Impl>(std::move(platform), env, shutdown_wait)) {}

ConnectionRegistry::~ConnectionRegistry() = default;

SharePlatform& ConnectionRegistry::platform() const { return *impl_->platform; }

// Resolves the host without the registry lock, then moves the purpose and checks for conflicts
// under it, and connects last. A refused call has still given up the purpose's former share.
std::string ConnectionRegistry::acquire(const std::string& target, const std::string& root,
                                        const NetworkCredential& credential) {
  auto& d = *impl_;
  const UncPath unc = parse_unc(root);
  {
    std::lock_guard lock(d.mutex);
    if (d.closed) throw ShareError(ERROR_NOT_CONNECTED, CLOSED_MESSAGE);
  }
  if (!d.platform->supported()) throw NetworkShareUnsupported();
  if (credential.user.empty() || credential.password.empty()) {
    throw ShareError(ERROR_LOGON_FAILURE, "Netzwerkordner: Benutzer und Passwort der Freigabe fehlen.");
  }
  std::string address;
  try {
    address = pinned_address(unc.host, d.env);
  } catch (const HostNotFound& e) {
    throw ShareError(ERROR_BAD_NETPATH, MESSAGE_PREFIX + std::string(e.what()));
  } catch (const UncPathError& e) {
    throw ShareError(ERROR_ACCESS_DENIED, MESSAGE_PREFIX + std::string(e.what()));
  }
  const std::string access_root = "\\\\" + address + "\\" + unc.share;
  const std::string key = uni::casefold(access_root);

  EntryPtr entry;
  std::vector<EntryPtr> to_disconnect;
  std::optional<ShareError> refusal;
  {
    std::lock_guard lock(d.mutex);
    // Checked again because shutdown may have run during the name resolution.
    if (d.closed) throw ShareError(ERROR_NOT_CONNECTED, CLOSED_MESSAGE);
    // drop_purpose can erase from the map, which would invalidate the iterator of a direct loop.
    std::vector<EntryPtr> snapshot;
    for (const auto& [k, e] : d.entries) snapshot.push_back(e);
    for (const auto& e : snapshot) {
      // Runs before the conflict checks so that a purpose does not collide with itself: if "watch"
      // alone holds a share and its password changes, the old entry goes and the new one is
      // accepted. If "export" also holds it, the call is refused.
      if (e->targets.count(target) && (e->key != key || !e->cred.same_as(credential))) {
        if (d.drop_purpose(e, target)) to_disconnect.push_back(e);
      }
    }
    // SMB admits one set of credentials per server and logon.
    const std::string user = uni::casefold(credential.user);
    for (const auto& [k, e] : d.entries) {
      if (e->host == address && uni::casefold(e->cred.user) != user) {
        refusal.emplace(ERROR_SESSION_CREDENTIAL_CONFLICT);
        break;
      }
    }
    if (!refusal) {
      // Same share and same user, but another password: the existing connection cannot serve both.
      if (auto it = d.entries.find(key); it != d.entries.end() && !it->second->cred.same_as(credential)) {
        refusal.emplace(ERROR_SESSION_CREDENTIAL_CONFLICT,
                        "Netzwerkordner: Für diese Freigabe ist schon ein anderes Passwort in Gebrauch – für Watch- "
                        "und Export-Ordner auf demselben Server dieselben Zugangsdaten verwenden.");
      }
    }
    if (!refusal) {
      auto& slot = d.entries[key];
      if (!slot) {
        slot = std::make_shared<Entry>();
        slot->key = key;
        slot->root = unc.root();
        slot->host = address;
        slot->share = uni::casefold(unc.share);
        slot->cred = credential;
      }
      // Two host names with the same address share one entry; recording both roots lets
      // access_path accept paths written either way.
      slot->names.insert(uni::casefold(unc.root()));
      slot->targets.insert(target);
      entry = slot;
    }
  }
  // Comes before connecting, so old credentials for the server are gone first. If the new entry
  // has the same key, disconnect leaves the old connection alone and the cleanup in connect_entry
  // cancels it.
  for (const auto& e : to_disconnect) d.disconnect(e, false);
  if (refusal) throw *refusal;

  try {
    d.connect_entry(entry);
  } catch (...) {
    bool gone = false;
    {
      std::lock_guard lock(d.mutex);
      // The purpose may have been released during the connect; then there is nothing left to give
      // back.
      if (entry->targets.count(target)) gone = d.drop_purpose(entry, target);
    }
    if (gone) d.disconnect(entry, false);
    throw;
  }
  std::lock_guard lock(d.mutex);
  return entry->access_root;
}

std::string ConnectionRegistry::check_connected(const std::string& target) {
  auto& d = *impl_;
  EntryPtr e;
  std::string access_root;
  {
    std::lock_guard lock(d.mutex);
    e = d.holder(target);
    if (!e || !e->connected || e->broken) throw ShareError(ERROR_NOT_CONNECTED);
    access_root = e->access_root;
  }
  // Asks the system without the registry lock, since the call may block.
  if (d.listed(access_root)) return access_root;
  log()->warn("Netzwerkverbindung {} fehlt – Zugriffe werden beendet", e->root);
  {
    std::lock_guard lock(d.mutex);
    e->broken = true;
  }
  throw ShareError(ERROR_NOT_CONNECTED);
}

Lease ConnectionRegistry::open_lease(const std::string& target) {
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  EntryPtr e = d.closed ? nullptr : d.holder(target);
  if (!e || !e->connected || e->broken) throw ShareError(ERROR_NOT_CONNECTED);
  // Counted under the same lock as the check, so a release cannot disconnect in between.
  ++e->leases;
  // The weak pointer makes closing a lease harmless after the registry is destroyed, while the
  // captured entry keeps the counter alive.
  std::weak_ptr<Impl> weak = impl_;
  return Lease([weak, e] {
    if (auto impl = weak.lock()) impl->close_lease(e);
  });
}

// Maps "\\nas\Scans\2024\a.pdf" to the access root plus "\2024\a.pdf". The purpose must hold the
// entry under that root name, compared without regard to case.
std::string ConnectionRegistry::access_path(const std::string& target, const std::string& path) {
  if (!is_unc(path)) return path;
  const UncPath unc = parse_unc(path);
  const std::string name = uni::casefold(unc.root());
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  EntryPtr e = d.holder(target);
  if (!e || !e->connected || !e->names.count(name)) throw ShareError(ERROR_NOT_CONNECTED);
  std::string out = e->access_root;
  for (const auto& c : unc.rest) out += "\\" + c;
  return out;
}

std::optional<std::string> ConnectionRegistry::holds(const std::string& target) const {
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  // Gives the spelling used by the acquire that created the entry, also for purposes that joined
  // later.
  if (auto e = d.holder(target)) return e->root;
  return std::nullopt;
}

bool ConnectionRegistry::in_use(const std::string& path) const {
  const auto key = share_key(path);
  if (!key) return false;
  auto& d = *impl_;
  std::lock_guard lock(d.mutex);
  for (const auto& [k, e] : d.entries) {
    if (!e->names.count(*key)) continue;
    // A probe alone does not count as use, but a lease opened for it does.
    if (e->targets.count(WATCH) || e->targets.count(EXPORT) || e->leases > 0) return true;
  }
  return false;
}

void ConnectionRegistry::release(const std::string& target) {
  auto& d = *impl_;
  std::vector<EntryPtr> to_disconnect;
  {
    std::lock_guard lock(d.mutex);
    // Collected first, as in acquire, because dropping a purpose may erase entries.
    std::vector<EntryPtr> snapshot;
    for (const auto& [k, e] : d.entries) {
      if (e->targets.count(target)) snapshot.push_back(e);
    }
    for (const auto& e : snapshot) {
      if (d.drop_purpose(e, target)) to_disconnect.push_back(e);
    }
  }
  for (const auto& e : to_disconnect) d.disconnect(e, false);
}

void ConnectionRegistry::shutdown() {
  auto& d = *impl_;
  std::vector<EntryPtr> all;
  {
    std::unique_lock lock(d.mutex);
    // Set before waiting, so no new lease can keep the count above zero.
    d.closed = true;
    auto running = [&] {
      int n = 0;
      for (const auto& [k, e] : d.entries) n += e->leases;
      return n;
    };
    // Waiting frees the registry lock, which close_lease needs to lower the count.
    d.leases_changed.wait_for(lock, d.shutdown_wait, [&] { return running() == 0; });
    if (int n = running(); n > 0) {
      log()->warn("{} Zugriff(e) auf Netzwerkordner laufen beim Beenden noch – trenne trotzdem", n);
    }
    for (auto& [k, e] : d.entries) all.push_back(e);
    // Must come before the disconnects, because disconnect returns early for a registered entry.
    d.entries.clear();
  }
  int count = 0;
  for (const auto& e : all) {
    // Read beforehand because disconnect clears the flag; entries that were never connected stay
    // out of the count.
    const bool was_connected = [&] {
      std::lock_guard lock(d.mutex);
      return e->connected;
    }();
    d.disconnect(e, true);
    if (was_connected) ++count;
  }
  log()->info("{} Netzwerkverbindung(en) beim Beenden getrennt", count);
}

}  // namespace ordvena::netshare
