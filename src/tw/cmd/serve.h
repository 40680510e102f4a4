// The `serve` command: starts the backend's HTTP server on the configured
// address and serves until the process is interrupted.
#pragma once

#include "tw/tidewell.h"

namespace tw::cmd {

CLI::App* AddServeCommand(Tidewell& app, const std::string& shortText = {});

}  // namespace tw::cmd
