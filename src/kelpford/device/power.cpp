#include "kelpford/device/power.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kelpford::device {

namespace {

// The first line of a sysfs attribute, or nothing when it cannot be read.
std::optional<std::string> Attr(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

PowerStatus ReadPowerStatus(const std::string& supplies) {
  PowerStatus st;
  std::error_code ec;
  std::vector<std::filesystem::path> dirs;
  for (const auto& entry : std::filesystem::directory_iterator(supplies, ec)) dirs.push_back(entry.path());
  // Directory order is arbitrary; the first battery must not change between reads.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto type = Attr(dir, "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      auto online = Attr(dir, "online");
      if (!online) continue;
      bool on = *online == "1";
      st.OnPower = st.OnPower.value_or(false) || on;
    } else if (*type == "Battery" && !st.Battery) {
      if (Attr(dir, "scope").value_or("") == "Device") continue;  // a mouse or headset
      auto capacity = Attr(dir, "capacity");
      int pct = -1;
      if (!capacity || std::from_chars(capacity->data(), capacity->data() + capacity->size(), pct).ec != std::errc() ||
          pct < 0 || pct > 100) {
        continue;
      }
      st.Battery = pct;
      st.Charging = Attr(dir, "status").value_or("") == "Charging";
    }
  }
  return st;
}

}  // namespace kelpford::device
