// The raw bcrypt-verify rate of one hash: N threads check PASSWORD against
// HASH with libxcrypt for SECONDS and the total checks per second are
// printed. bench/auth_bench.sh sets the sign-in rate of the server beside it.
//
//   bcrypt_verify HASH PASSWORD [THREADS=2] [SECONDS=10]
#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bcrypt_verify HASH PASSWORD [THREADS] [SECONDS]\n");
    return 2;
  }
  const std::string hash = argv[1], password = argv[2];
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0}, failures{0};
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      auto data = std::make_unique<crypt_data>();
      while (!stop.load(std::memory_order_relaxed)) {
        std::memset(data.get(), 0, sizeof(crypt_data));
        const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
        if (!out || hash != out) failures.fetch_add(1);
        checks.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bcrypt verify: %d threads, %ld checks in %.2f s = %.1f/s (%ld mismatches)\n", threads, checks.load(),
              elapsed, checks.load() / elapsed, failures.load());
  return failures.load() ? 1 : 0;
}
