// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
// libFuzzer refuses g++'s trace-pc callback, so the fuzz build links with
// --wrap=__sanitizer_cov_trace_pc and every call lands here instead: the
// caller's address is hashed into a table of 8-bit counters that libFuzzer
// reads as its coverage map. Compiled without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

namespace {

constexpr size_t kSlots = size_t{1} << 16;
uint8_t counters[kSlots];
// libFuzzer's table of (pc, flags) pairs, one per counter; the "pc" is the
// slot number, enough for its coverage statistics.
uintptr_t pcTable[kSlots * 2];

struct Register {
  Register() {
    for (size_t i = 0; i < kSlots; ++i) pcTable[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
  }
} registerCounters;

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& c = counters[(pc ^ (pc >> 16)) & (kSlots - 1)];
  if (c != 0xFF) ++c;  // saturating
}

// g++ also reports floating-point comparisons, which libFuzzer does not
// take; they carry no useful guidance here.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
