/*
 * Checks Crc32 against fixed checksums, and checks that Crc32Update, seeded with the checksum of a
 * prefix, continues it over the rest to give the checksum of the whole input.
 */
#include <gtest/gtest.h>

#include <string>

#include "tw/tools/security/crc32.h"

using tw::security::Crc32;
using tw::security::Crc32Update;

TEST(Crc32, KnownChecksums) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"abc", 0x352441C2},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(1, '\0'), 0xD202EF8D},
      {std::string(32, '\0'), 0x190A55AD},
  };
  for (const auto& c : cases) EXPECT_EQ(Crc32(c.in), c.want) << c.in;
}

TEST(Crc32, UpdateContinuesAtAnySplit) {
  std::string data;
  // Cuts fall at 0, 37, …, 296, so the empty head is tested but the empty tail is not.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  const uint32_t whole = Crc32(data);
  for (size_t cut = 0; cut <= data.size(); cut += 37) {
    auto head = std::string_view(data).substr(0, cut);
    auto tail = std::string_view(data).substr(cut);
    EXPECT_EQ(Crc32Update(Crc32(head), tail), whole) << cut;
  }
}
