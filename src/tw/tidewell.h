// Tidewell: the application wrapper. It is the application object (a BaseApp)
// plus the root command line: it parses the data-folder flags before the app
// exists, bootstraps the app before a command runs, runs the command in its
// own thread and turns an interrupt into an orderly termination.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "tw/core/app.h"

namespace tw {

struct TidewellConfig {
  bool HideStartBanner = false;
  bool DefaultDev = false;
  std::string DefaultDataDir;        // empty: "tw_data" in the working directory
  std::string DefaultEncryptionEnv;
  int DefaultQueryTimeout = 0;       // seconds; not positive: 30
  int DataMaxOpenConns = 0;          // not positive: the BaseApp defaults
  int DataMaxIdleConns = 0;
  int AuxMaxOpenConns = 0;
  int AuxMaxIdleConns = 0;
  core::DBConnectFunc DBConnect;     // empty: core::DefaultDBConnect
};

namespace detail {

// The root command and the four flags the app is created from. A base class
// of Tidewell so that it is complete before the BaseApp base is built.
class WrapperCli {
 protected:
  WrapperCli(std::vector<std::string> osArgs, const TidewellConfig& config);
  ~WrapperCli();

  std::unique_ptr<CLI::App> root_;
  std::vector<std::string> args_;  // the arguments after the program name
  std::string version_ = "(untracked)";
  bool devFlag_ = false;
  std::string dataDirFlag_;
  std::string encryptionEnvFlag_;
  int queryTimeout_ = 30;
  bool hideStartBanner_ = false;
  // The calling thread's signal mask before the constructor blocked SIGINT
  // and SIGTERM.
  sigset_t savedSigmask_;

  core::BaseAppConfig appConfig(const TidewellConfig& config) const;
};

}  // namespace detail

// The command that `args` name, found from `root` by following subcommand
// names and skipping flags (and the value after a flag that takes one, given
// without "="). Stops at the first argument that names no subcommand. Null
// when that happens at a root that has subcommands (an unknown command).
CLI::App* FindCommand(CLI::App& root, const std::vector<std::string>& args);

// Whether Execute leaves the app as it is: it is bootstrapped already, no
// command matches `args`, or an argument asks for the built-in help or
// version output ("-h", "--help", "-v", "--version" with no flag of that
// name defined on the matched command or its ancestors).
bool SkipBootstrap(CLI::App& root, const std::vector<std::string>& args, bool isBootstrapped);

class Tidewell : private detail::WrapperCli, public core::BaseApp {
 public:
  // What a command does when it is the one the command line names.
  using RunFunc = std::function<Result<>()>;

  // `osArgs` is the full command line, program path first. Blocks SIGINT and
  // SIGTERM in the calling thread, so that every thread started from here on
  // inherits the block and only Execute receives them; Execute (when it
  // stops listening) or else the destructor unblocks them again.
  explicit Tidewell(std::vector<std::string> osArgs, TidewellConfig config = {});
  // Waits for a command still running after an interrupt.
  ~Tidewell();
  Tidewell(const Tidewell&) = delete;
  Tidewell& operator=(const Tidewell&) = delete;

  CLI::App& RootCmd() { return *root_; }
  const std::vector<std::string>& Args() const { return args_; }

  // The root command's name (also in "<name> version <version>"), short text
  // and version.
  void SetName(const std::string& name);
  void SetShort(const std::string& text);
  void SetVersion(const std::string& version);

  bool HideStartBanner() const { return hideStartBanner_; }

  // Parses the whole command line against the root command's flags,
  // ignoring flags it does not declare and every error. Runs no command.
  void ParseRootFlags();

  // Adds a command under `parent` (inheriting the root's flags). A command
  // without `run` prints its help.
  CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& shortText,
                       RunFunc run = {});
  void SetRun(CLI::App& cmd, RunFunc run);
  // The text at the top of `cmd`'s own help (its parent lists the short one).
  void SetLong(CLI::App& cmd, std::string text);
  // A failing run of `cmd` prints no usage text.
  void SilenceUsage(CLI::App& cmd);
  // `cmd` needs no data folder: running it opens and creates nothing.
  void SkipBootstrapFor(CLI::App& cmd);

  // Bootstraps the app (unless SkipBootstrap), runs the command line in its
  // own thread and waits for it or for SIGINT/SIGTERM, then triggers
  // OnTerminate, whose final step clears the bootstrap state. Returns the
  // joined errors of that step and the command (the command's only when it
  // ended before a signal).
  Result<> Execute();
  // Whether the command of the last Execute is still running (it is not
  // waited for when a signal ended the wait).
  bool CommandRunning() const { return commandRunning_.load(); }

 private:
  // The command line's run: parse, then the named command's RunFunc. Help,
  // version and usage texts are printed here.
  Result<> runCommandLine();
  void printUsage(CLI::App& cmd);

  std::map<const CLI::App*, RunFunc> runs_;
  std::set<const CLI::App*> silenced_;
  std::set<const CLI::App*> noBootstrap_;
  std::thread commandThread_;
  std::atomic<bool> commandRunning_{false};
};

}  // namespace tw
