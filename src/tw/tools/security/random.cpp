#include "tw/tools/security/random.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tw::security {

namespace {

// Hands out CSPRNG bytes from a per-thread buffer refilled in blocks: one
// RAND_bytes call costs about as much as a few hundred bytes of output, so
// asking for a handful of bytes at a time would make ids and names slow.
class CryptoBytes {
 public:
  uint8_t Next() {
    if (pos_ == buf_.size()) Refill();
    return buf_[pos_++];
  }
  uint64_t Next64() {
    if (buf_.size() - pos_ < 8) Refill();
    uint64_t v;
    std::memcpy(&v, buf_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }

 private:
  void Refill() {
    if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) {
      std::fprintf(stderr, "fatal: the random generator failed (openssl error %lu)\n",
                   ERR_get_error());
      std::abort();
    }
    pos_ = 0;
  }

  std::array<uint8_t, 512> buf_{};
  size_t pos_ = 512;
};

CryptoBytes& ThreadBytes() {
  thread_local CryptoBytes bytes;
  return bytes;
}

// Picks indexes in [0, n) from a source of random bytes: draws as many
// bytes as n needs and rejects values from the incomplete top range, so
// no index is favoured. (No alphabet in memory needs more than 7 bytes.)
template <class NextByte>
std::string Generate(size_t length, std::string_view alphabet, NextByte next) {
  if (alphabet.empty()) return {};
  const uint64_t n = alphabet.size();
  int width = 1;
  while ((n - 1) >> (8 * width) != 0) ++width;
  const uint64_t range = uint64_t{1} << (8 * width);
  const uint64_t limit = range - range % n;

  std::string out(length, '\0');
  for (auto& c : out) {
    uint64_t v;
    do {
      v = 0;
      for (int i = 0; i < width; ++i) v = v << 8 | next();
    } while (v >= limit);
    c = alphabet[v % n];
  }
  return out;
}

}  // namespace

std::string RandomString(size_t length) {
  return RandomStringWithAlphabet(length, kDefaultAlphabet);
}

std::string RandomStringWithAlphabet(size_t length, std::string_view alphabet) {
  CryptoBytes& bytes = ThreadBytes();
  return Generate(length, alphabet, [&] { return bytes.Next(); });
}

uint64_t RandomBelow(uint64_t n) {
  if (n <= 1) return 0;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  CryptoBytes& bytes = ThreadBytes();
  uint64_t v;
  do {
    v = bytes.Next64();
  } while (v >= limit);
  return v % n;
}

std::string PseudorandomString(size_t length) {
  return PseudorandomStringWithAlphabet(length, kDefaultAlphabet);
}

std::string PseudorandomStringWithAlphabet(size_t length, std::string_view alphabet) {
  if (alphabet.empty()) return {};
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  // Several picks per 64-bit draw, as digits in the alphabet's base; the
  // skew is below 2^-16 while base^picks stays under 2^48.
  const uint64_t base = alphabet.size();
  size_t perDraw = 1;
  for (uint64_t span = base; perDraw < 12 && span <= (uint64_t(1) << 48) / base; span *= base) ++perDraw;
  std::string out(length, '\0');
  size_t left = 0;
  uint64_t r = 0;
  for (auto& c : out) {
    if (left == 0) {
      r = rng();
      left = perDraw;
    }
    c = alphabet[r % base];
    r /= base;
    --left;
  }
  return out;
}

}  // namespace tw::security
