/*
 * Encrypts text into signed, timestamped url-safe tokens and opens them again with the same key.
 * On the way out, encrypt draws a random IV, and encrypt_with_iv encrypts, puts the header in
 * front, signs the whole and encodes it. On the way back, decrypt decodes the token, checks
 * version, age and signature in that order, and decrypts last. Both directions split the key with
 * split_key, which throws std::invalid_argument for a bad key, while a rejected token raises
 * InvalidToken. No state is kept between calls.
 */
#include "core/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace ordvena::fernet {

namespace {

constexpr std::uint8_t kVersion = 0x80;
// Byte 0 is the version, 1 to 8 the timestamp, 9 to 24 the IV; the ciphertext starts at 25.
// encrypt_with_iv and decrypt both depend on this layout.
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMac = 32;
constexpr std::int64_t kMaxClockSkew = 60;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct Keys {
  std::string signing;     // first 16 bytes
  std::string encryption;  // last 16 bytes
};

Keys split_key(std::string_view key) {
  auto raw = detail::base64url_decode(key);
  if (!raw || raw->size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  return {raw->substr(0, 16), raw->substr(16)};
}

// The buffer has room for the largest digest and is then cut to the length HMAC reports, 32 bytes
// for SHA-256, which must match kMac.
std::string hmac_sha256(const std::string& key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  out.resize(len);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::int64_t unix_seconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace detail {

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Padding may be missing, but if present the whole text must be a multiple of four long. The count
// runs to three so that "===" is noticed and refused. A body with one character left over holds
// just 6 bits, too few for a byte, and is refused too.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = decode_char(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 6 bits wait here between characters, so older bits may fall off the top of acc. For
    // "QUI" (16, 20, 8), the second character gives 12 bits: 1044 >> 4 is 65, "A", with 4 bits
    // kept; the third yields "B".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The caller supplies IV and time, so equal arguments give an equal token.
std::string encrypt_with_iv(std::string_view key, std::string_view plaintext, Clock::WallTime now,
                            const std::array<std::uint8_t, 16>& iv) {
  Keys keys = split_key(key);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(keys.encryption.data()), iv.data()) != 1) {
    throw std::runtime_error("AES-128-CBC initialisation failed");
  }
  // Padding adds 1 to 16 bytes: 20 bytes of plaintext become 32, and 16 also become 32. The extra
  // block of room covers both.
  std::string cipher(plaintext.size() + 16, '\0');
  int len = 0;
  int total = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("AES-128-CBC encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) != 1) {
    throw std::runtime_error("AES-128-CBC encryption failed");
  }
  total += len;
  cipher.resize(static_cast<std::size_t>(total));

  std::string data;
  data.reserve(kHeader + cipher.size() + kMac);
  data += static_cast<char>(kVersion);
  auto ts = static_cast<std::uint64_t>(unix_seconds(now));
  // Most significant byte first, the order in which decrypt reads it back.
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((ts >> shift) & 0xFF);
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  data += cipher;
  // Must come last: the MAC covers version, timestamp, IV and ciphertext, everything appended so
  // far.
  data += hmac_sha256(keys.signing, data);
  return base64url_encode(data);
}

}  // namespace detail

// The 32 bytes become 44 characters, ending in a single "=".
std::string generate_key() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes available");
  return detail::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Applies the same test as split_key, but answers false instead of throwing.
bool is_valid_key(std::string_view key) {
  auto raw = detail::base64url_decode(key);
  return raw && raw->size() == 32;
}

// A fresh IV for each call makes equal plaintexts give different tokens.
std::string encrypt(std::string_view key, std::string_view plaintext, Clock::WallTime now) {
  std::array<std::uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("no random bytes available");
  return detail::encrypt_with_iv(key, plaintext, now, iv);
}

std::string decrypt(std::string_view key, std::string_view token, std::optional<std::chrono::seconds> ttl,
                    Clock::WallTime now) {
  Keys keys = split_key(key);
  auto data = detail::base64url_decode(token);
  // The length check comes before the first byte is read and guarantees that the header and MAC
  // slices below stay in range.
  if (!data || data->size() < kHeader + kMac || static_cast<std::uint8_t>((*data)[0]) != kVersion) throw InvalidToken();

  std::uint64_t ts = 0;
  for (std::size_t i = 1; i <= 8; ++i) ts = ts << 8 | static_cast<unsigned char>((*data)[i]);
  const std::int64_t current = unix_seconds(now);
  // Stamps beyond the signed range are certainly in the future.
  if (ts > static_cast<std::uint64_t>(INT64_MAX) - kMaxClockSkew) throw InvalidToken();
  const auto stamp = static_cast<std::int64_t>(ts);
  // The limit is inclusive: with stamp 100 and ttl 60, a token still passes at 160 and fails at
  // 161. Without a ttl, age is not checked.
  if (ttl && stamp + ttl->count() < current) throw InvalidToken();
  // Tolerates a sender's clock up to 60 seconds ahead, whether or not a ttl is given.
  if (current + kMaxClockSkew < stamp) throw InvalidToken();

  std::string_view signed_part = std::string_view(*data).substr(0, data->size() - kMac);
  std::string expected = hmac_sha256(keys.signing, signed_part);
  // Compares in constant time, so the duration does not reveal how many bytes matched. Doing this
  // before decryption keeps altered ciphertext away from the cipher.
  if (CRYPTO_memcmp(expected.data(), data->data() + signed_part.size(), kMac) != 0) throw InvalidToken();

  std::string_view iv = signed_part.substr(9, 16);
  std::string_view cipher = signed_part.substr(kHeader);
  // Even an empty plaintext encrypts to one full padding block, so a valid body has at least 16
  // bytes and ends on a block boundary.
  if (cipher.empty() || cipher.size() % 16 != 0) throw InvalidToken();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(keys.encryption.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    throw std::runtime_error("AES-128-CBC initialisation failed");
  }
  std::string plain(cipher.size() + 16, '\0');
  int len = 0;
  int total = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1) {
    throw InvalidToken();
  }
  total = len;
  // A padding error shows a wrong IV or a forged body; report it like any other bad token.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
    // Wipes what was already decrypted before the buffer is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw InvalidToken();
  }
  total += len;
  // Cuts off the padding and the spare room, leaving the exact plaintext, which may be empty.
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

}  // namespace ordvena::fernet
