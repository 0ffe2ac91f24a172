#pragma once
// The credentials of a network share. The password lives only in memory, for as short as possible:
// the text form shows "***" in its place, and no message, log line, error or answer carries it.
#include <ostream>
#include <utility>
#include <string>

namespace ordvena::netshare {

struct NetworkCredential {
  std::string user;
  std::string password;

  NetworkCredential() = default;
  NetworkCredential(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  NetworkCredential(const NetworkCredential&) = default;
  NetworkCredential(NetworkCredential&&) noexcept = default;
  NetworkCredential& operator=(const NetworkCredential&) = default;
  NetworkCredential& operator=(NetworkCredential&&) noexcept = default;
  ~NetworkCredential();

  // "user / ***"
  [[nodiscard]] std::string text() const { return user + " / ***"; }
  // Same user under case folding and exactly the same password.
  [[nodiscard]] bool same_as(const NetworkCredential& other) const;

  friend std::ostream& operator<<(std::ostream& os, const NetworkCredential& c) { return os << c.text(); }
};

}  // namespace ordvena::netshare
