/*
 * Registers the `mcp` command. It serves the MCP protocol from an Agent on standard input and on
 * the copy of the original standard output that TakeStdout keeps, after the rest of the program's
 * output has been moved to standard error.
 */
#include "kelpford/agent/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "kelpford/agent/server.h"
#include "tw/tools/console/console.h"

namespace kelpford::agent {

int TakeStdout() {
  // The function-local static makes the switch happen once; every later call returns the same
  // descriptor.
  static int fd = [] {
    std::cout.flush();
    std::fflush(stdout);
    // Flushing first makes already-buffered text reach the real standard output. The copy gets a
    // descriptor of 3 or above with close-on-exec, and only then is standard output pointed at
    // standard error.
    int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    tw::console::RedirectStdout(stderr);
    return kept;
  }();
  return fd;
}

void AddMcpCommand(tw::Tidewell& app, const device::Config* cfg, std::string version) {
  CLI::App* cmd = app.AddCommand(
      app.RootCmd(), "mcp", "Run kelpford's MCP server for AI agents, on stdin and stdout",
      [&app, cfg, version]() -> tw::Result<> {
        int out = TakeStdout();
        if (out < 0) return tw::Fail(fmt::format("keeping standard output for the protocol: {}", std::strerror(errno)));
        Agent agent(app, cfg->RelayURL, version);
        auto server = agent.NewServer();
        return server->Serve(STDIN_FILENO, out);
      });
  app.SetLong(*cmd,
              "Run kelpford's MCP server for AI agents (e.g. `claude mcp add kelpford -- kelpford mcp`), in the app's "
              "folder (or with --dir pointing at its .kelpford/data).");
}

}  // namespace kelpford::agent
