/*
 * Keeps a process-wide table from request address to probe, filled and emptied by ClientProbeScope
 * and read by client_gone under one mutex.
 */
#include "http/client_gone.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace ordvena::http {

namespace {

std::mutex& probes_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<const Request*, std::function<bool()>>& probes() {
  static std::unordered_map<const Request*, std::function<bool()>> p;
  return p;
}

}  // namespace

bool client_gone(const Request& req) {
  std::function<bool()> probe;
  {
    std::lock_guard lock(probes_mutex());
    auto it = probes().find(&req);
    if (it == probes().end()) return false;
    // Copied so that the probe runs after the lock is released and cannot hold up other requests.
    probe = it->second;
  }
  return probe && probe();
}

ClientProbeScope::ClientProbeScope(const Request& req, std::function<bool()> probe) : req_(&req) {
  std::lock_guard lock(probes_mutex());
  probes()[req_] = std::move(probe);
}

ClientProbeScope::~ClientProbeScope() {
  std::lock_guard lock(probes_mutex());
  probes().erase(req_);
}

bool peer_closed(int fd) {
  if (fd < 0) return true;
  char c;
  // Peeking leaves the byte for the real reader. EAGAIN, EWOULDBLOCK and EINTR say nothing about a
  // close, so the peer counts as present.
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace ordvena::http
