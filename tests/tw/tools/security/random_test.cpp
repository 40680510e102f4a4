#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tw/tools/security/random.h"

using namespace tw::security;

namespace {

struct Generator {
  const char* name;
  std::function<std::string(size_t, std::string_view)> fn;
};

const std::vector<Generator>& Generators() {
  static const std::vector<Generator> gens = {
      {"crypto", RandomStringWithAlphabet},
      {"pseudo", PseudorandomStringWithAlphabet},
  };
  return gens;
}

// How often each byte value occurs in s.
std::array<int, 256> Histogram(const std::string& s) {
  std::array<int, 256> h{};
  for (unsigned char c : s) h[c]++;
  return h;
}

}  // namespace

TEST(Random, LengthAndAlphabet) {
  for (size_t n : {0, 1, 17, 300}) {
    for (const auto& s : {RandomString(n), PseudorandomString(n)}) {
      ASSERT_EQ(s.size(), n);
      EXPECT_EQ(s.find_first_not_of(kDefaultAlphabet), std::string::npos) << s;
    }
  }
  for (const auto& g : Generators()) {
    EXPECT_EQ(g.fn(50, "xy").find_first_not_of("xy"), std::string::npos) << g.name;
    EXPECT_EQ(g.fn(5, "z"), "zzzzz") << g.name;
    EXPECT_EQ(g.fn(5, ""), "") << g.name;
  }
}

TEST(Random, StringsDoNotRepeatAcrossCallsOrThreads) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    seen.insert(RandomString(16));
    seen.insert(PseudorandomString(16));
  }
  EXPECT_EQ(seen.size(), 2000u);

  // Each thread seeds its own pseudorandom generator.
  std::string a, b;
  std::thread ta([&] { a = PseudorandomString(32); });
  std::thread tb([&] { b = PseudorandomString(32); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

// With 200 symbols, mapping a byte by plain modulo would make the first 56
// symbols twice as likely as the rest; every symbol must stay equally likely.
TEST(Random, EverySymbolIsEquallyLikely) {
  std::string alphabet;
  for (int i = 0; i < 200; ++i) alphabet += static_cast<char>(i);
  constexpr int kPerSymbol = 2000;
  for (const auto& g : Generators()) {
    auto h = Histogram(g.fn(200 * kPerSymbol, alphabet));
    double low = 0, high = 0;
    for (int i = 0; i < 56; ++i) low += h[i];
    for (int i = 56; i < 200; ++i) high += h[i];
    EXPECT_NEAR((low / 56) / (high / 144), 1.0, 0.05) << g.name;
    for (int i = 0; i < 200; ++i) {
      EXPECT_GT(h[i], kPerSymbol * 8 / 10) << g.name << " symbol " << i;
      EXPECT_LT(h[i], kPerSymbol * 12 / 10) << g.name << " symbol " << i;
    }
  }
}

// Alphabets longer than 256 bytes need two random bytes per pick; a byte
// listed twice comes out twice as often.
TEST(Random, LongAlphabetsWithRepeatedBytes) {
  std::string alphabet;
  for (int i = 0; i < 256; ++i) alphabet += static_cast<char>(i);
  for (int i = 0; i < 44; ++i) alphabet += static_cast<char>(i);
  for (const auto& g : Generators()) {
    auto h = Histogram(g.fn(300 * 2000, alphabet));
    double doubled = 0, single = 0;
    for (int i = 0; i < 44; ++i) doubled += h[i];
    for (int i = 44; i < 256; ++i) single += h[i];
    EXPECT_NEAR((doubled / 44) / (single / 212), 2.0, 0.1) << g.name;
  }
}
