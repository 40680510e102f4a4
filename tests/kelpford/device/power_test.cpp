// The power status read from a folder laid out like /sys/class/power_supply.
#include "kelpford/device/power.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "temp_dir.h"

namespace kelpford::device {
namespace {

using Supply = std::map<std::string, std::string>;  // attribute -> content

// Each case builds a fake supply folder, with one subfolder per supply and one file per attribute,
// and checks the three optional fields ReadPowerStatus derives. OnPower is true when any Mains or
// USB supply reads online 1. A battery with scope Device is ignored. An unparsable capacity leaves
// all three fields unknown, even with a Charging status. With several system batteries, the first
// by name wins, so BAT0 at 90 beats BAT1 at 20. A battery without a status file reads as not
// charging rather than unknown.
TEST(PowerStatus, FromTheKernelsPowerSupplies) {
  struct Case {
    std::string name;
    std::map<std::string, Supply> supplies;
    std::optional<bool> onPower;
    std::optional<int> battery;
    std::optional<bool> charging;
  };
  const std::vector<Case> cases{
      {"no supplies (a desktop or a container)", {}, std::nullopt, std::nullopt, std::nullopt},
      {"laptop plugged in, charging",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "57"}, {"status", "Charging"}}}},
       true, 57, true},
      {"laptop on battery",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Discharging"}}}},
       false, 80, false},
      {"plugged in and full",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}},
       true, 100, false},
      {"any online mains supply counts",
       {{"ADP1", {{"type", "Mains"}, {"online", "0"}}}, {"usb", {{"type", "USB"}, {"online", "1"}}}},
       true, std::nullopt, std::nullopt},
      {"a mouse battery is not the system's",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "30"}, {"status", "Discharging"}}}},
       std::nullopt, std::nullopt, std::nullopt},
      {"unreadable capacity is unknown",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "n/a"}, {"status", "Charging"}}}},
       std::nullopt, std::nullopt, std::nullopt},
      {"the first system battery by name",
       {{"BAT1", {{"type", "Battery"}, {"capacity", "20"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "90"}}}},
       std::nullopt, 90, false},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps the supplies of one case out of the next.
    testing::TempDir dir;
    for (const auto& [name, attrs] : c.supplies) {
      std::filesystem::create_directories(dir.path / name);
      // Each value ends in a newline, as the kernel's own attribute files do, so the reader must
      // strip it before parsing.
      for (const auto& [attr, value] : attrs) std::ofstream(dir.path / name / attr) << value << "\n";
    }
    PowerStatus st = ReadPowerStatus(dir.str());
    EXPECT_EQ(st.OnPower, c.onPower) << c.name;
    EXPECT_EQ(st.Battery, c.battery) << c.name;
    EXPECT_EQ(st.Charging, c.charging) << c.name;
  }
  // A folder that does not exist yields unknown values rather than an error.
  EXPECT_FALSE(ReadPowerStatus("/nonexistent/power_supply").OnPower.has_value());
}

}  // namespace
}  // namespace kelpford::device
