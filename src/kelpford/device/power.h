// The machine's power status as the device link reports and acts on it:
// whether it runs on mains power and the battery's charge, each possibly
// unknown. On Linux it is read from the power supplies the kernel lists
// under /sys/class/power_supply.
#pragma once

#include <optional>
#include <string>

namespace kelpford::device {

struct PowerStatus {
  std::optional<bool> OnPower;   // unknown: no mains supply is listed
  std::optional<int> Battery;    // percent, 0-100; unknown: no system battery
  std::optional<bool> Charging;  // known exactly when Battery is
};

// Reads the status from `supplies` (a folder laid out like
// /sys/class/power_supply). Mains ("Mains", "USB") supplies decide OnPower:
// any online one means true, all offline false. The first system battery
// (type "Battery", not of scope "Device") gives Battery from "capacity" and
// Charging from "status"; a battery without a readable capacity is unknown.
PowerStatus ReadPowerStatus(const std::string& supplies = "/sys/class/power_supply");

}  // namespace kelpford::device
