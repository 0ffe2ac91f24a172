/*
 * Checks Fernet encryption against stored reference tokens and then with freshly generated keys.
 * The reference cases carry their own secret and time, which `at` converts, so results do not
 * depend on the real clock. Encryption is compared through an entry point that takes the IV,
 * because the normal one gives a different token on each call. The last test covers the strict
 * base64 coding on its own.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fernet.hpp"
#include "core/utc_time.hpp"
#include "support/temp_dir.hpp"

namespace ordvena {
namespace {

nlohmann::json vectors(const char* name) {
  return nlohmann::json::parse(test::read_file(test::source_dir() / "tests/data/fernet" / name));
}

Clock::WallTime at(const nlohmann::json& c) { return UtcTime::parse_or_throw(c.at("now").get<std::string>()).to_system(); }

TEST(Fernet, ReproducesAndReadsTheReferenceTokens) {
  auto generate = vectors("generate.json");
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(generate.empty());
  for (const auto& c : generate) {
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = c.at("iv").at(i).get<std::uint8_t>();
    EXPECT_EQ(fernet::detail::encrypt_with_iv(c.at("secret").get<std::string>(), c.at("src").get<std::string>(), at(c), iv),
              c.at("token").get<std::string>());
  }
  auto verify = vectors("verify.json");
  ASSERT_FALSE(verify.empty());
  for (const auto& c : verify) {
    EXPECT_EQ(fernet::decrypt(c.at("secret").get<std::string>(), c.at("token").get<std::string>(),
                              std::chrono::seconds{c.at("ttl_sec").get<int>()}, at(c)),
              c.at("src").get<std::string>());
  }
}

TEST(Fernet, RejectsEveryInvalidReferenceToken) {
  auto invalid = vectors("invalid.json");
  ASSERT_FALSE(invalid.empty());
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.at("desc").get<std::string>());
    EXPECT_THROW((void)fernet::decrypt(c.at("secret").get<std::string>(), c.at("token").get<std::string>(),
                                       std::chrono::seconds{c.at("ttl_sec").get<int>()}, at(c)),
                 fernet::InvalidToken);
  }
}

TEST(Fernet, RoundTripWithFreshKeysAgeLimitAndWrongKey) {
  const Clock::WallTime now{std::chrono::seconds{1'700'000'000}};
  const std::string key = fernet::generate_key();
  // 32 key bytes become 43 base64 characters plus one '=' of padding.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(fernet::is_valid_key(key));
  EXPECT_NE(key, fernet::generate_key());

  // The lengths matter: 0 bytes, 6 bytes, and 16 bytes, which fill one AES block so that padding
  // adds a whole further block. The last text contains a zero byte and needs its explicit length
  // of 7, or it would end after "Pa".
  for (std::string plain : {std::string{}, std::string("geheim"), std::string(16, 'x'), std::string("Pa\0ss\xc3\xa4", 7)}) {
    const std::string token = fernet::encrypt(key, plain, now);
    EXPECT_NE(token, fernet::encrypt(key, plain, now)) << "each token has its own IV";
    // An empty text would be found at position 0 of any string, so a byte that cannot occur in
    // base64 is searched for instead.
    EXPECT_EQ(token.find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_EQ(fernet::decrypt(key, token, std::nullopt, now + std::chrono::hours{24 * 365}), plain);
    // The age limit is inclusive: at 10 seconds the token is still accepted, at 11 it is refused.
    EXPECT_EQ(fernet::decrypt(key, token, std::chrono::seconds{10}, now + std::chrono::seconds{10}), plain);
    EXPECT_THROW((void)fernet::decrypt(key, token, std::chrono::seconds{10}, now + std::chrono::seconds{11}),
                 fernet::InvalidToken);
    // A token from the future is refused even without an age limit.
    EXPECT_THROW((void)fernet::decrypt(key, token, std::nullopt, now - std::chrono::seconds{61}), fernet::InvalidToken);
    EXPECT_THROW((void)fernet::decrypt(fernet::generate_key(), token, std::nullopt, now), fernet::InvalidToken);
  }
  // Empty, too short twice, and written with '+' and '/' instead of '-' and '_'. A bad key gives
  // `invalid_argument`, which keeps it apart from a bad token.
  for (const char* bad : {"", "kurz", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e", "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="}) {
    EXPECT_FALSE(fernet::is_valid_key(bad)) << bad;
    EXPECT_THROW((void)fernet::encrypt(bad, "x", now), std::invalid_argument) << bad;
  }
}

TEST(Fernet, StrictUrlSafeBase64) {
  using fernet::detail::base64url_decode;
  using fernet::detail::base64url_encode;
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  // The bits split into 62, 63 and 60, which are '-', '_' and '8' in the URL-safe alphabet.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64url_decode("Zm9vYg"), "foob");  // missing padding is tolerated
  // Padding may be left out entirely but not in part: "Zm9vYg" decodes, "Zm9vYg=" does not. A lone
  // character in the last group, as in "Zm9vY", carries too few bits for a byte.
  for (const char* bad : {"Z", "Zm9vY", "Zm9=v", "Zm===", "+/8=", "Zm9v\n", "Zm9vYg="}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ordvena
