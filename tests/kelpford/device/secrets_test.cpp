// The device token and the recovery code: formats, randomness, and the
// normalised form of a recovery code typed back by a person.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kelpford/device/secrets.h"
#include "tw/tools/security/base64.h"

using namespace kelpford::device;

// 32 bytes are 256 bits, and 43 unpadded base64url characters hold 258 bits, so 43 is the exact
// length. Decoding confirms the byte count. Getting 50 distinct tokens from 50 calls shows each
// call draws fresh randomness.
TEST(Secrets, DeviceTokenIs32RandomBytesInBase64URL) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = NewDeviceToken();
    ASSERT_EQ(t.size(), 43u) << t;
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}"))) << t;
    auto raw = tw::security::Base64URLDecode(t);
    ASSERT_TRUE(raw) << t;
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Eight groups of four base32 letters joined by seven dashes give 32 + 7 = 39 characters.
TEST(Secrets, RecoveryCodeIsEightGroupsOfBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string c = NewRecoveryCode();
    ASSERT_EQ(c.size(), 39u) << c;
    EXPECT_TRUE(std::regex_match(c, std::regex("[A-Z2-7]{4}(-[A-Z2-7]{4}){7}"))) << c;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Whatever case, spacing or dashes a person types, normalising yields the 32 letters in upper
// case, with spaces, tabs, newlines and dashes removed.
TEST(Secrets, RecoveryCodeNormalisation) {
  const std::string printed = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
  const std::string passphrase = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (const char* typed : {
           "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
           "abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567",
           "  abcd efgh ijkl mnop qrst uvwx yz23 4567 \n",
           "\tAbCd\tEfGh-IjKl MnOp--QrSt UvWx Yz23 4567",
           "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
       }) {
    EXPECT_EQ(NormalizeRecoveryCode(typed), passphrase) << typed;
  }
  EXPECT_EQ(NormalizeRecoveryCode(printed), passphrase);
  EXPECT_EQ(NormalizeRecoveryCode(""), "");
  // Input made only of separators normalises to the empty string.
  EXPECT_EQ(NormalizeRecoveryCode(" \t- "), "");
  // Other characters are kept: a wrong code stays wrong.
  EXPECT_EQ(NormalizeRecoveryCode("abcd_efgh"), "ABCD_EFGH");
}
