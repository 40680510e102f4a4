// kelpford's entry point: builds the application wrapper, declares the
// global flags and environment variables, registers the commands and runs
// the command line. A failing command prints its error once, with the local
// date and time, and the process exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelpford/agent/command.h"
#include "kelpford/device/commands.h"
#include "kelpford/device/config.h"
#include "kelpford/device/frontend.h"
#include "kelpford/device/runtime.h"
#include "tw/core/events.h"
#include "kelpford/licenses/licenses.h"
#include "kelpford/sdk/sdk.h"
#include "tw/cmd/serve.h"
#include "tw/cmd/superuser.h"
#include "tw/tidewell.h"
#include "tw/tools/types/duration.h"
#include "tw/tools/types/quote.h"

#ifndef KF_VERSION
#define KF_VERSION "(untracked)"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `rel` under the working directory; `rel` itself when that is unknown.
std::string FromWorkingDir(const fs::path& rel) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? rel.string() : (cwd / rel).string();
}

// `rel` beside the data folder, cleaned: "<dataDir>/../<name>".
std::string BesideDataDir(const std::string& dataDir, const char* name) {
  return (fs::path(dataDir) / ".." / name).lexically_normal().string();
}

// The duration in the environment variable `name`, or `fallback` when it is
// unset or empty. A value that is no duration ends the process with status 2.
std::chrono::nanoseconds DurationFromEnv(const char* name, std::chrono::nanoseconds fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  auto d = tw::types::ParseDuration(value);
  if (!d) {
    fmt::print(stderr, "invalid {}={}: {}\n", name, tw::types::Quote(value), d.error().message());
    std::exit(2);
  }
  return *d;
}

// A flag holding a duration in the "1h30m" notation; `dst` holds its default.
CLI::Option* AddDurationFlag(CLI::App& cmd, const std::string& name, std::chrono::nanoseconds& dst,
                             const std::string& usage) {
  return cmd
      .add_option_function<std::string>(
          name,
          [&dst, name](const std::string& text) {
            auto d = tw::types::ParseDuration(text);
            if (!d) {
              throw CLI::ValidationError(fmt::format("invalid argument {} for {} flag: {}", tw::types::Quote(text),
                                                     tw::types::Quote(name), d.error().message()));
            }
            dst = *d;
          },
          usage)
      ->type_name("DURATION")
      ->default_str(tw::types::FormatDuration(dst));
}

void PrintError(const tw::Error& err) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  fmt::print(stderr, "{} {}\n", stamp, err.message());
}

}  // namespace

int main(int argc, char** argv) {
  // The wrapper parses --dir, --encryptionEnv, --dev and --queryTimeout
  // early and creates the application object from them.
  tw::TidewellConfig twConfig;
  twConfig.HideStartBanner = true;
  twConfig.DefaultDataDir = FromWorkingDir(fs::path(".kelpford") / "data");
  tw::Tidewell app(std::vector<std::string>(argv, argv + argc), twConfig);
  CLI::App& root = app.RootCmd();

  root.get_option("--dir")->description("the backend's data folder");
  app.SetName("kelpford");
  app.SetShort("kelpford: your app's backend, running on your device");
  app.SetVersion(KF_VERSION);

  // The device configuration and the product's global flags.
  kelpford::device::Config cfg;
  if (const char* token = std::getenv("KELPFORD_TOKEN")) cfg.Token = token;
  if (const char* relay = std::getenv("KELPFORD_RELAY")) cfg.RelayURL = relay;
  cfg.KeepAwake = true;
  cfg.Sandbox = true;
  cfg.MetricsInterval = DurationFromEnv("KELPFORD_METRICS_INTERVAL", 1min);
  cfg.BackupInterval = DurationFromEnv("KELPFORD_BACKUP_INTERVAL", 24h);

  root.add_option("--relay", cfg.RelayURL,
                  "the relay to connect to, e.g. ws://localhost:8080 (default: the relay this device was paired with)")
      ->capture_default_str();
  root.add_flag("--publicAdmin", cfg.PublicAdmin, "allow superuser access through the relay");
  root.add_flag("--keepAwake", cfg.KeepAwake, "block idle sleep while on mains power, so the app stays online");
  root.add_flag("--sandbox", cfg.Sandbox, "limit the backend to the app's own folders (Linux)");
  AddDurationFlag(root, "--metricsEvery", cfg.MetricsInterval, "how often to report battery and disk to the relay");
  AddDurationFlag(root, "--backupEvery", cfg.BackupInterval,
                  "how often to send an encrypted backup to the relay (0 for never)");

  std::string hooksDir;
  bool hooksWatch = true;
  int hooksPool = 15;
  std::string migrationsDir;
  bool automigrate = true;
  std::string publicDir = FromWorkingDir("dist");
  bool indexFallback = true;
  root.add_option("--hooksDir", hooksDir, "the directory with the JS app hooks");
  root.add_flag("--hooksWatch", hooksWatch, "auto restart the app on hooks file change; it has no effect on Windows");
  root.add_option("--hooksPool", hooksPool, "the number of prewarmed script engine instances for running the JS app hooks")
      ->capture_default_str();
  root.add_option("--migrationsDir", migrationsDir, "the directory with the user defined migrations");
  root.add_flag("--automigrate", automigrate, "enable/disable auto migrations");
  root.add_option("--publicDir", publicDir, "the folder with the app's built frontend")->capture_default_str();
  root.add_flag("--indexFallback", indexFallback,
                "fallback the request to index.html on missing static path, e.g. when pretty urls are used with SPA");

  // The real parse happens when the command runs; this one only fills the
  // flags the folder defaults depend on.
  app.ParseRootFlags();
  if (hooksDir.empty()) hooksDir = BesideDataDir(app.DataDir(), "hooks");
  if (migrationsDir.empty()) migrationsDir = BesideDataDir(app.DataDir(), "migrations");

  for (const char* name : {"--encryptionEnv", "--dev", "--queryTimeout", "--publicAdmin", "--sandbox", "--hooksDir",
                           "--hooksWatch", "--hooksPool", "--migrationsDir", "--automigrate", "--indexFallback"}) {
    root.get_option(name)->group("");
  }

  // The device commands, before `licenses`. Extension point: `backup` and
  // `service` follow `connect` and `pair`.
  kelpford::device::AddLinkCommands(app, &cfg);
  app.AddCommand(root, "licenses", "Show the licenses of the open-source software in kelpford", [] {
    std::cout << kelpford::licenses::Notice() << std::flush;
    return tw::Ok();
  });
  std::string sdkOut = ".";
  CLI::App* sdkCmd =
      app.AddCommand(root, "sdk", "Write the tidewell JavaScript package for your app's frontend", [&sdkOut] {
        auto path = kelpford::sdk::WritePackage(sdkOut);
        if (!path) return tw::Result<>(tw::Fail(path.error()));
        std::string abs = std::filesystem::absolute(*path).lexically_normal().string();
        // Shell quoting only where the path needs it.
        if (abs.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/-+") !=
            std::string::npos) {
          std::string q = "'";
          for (char c : abs) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
          abs = q + "'";
        }
        fmt::print("Wrote {}\nInstall it in your frontend's folder with:  npm install {}\n", *path, abs);
        return tw::Ok();
      });
  app.SetLong(*sdkCmd, fmt::format(
                           "Writes tidewell-{}.tgz, the JavaScript client of this backend (records, sign-in, realtime,\n"
                           "files, batch requests), into the current folder or --out. Install it with\n"
                           "`npm install ./tidewell-{}.tgz` and import it: import Tidewell from 'tidewell'.",
                           kelpford::sdk::Version(), kelpford::sdk::Version()));
  sdkCmd->add_option("--out", sdkOut, "the folder to write the package into")->capture_default_str();
  app.SkipBootstrapFor(*sdkCmd);
  kelpford::agent::AddMcpCommand(app, &cfg, KF_VERSION);
  if (CLI::App* named = tw::FindCommand(root, app.Args()); named && named->get_name() == "mcp") {
    // The agent server never restarts on hook changes, and its standard
    // output carries the protocol alone from before the bootstrap on.
    hooksWatch = false;
    kelpford::agent::TakeStdout();
  }
  // Extension point: the scripting subsystem and the hidden `migrate`
  // command, registered with hooksWatch, hooksDir, hooksPool, migrationsDir
  // and automigrate.

  // No installer ever runs; the frontend route comes after the serve
  // handlers of lower priority, so a route of a hook wins.
  app.OnServe().Bind({[](tw::core::ServeEvent& e) {
                        e.installerFunc = nullptr;
                        return e.Next();
                      },
                      "", 0});
  kelpford::device::BindFrontendRoute(app, publicDir, indexFallback);

  cfg.PublicDir = publicDir;
  cfg.HooksDir = hooksDir;
  cfg.MigrationsDir = migrationsDir;
  cfg.Version = KF_VERSION;
  kelpford::device::Register(app, cfg);
  // Extension point: the hand-off to the service runner when the service
  // manager started the process.

  tw::cmd::AddSuperuserCommand(app);
  tw::cmd::AddServeCommand(app, "Start the backend and put it online");

  auto result = app.Execute();
  int status = 0;
  if (!result) {
    PrintError(result.error());
    status = 1;
  }
  if (app.CommandRunning()) {
    // A signal ended the wait: the process ends without waiting for the
    // command, whose thread still uses the wrapper.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
