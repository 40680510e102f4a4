/*
 * Gathers a device report and sends it to the relay. CollectMetrics samples disk space with
 * statvfs, power through ReadPowerStatus, and the platform name. RunMetrics sends one report at
 * once on the given client, then one per interval.
 */
#include "kelpford/device/metrics.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "kelpford/device/power.h"
#include "tw/tools/logger/logger.h"

namespace kelpford::device {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Architecture names as the relay knows them, whatever the kernel calls them.
std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  // Used only for an architecture not listed above: the kernel's machine name, lower-cased, or
  // "unknown" when uname fails.
  utsname u{};
  return ::uname(&u) == 0 ? Lower(u.machine) : std::string("unknown");
#endif
}

}  // namespace

std::string OSName() {
  utsname u{};
  std::string os = ::uname(&u) == 0 ? Lower(u.sysname) : std::string("linux");
  return os + "/" + Arch();
}

relayapi::Metrics CollectMetrics(const std::string& dataDir, const std::string& version) {
  relayapi::Metrics m;
  struct statvfs fs {};
  if (::statvfs(dataDir.c_str(), &fs) == 0) {
    // f_bavail counts the blocks an unprivileged user may use. Widening to 64 bits before
    // multiplying keeps, say, 1,000,000 blocks of 4096 bytes (4,096,000,000) from wrapping in 32
    // bits.
    m.DiskFree = uint64_t(fs.f_bavail) * fs.f_frsize;
    m.DiskTotal = uint64_t(fs.f_blocks) * fs.f_frsize;
  }
  PowerStatus p = ReadPowerStatus();
  m.Battery = p.Battery;
  m.Charging = p.Charging;
  m.OnPower = p.OnPower;
  m.OS = OSName();
  m.Version = version;
  return m;
}

void RunMetrics(const tw::Context& ctx, const relayapi::Client& client, const std::string& dataDir,
                std::chrono::nanoseconds interval, const std::string& version) {
  do {
    auto sent = client.SendMetrics(ctx, CollectMetrics(dataDir, version));
    if (!sent && !ctx.Done()) tw::logger::Default().Debug("sending metrics", {{"error", sent.error()}});
  } while (interval > std::chrono::nanoseconds::zero() && ctx.SleepFor(interval));
}

}  // namespace kelpford::device
