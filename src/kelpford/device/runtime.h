// The device runtime: what the device link hangs on the application's
// events. While `serve` runs it holds the data-folder lock, records the
// local address in device.json and prints the start message; on
// termination it lets the lock go.
#pragma once

#include "kelpford/device/config.h"
#include "tw/core/app.h"

namespace kelpford::device {

inline constexpr const char* kServeHandlerId = "kelpfordDevice";

// The serve failure while another process holds the data folder.
inline constexpr const char* kAlreadyServing = "another kelpford is already serving this data dir";

// Binds the device handlers: the data folder's .gitignore after every
// bootstrap, and the `kelpfordDevice` serve handler.
void Register(tw::core::App& app, Config config);

}  // namespace kelpford::device
