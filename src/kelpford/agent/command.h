// The `mcp` command: kelpford's MCP server for AI agents on standard input
// and output.
#pragma once

#include <string>

#include "kelpford/device/config.h"
#include "tw/tidewell.h"

namespace kelpford::agent {

// Keeps the standard output the process started with for the protocol
// alone: from now on everything else the program writes to standard output
// (console messages included) goes to standard error. Returns a descriptor
// of the original standard output; later calls return the same one.
int TakeStdout();

// Adds `mcp` to the root command. `cfg` is read when the command runs;
// `version` is the program's version, given to clients.
void AddMcpCommand(tw::Tidewell& app, const device::Config* cfg, std::string version);

}  // namespace kelpford::agent
