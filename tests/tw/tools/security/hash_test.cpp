/*
 * Checks the digest and HMAC helpers against fixed hex outputs and checks that Equal compares
 * whole contents, including length and bytes after a NUL. Also checks base64 and base64url round
 * trips and the rejection of malformed text, and encryption with three key sizes. The encryption
 * tests rely on the output being base64 of nonce, ciphertext and tag. Changing any one byte of
 * that, using a wrong key or a bad key size, or cutting the input short must make Decrypt fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "tw/tools/security/base64.h"
#include "tw/tools/security/encrypt.h"
#include "tw/tools/security/hash.h"

using namespace tw::security;

TEST(Hash, KnownDigests) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::string jefe = "what do ya want for nothing?";
  // All hashes run in order while the array is built; the comma operator runs the long-key HS256
  // first and discards its result before the second call.
  const Case cases[] = {
      {"md5 empty", MD5(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", MD5("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"sha256", SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512", SHA512("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80"
       "e2a9ac94fa54ca49f"},
      // RFC 4231, test case 2.
      {"hs256", HS256(jefe, "Jefe"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hs512", HS512(jefe, "Jefe"),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b636e070a38bce737"},
      {"hs256 empty key and text", HS256("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      // A key longer than the block is hashed first; the context must
      // not keep anything of the previous key.
      {"hs256 after a long key", (HS256("x", std::string(200, 'k')), HS256(jefe, "Jefe")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 7636, appendix B.
      {"s256", S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Hash, Equal) {
  EXPECT_TRUE(Equal("", ""));
  EXPECT_TRUE(Equal("abc", "abc"));
  EXPECT_FALSE(Equal("abc", "abd"));
  // A length mismatch in either order must be false, including when one string is a prefix of the
  // other.
  EXPECT_FALSE(Equal("abc", "ab"));
  EXPECT_FALSE(Equal("ab", "abc"));
  // Strings built with an explicit length keep the embedded NUL, so these pairs check that Equal
  // compares every byte rather than stopping at the first zero.
  EXPECT_TRUE(Equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(Equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  // Lengths 0 to 39 cover each remainder of the length mod 3, so output with no padding, one '='
  // and two '=' is hit; the byte is appended after the checks, so the first pass tests the empty
  // string.
  for (int n = 0; n < 40; ++n) {
    auto s = Base64Encode(data);
    EXPECT_EQ(s.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(s), data);
    auto url = Base64URLEncode(data);
    // Base64url output here carries no padding and none of the standard alphabet's two symbols.
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    EXPECT_EQ(Base64URLDecode(url), data);
    data += static_cast<char>(n * 37 + 250);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Base64, RefusesMalformedText) {
  // Each text must be refused, including some whose length is a multiple of 4 but whose padding or
  // characters are misplaced.
  for (const char* bad : {"Zm8", "Zm9=", "Z===", "Zm=8", "Zm8==", "Zg=", "Z", "Zm-8", "Zm8*"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // The URL decoder refuses '=', '+', a space and a lone character; "Zh" and "Zm9" have valid
  // unpadded lengths, so their refusal comes from the value of the last character.
  for (const char* bad : {"Zm8=", "Z", "Zm+8", "Zh", "Zm9", "a b"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(Encrypt, RoundTripForEveryKeySize) {
  // These are the three key lengths Encrypt accepts; the next test shows others failing with a
  // key-size error.
  for (size_t keyLen : {16, 24, 32}) {
    const std::string key(keyLen, 'k');
    for (std::string data : {std::string(), std::string("{\"smtp\":{\"password\":\"x\"}}"), std::string(5000, '\0')}) {
      auto enc = Encrypt(data, key);
      ASSERT_TRUE(enc) << enc.error().message();
      // nonce + data + tag, base64
      EXPECT_EQ(Base64Decode(*enc)->size(), 12 + data.size() + 16);
      auto dec = Decrypt(*enc, key);
      ASSERT_TRUE(dec) << dec.error().message();
      EXPECT_EQ(*dec, data);
    }
  }
  // A fresh nonce each time.
  const std::string key(32, 'z');
  EXPECT_NE(*Encrypt("same", key), *Encrypt("same", key));
}

TEST(Encrypt, FailsOnWrongKeyDamageAndBadKeySize) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto enc = Encrypt("secret settings", key);
  ASSERT_TRUE(enc);

  // Both keys are 32 bytes and differ only in the last byte, so the failure must be the
  // authentication error, not a key-size error.
  auto wrongKey = Decrypt(*enc, "0123456789abcdef0123456789abcdeX");
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message(), "cipher: message authentication failed");

  auto raw = *Base64Decode(*enc);
  // With a 12-byte nonce and 16-byte tag these offsets hit the first nonce byte, the first
  // ciphertext byte and the last tag byte; a one-bit flip in any of them must fail.
  for (size_t pos : {size_t(0), size_t(12), raw.size() - 1}) {  // nonce, ciphertext, tag
    auto damaged = raw;
    damaged[pos] ^= 1;
    EXPECT_FALSE(Decrypt(Base64Encode(damaged), key)) << pos;
  }
  // 27 bytes is one short of the 28-byte minimum of nonce plus tag, so a truncated input is
  // refused.
  EXPECT_FALSE(Decrypt(Base64Encode(raw.substr(0, 27)), key));
  EXPECT_FALSE(Decrypt("not base64!", key));

  for (size_t n : {0, 15, 31, 33}) {
    auto r = Encrypt("x", std::string(n, 'k'));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
    // A bad key size also makes Decrypt fail, even on text made with a valid key.
    EXPECT_FALSE(Decrypt(*enc, std::string(n, 'k')));
  }
}
