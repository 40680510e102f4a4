// The device's metrics reports to the relay: free and total disk of the
// data folder's volume, the power status, the operating system and the
// program's version, sent at once and then every interval.
#pragma once

#include <chrono>
#include <string>

#include "kelpford/relayapi/client.h"
#include "tw/tools/context/context.h"

namespace kelpford::device {

// "linux/amd64": the operating system and processor architecture, lower case.
std::string OSName();

// The report as it is now. Disk figures that cannot be read are 0.
relayapi::Metrics CollectMetrics(const std::string& dataDir, const std::string& version);

// Sends a report, then one every `interval`, until `ctx` ends. A failed
// report is logged at debug level and the loop carries on. A zero or
// negative interval sends the first report only.
void RunMetrics(const tw::Context& ctx, const relayapi::Client& client, const std::string& dataDir,
                std::chrono::nanoseconds interval, const std::string& version);

}  // namespace kelpford::device
