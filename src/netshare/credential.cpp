/*
 * Wipes a credential's password bytes on destruction and compares two credentials by case-folded
 * user and exact password.
 */
#include "netshare/credential.hpp"

#include <openssl/crypto.h>

#include "core/unicode.hpp"

namespace ordvena::netshare {

NetworkCredential::~NetworkCredential() {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

bool NetworkCredential::same_as(const NetworkCredential& other) const {
  // Sizes are compared first, since CRYPTO_memcmp reads the same length from both.
  return uni::casefold(user) == uni::casefold(other.user) && password.size() == other.password.size() &&
         CRYPTO_memcmp(password.data(), other.password.data(), password.size()) == 0;
}

}  // namespace ordvena::netshare
