#pragma once
// Whether this process's listener speaks TLS. Set once when the server starts with its certificate;
// the scheme of a connection is never guessed from certificate files that merely exist.
namespace ordvena::auth {

void set_listener_tls(bool tls) noexcept;
[[nodiscard]] bool listener_tls() noexcept;

}  // namespace ordvena::auth
