// The `pair` and `connect <code>` commands.
#pragma once

#include "kelpford/device/config.h"
#include "tw/tidewell.h"

namespace kelpford::device {

// Adds `connect` and `pair` to the root command. `cfg` is read when a
// command runs (after the flags are parsed) and must outlive the app.
void AddLinkCommands(tw::Tidewell& app, const Config* cfg);

}  // namespace kelpford::device
