/*
 * Checks the unpadded base64url codec, the signing and verification of tokens, and the random
 * token and hash helpers. The current time is passed to the verifier as a number, so expiry is
 * tested without a clock.
 */
#include <gtest/gtest.h>

#include "jwt.hpp"

using namespace hb;

namespace {
const std::string kSecret = "a-test-secret-of-more-than-thirty-two-chars";
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 39 pass through each remainder modulo 3, where the unpadded ending differs.
  for (int i = 0; i < 40; ++i) {
    auto enc = base64url_encode(bytes);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(enc), bytes);
    bytes += static_cast<char>(i * 37 + 200);
  }
  // The bits 11111011 11111111 split into 62, 63 and 60, so this short input reaches both
  // characters that differ from plain base64.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // A lone character carries six bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("a"));
  EXPECT_FALSE(base64url_decode("ab$d"));
}

TEST(Jwt, SignedTokensVerifyUntilTheyExpire) {
  nlohmann::json claims = {{"sub", "u1"}, {"role", "authenticated"}, {"exp", 2000}};
  auto token = jwt_sign(claims, kSecret);
  auto ok = jwt_verify(token, kSecret, 1999);
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(ok));
  EXPECT_EQ(std::get<nlohmann::json>(ok)["sub"], "u1");
  // The expiry second itself is already too late: 1999 passes, 2000 does not.
  EXPECT_EQ(std::get<JwtError>(jwt_verify(token, kSecret, 2000)), JwtError::expired);
}

TEST(Jwt, RefusesForgedAndMalformedTokens) {
  auto token = jwt_sign({{"role", "authenticated"}, {"exp", 2000}}, kSecret);
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  // The new payload keeps the old header and signature, so the signature no longer matches.
  std::string forged_payload =
      token.substr(0, dot1 + 1) + base64url_encode(R"({"role":"service_role","exp":2000})") + token.substr(dot2);
  // Here the payload stays, the header names no algorithm and the signature is empty; the verifier
  // must report the algorithm, not the signature.
  std::string alg_none = base64url_encode(R"({"alg":"none","typ":"JWT"})") + token.substr(dot1, dot2 - dot1) + ".";
  struct Case {
    std::string token;
    JwtError error;
  } cases[] = {
      {forged_payload, JwtError::bad_signature},
      {token.substr(0, dot2) + "." + base64url_encode("x"), JwtError::bad_signature},
      {alg_none, JwtError::unsupported_algorithm},
      {"not-a-token", JwtError::malformed},
      {"a.b.c.d", JwtError::malformed},
      {token + "x$", JwtError::malformed},
  };
  for (const auto &c : cases) {
    auto r = jwt_verify(c.token, kSecret, 1000);
    ASSERT_TRUE(std::holds_alternative<JwtError>(r)) << c.token;
    EXPECT_EQ(std::get<JwtError>(r), c.error) << c.token;
  }
  EXPECT_EQ(std::get<JwtError>(jwt_verify(token, "another-secret-of-more-than-thirty-two", 1000)),
            JwtError::bad_signature);
}

TEST(RandomToken, DistinctAndUrlSafe) {
  auto a = random_token(32), b = random_token(32);
  EXPECT_NE(a, b);
  // 32 bytes are 256 bits, which take 43 characters of six bits without padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
