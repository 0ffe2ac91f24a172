#pragma once
// Fernet tokens (AES-128-CBC + HMAC-SHA256, url-safe base64) for secrets the server has to keep in
// a recoverable form: mailbox passwords and network-folder passwords. The key comes from the
// configuration (EMAIL_ENCRYPTION_KEY) and never from the database, so a database copy alone does
// not reveal any password.
#include "core/clock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ordvena::fernet {

// A token that is malformed, was made with another key, was tampered with, lies too far in the
// future or is older than the allowed age. The message never contains key or plain text.
class InvalidToken : public std::runtime_error {
public:
  InvalidToken() : std::runtime_error("invalid Fernet token") {}
};

// A new random key: url-safe base64 (with padding) of 32 random bytes.
[[nodiscard]] std::string generate_key();

// True when `key` decodes to exactly 32 bytes of url-safe base64.
[[nodiscard]] bool is_valid_key(std::string_view key);

// Encrypts with a fresh random IV and the timestamp `now`. Throws std::invalid_argument for a
// malformed key.
[[nodiscard]] std::string encrypt(std::string_view key, std::string_view plaintext, Clock::WallTime now);

// Verifies and decrypts. With `ttl`, tokens older than ttl (measured against `now`) are rejected;
// tokens stamped more than 60 s after `now` are always rejected. Throws InvalidToken, or
// std::invalid_argument for a malformed key.
[[nodiscard]] std::string decrypt(std::string_view key, std::string_view token,
                                  std::optional<std::chrono::seconds> ttl, Clock::WallTime now);

namespace detail {
// encrypt with a given IV; only for reproducing known tokens in tests.
[[nodiscard]] std::string encrypt_with_iv(std::string_view key, std::string_view plaintext, Clock::WallTime now,
                                          const std::array<std::uint8_t, 16>& iv);
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Strict decoding: url-safe alphabet only, padding optional but never wrong; nullopt otherwise.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);
}  // namespace detail

}  // namespace ordvena::fernet
