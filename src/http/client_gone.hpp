#pragma once
// Whether the client of a request that is being handled has already closed its connection (a time-out
// or a cancel button in the browser). Handlers that finish long work ask before they store a result
// that nobody will receive. The server registers a probe for each request while its handler runs.
#include <functional>

namespace ordvena::http {

struct Request;

// True once the peer has closed its side of the connection; false while it is there or when the
// request has no probe (requests built by tests without a server).
[[nodiscard]] bool client_gone(const Request& req);

// Server side: the probe of one request, registered for the lifetime of this object.
class ClientProbeScope {
public:
  ClientProbeScope(const Request& req, std::function<bool()> probe);
  ~ClientProbeScope();
  ClientProbeScope(const ClientProbeScope&) = delete;
  ClientProbeScope& operator=(const ClientProbeScope&) = delete;

private:
  const Request* req_;
};

// Whether the peer of a connected socket has closed it: a non-blocking peek that sees the end of the
// stream or a reset. Pending bytes (a pipelined next request) mean the client is still there.
[[nodiscard]] bool peer_closed(int native_socket);

}  // namespace ordvena::http
