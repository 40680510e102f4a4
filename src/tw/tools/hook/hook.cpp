/*
 * Generates 20-character handler ids from a 62-character alphabet, with one generator per thread,
 * seeded once from std::random_device.
 */
#include "tw/tools/hook/hook.h"

#include <random>

namespace tw::hook {

std::string GenerateHandlerId() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string id(20, ' ');
  for (auto& c : id) c = kAlphabet[pick(rng)];
  return id;
}

}  // namespace tw::hook
