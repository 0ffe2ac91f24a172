#pragma once
// The process-wide registry of network-share connections. A connection is made once per share and
// server address and counted per purpose ("watch", "export", or "probe:<32 hex>" for a one-off test)
// and per running access (lease); it is disconnected only when the last purpose and the last access
// are gone, so a thread never reads a share with the machine's own account.
//
// Every call blocks (name resolution, connect and disconnect calls) and runs on worker threads. One
// registry lock guards the bookkeeping; each share has its own lock for the blocking connect and
// disconnect calls, taken before the registry lock, so a dead server never blocks the others.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "netshare/credential.hpp"
#include "netshare/platform.hpp"
#include "netshare/unc.hpp"

namespace ordvena::netshare {

inline constexpr const char* WATCH = "watch";
inline constexpr const char* EXPORT = "export";

// A one-off purpose: "probe:" and 32 random hexadecimal characters.
[[nodiscard]] std::string probe_target();

inline constexpr struct NoLease {
} NO_LEASE;

// Keeps a purpose's connection alive while a blocking access runs. Closing twice has no effect.
class Lease {
public:
  Lease() = default;
  Lease(NoLease) {}  // NOLINT: a lease that holds nothing (local folders)
  explicit Lease(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  Lease(Lease&& o) noexcept : on_close_(std::exchange(o.on_close_, nullptr)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      close();
      on_close_ = std::exchange(o.on_close_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { close(); }
  [[nodiscard]] bool holds() const noexcept { return static_cast<bool>(on_close_); }
  void close() noexcept {
    if (auto f = std::exchange(on_close_, nullptr)) {
      try {
        f();
      } catch (...) {
      }
    }
  }

private:
  std::function<void()> on_close_;
};

// The connection operations an access to a network folder needs (the watch folder's view of the
// registry; all calls block).
class ShareConnections {
public:
  virtual ~ShareConnections() = default;
  virtual std::string acquire(const std::string& target, const std::string& root, const NetworkCredential& credential) = 0;
  virtual std::string check_connected(const std::string& target) = 0;
  virtual std::string access_path(const std::string& target, const std::string& path) = 0;
  [[nodiscard]] virtual Lease open_lease(const std::string& target) = 0;
  virtual void release(const std::string& target) = 0;
};

class ConnectionRegistry final : public ShareConnections {
public:
  explicit ConnectionRegistry(std::shared_ptr<SharePlatform> platform,
                              const HostEnvironment& env = system_host_environment(),
                              std::chrono::milliseconds shutdown_wait = std::chrono::seconds{30});
  ~ConnectionRegistry() override;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  [[nodiscard]] SharePlatform& platform() const;

  // Connects (or reuses the connection) for the purpose and returns the access root
  // ("\\<checked IPv4>\<share>"). A purpose that held another share or other credentials gives
  // those up. ShareError (1219 for a second user on the same server, 53/5 for refused servers),
  // NetworkShareUnsupported on this platform, UncPathError for an invalid root.
  std::string acquire(const std::string& target, const std::string& root, const NetworkCredential& credential) override;
  // The access root if the system still lists the purpose's connection; never reconnects.
  // Otherwise marks it broken (no new leases) and fails with code 2250.
  std::string check_connected(const std::string& target) override;
  // A lease on the purpose's intact connection; ShareError 2250 when there is none.
  [[nodiscard]] Lease open_lease(const std::string& target) override;
  [[nodiscard]] Lease lease(const std::string& target) { return open_lease(target); }
  // The path with its "\\host\share" replaced by the purpose's access root; local paths unchanged.
  // ShareError 2250 when the purpose holds no connection for that share.
  [[nodiscard]] std::string access_path(const std::string& target, const std::string& path) override;
  // The root the purpose holds, as it was requested.
  [[nodiscard]] std::optional<std::string> holds(const std::string& target) const;
  // Whether the path's share is held by the watch or export purpose or by a running access.
  [[nodiscard]] bool in_use(const std::string& path) const;
  // Gives up the purpose; the connection goes once nothing holds it.
  void release(const std::string& target) override;
  // At the end of the service: no new connections; waits for running accesses (at most the
  // shutdown wait), then disconnects everything forcibly.
  void shutdown();

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ordvena::netshare
