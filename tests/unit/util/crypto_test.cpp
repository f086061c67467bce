/*
 * Pins the hashing, encoding, random and comparison helpers to exact outputs. Encoders are checked
 * against fixed text and then reversed through their decoders, and the decoders are also given
 * near-valid input that they must refuse. Decoding yields an optional-like result, so failure is
 * tested as false and success is asserted before the bytes are read.
 */
#include <gtest/gtest.h>

#include "util/crypto.hpp"

using namespace zelvo::util;

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  const auto mac = hmac_sha256(as_bytes(std::string_view("Jefe")), std::string_view("what do ya want for nothing?"));
  EXPECT_EQ(hex_lower(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64Forms) {
  struct Case {
    std::string raw, std, url;
  };
  // "f" is 01100110: its first six bits are 25, "Z", and the last two padded with zeros are 32,
  // "g", giving "Zg" plus padding. The bytes fb ff bf split into 62, 63, 62, 63, the two values on
  // which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.raw)), c.std);
    EXPECT_EQ(base64url_encode_nopad(as_bytes(c.raw)), c.url);
    auto back = base64_decode(c.std);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
    auto back_url = base64url_decode_nopad(c.url);
    ASSERT_TRUE(back_url);
    EXPECT_EQ(std::string(back_url->begin(), back_url->end()), c.raw);
  }
  EXPECT_FALSE(base64_decode("Zg=")) << "padding is required";
  // "h" is 33, binary 100001, so its unused low bits are not zero. Ignoring them would let "Zh=="
  // and "Zg==" both decode to "f".
  EXPECT_FALSE(base64_decode("Zh==")) << "non-canonical trailing bits";
  EXPECT_FALSE(base64url_decode_nopad("Zg==")) << "no padding in the URL-safe form";
  EXPECT_FALSE(base64_decode("-_-_")) << "URL alphabet is not standard";
  // A 32-byte key gives the 43-character form handed to the backend.
  EXPECT_EQ(base64url_encode_nopad(random_bytes(32)).size(), 43u);
}

TEST(Crypto, HexAndRandomness) {
  // The zero byte shows that leading zeros are kept: it must print as "00".
  const Bytes b{0, 171, 255};
  EXPECT_EQ(hex_lower(b), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), b);
  EXPECT_FALSE(hex_decode("0g"));
  // Three digits leave half a byte over, so an odd length is refused.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_NE(random_bytes(32), random_bytes(32));
  EXPECT_TRUE(constant_time_equal(std::string_view("secret"), std::string_view("secret")));
  EXPECT_FALSE(constant_time_equal(std::string_view("secret"), std::string_view("secreT")));
  // One text is a prefix of the other, so a comparison limited to the shorter length would wrongly
  // match.
  EXPECT_FALSE(constant_time_equal(std::string_view("secret"), std::string_view("secret1")));
}
