// The relay task of a serving device: pair first when the device has no
// token, make sure a backup recovery code exists, then keep the tunnel up
// and report metrics until the device context ends. Failures before the
// tunnel only end this task; the backend keeps serving locally.
#pragma once

#include <chrono>
#include <string>

#include "kelpford/device/relay_link.h"

namespace kelpford::device {

struct RelayTask {
  std::string Relay;
  std::string Token;  // empty: pair first
  std::string DataDir;
  std::string Version;
  std::chrono::nanoseconds MetricsInterval{};
};

// Runs the task as a device task of `link`.
void StartRelayTask(RelayLink& link, RelayTask task);

}  // namespace kelpford::device
