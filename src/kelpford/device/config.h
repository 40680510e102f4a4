// The device configuration: what the entry point's flags and environment say
// about the link to the relay and the folders the backend serves from. The
// device runtime gets a copy; the device commands read it when they run.
#pragma once

#include <chrono>
#include <string>

namespace kelpford::device {

struct Config {
  std::string RelayURL;                        // --relay (default KELPFORD_RELAY)
  std::string Token;                           // KELPFORD_TOKEN only
  bool PublicAdmin = false;                    // --publicAdmin
  std::chrono::nanoseconds MetricsInterval{};  // --metricsEvery
  std::chrono::nanoseconds BackupInterval{};   // --backupEvery; zero: never
  bool KeepAwake = false;                      // --keepAwake
  bool Sandbox = false;                        // --sandbox
  std::string PublicDir;                       // --publicDir
  std::string HooksDir;                        // --hooksDir, defaulted
  std::string MigrationsDir;                   // --migrationsDir, defaulted
  std::string Version;                         // the program's version, for metrics reports
};

}  // namespace kelpford::device
