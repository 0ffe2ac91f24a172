#pragma once
#include <cstddef>
#include <string>

namespace ordvena::netshare {

// `bytes` random bytes from OpenSSL as lower-case hex, for probe names that must not collide.
[[nodiscard]] std::string random_hex(std::size_t bytes);

}  // namespace ordvena::netshare
