/*
 * Hooks the device onto the application's bootstrap and serve events. Serve takes the data-folder
 * lock, loads device.json, records the local address and picks the relay and token before it lets
 * the rest of the serve chain run. After the chain, the relay link is built on the local server. A
 * terminate handler stops that link and then releases the lock. The start message is printed, and
 * with a relay the relay task starts.
 */
#include "kelpford/device/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "kelpford/adminguard/guard.h"
#include "kelpford/device/frontend.h"
#include "kelpford/device/gitignore.h"
#include "kelpford/device/local_url.h"
#include "kelpford/device/lock.h"
#include "kelpford/device/relay_link.h"
#include "kelpford/device/relay_task.h"
#include "kelpford/device/start_message.h"
#include "kelpford/device/state.h"
#include "kelpford/tunnel/connect_url.h"
#include "tw/apis/request_event.h"
#include "tw/core/events.h"
#include "tw/tools/console/console.h"
#include "tw/tools/http/server.h"
#include "tw/tools/logger/logger.h"

namespace kelpford::device {

namespace {

// Returns an empty string when the working directory cannot be read; DisplayDir then shows the
// public folder as given.
std::string WorkingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

void PrintStartMessage(const Config& cfg, const State& state, const std::string& relay, bool hasToken,
                       const std::string& dataDir) {
  std::FILE* out = tw::console::Out();
  StartInfo in;
  // The coloured guide goes to a terminal; any other output, such as a pipe or a log file, gets
  // the one-line form.
  in.terminal = ::isatty(::fileno(out)) == 1;
  in.relay = relay;
  in.hasToken = hasToken;
  in.appName = state.App;
  in.appURL = state.AppURL;
  in.localURL = state.Local;
  in.dataDir = dataDir;
  in.publicDirDisplay = DisplayDir(cfg.PublicDir, WorkingDir());
  in.hasFrontend = HasFrontend(cfg.PublicDir);
  in.sandbox = false;  // no sandbox is applied on this platform yet
  std::string text = StartMessage(in, [out](tw::console::Color c, std::string_view s) {
    return tw::console::Paint(out, c, s);
  });
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

tw::Result<> Serve(tw::core::ServeEvent& e, const Config& cfg) {
  tw::core::App& app = *e.app;
  const std::string dataDir = app.DataDir();

  auto locked = LockDataDir(dataDir);
  if (!locked) {
    // Only a lock held by another process gets the hint and the kAlreadyServing error; any other
    // lock failure is returned as it is.
    if (!locked.error().Is(ErrDataDirLocked())) return tw::Fail(locked.error());
    tw::console::Write(tw::console::Out(), tw::console::Color::Yellow,
                       "  Stop the kelpford that serves this folder first (Ctrl+C in its window, or\n"
                       "  kelpford service stop), or serve another data folder with --dir.\n");
    return tw::Fail(tw::Error::Wrapped(kAlreadyServing, locked.error()));
  }
  // Held until the terminate event; released at once on any failure below.
  auto lock = std::make_shared<DataDirLock>(std::move(*locked));

  auto state = LoadState(dataDir);
  if (!state) return tw::Fail(tw::Errorf("reading {}: {}", kStateFile, state.error()));

  tw::http::Server* server = nullptr;
  if (auto** s = std::any_cast<tw::http::Server*>(&e.server); s && *s) server = *s;
  std::string addr = server ? server->Config().addr : std::string();
  // device.json is rewritten only when the local URL differs, so an unchanged address costs no
  // write.
  if (std::string local = LocalURL(addr); local != state->Local) {
    state->Local = local;
    if (auto r = state->Save(dataDir); !r) return r;
  }

  std::string relay = cfg.RelayURL.empty() ? state->Relay : cfg.RelayURL;
  // A token belongs to one relay: with state relay A and token T but cfg.RelayURL set to B, the
  // token is empty and the task pairs first; a token from the config always wins.
  std::string token = !cfg.Token.empty() ? cfg.Token : (relay == state->Relay ? state->Token : std::string());
  bool hasToken = !token.empty();
  if (!relay.empty()) {
    // A relay URL that connectURL rejects fails serve before the guard, the link or the task is
    // set up.
    if (auto u = tunnel::connectURL(relay); !u) return tw::Fail(u.error());
  }

  if (!cfg.PublicAdmin) {
    if (auto** router = std::any_cast<tw::apis::Router*>(&e.router); router && *router) {
      (*router)->Bind(adminguard::Guard());
    }
  }

  if (auto r = e.Next(); !r) return r;

  // The serve chain has set the local server's handler by now; the tunnel's
  // server takes it.
  std::shared_ptr<RelayLink> link;
  if (server) link = std::make_shared<RelayLink>(*server);

  // Stops the link before releasing the lock, then lets the remaining terminate handlers run.
  app.OnTerminate().Bind({[lock, link](tw::core::TerminateEvent& te) -> tw::Result<> {
                            if (link) link->Stop();
                            lock->Release();
                            return te.Next();
                          },
                          "", 0});

  PrintStartMessage(cfg, *state, relay, hasToken, dataDir);

  // Without a local server there is no link, so the relay task is not started even when a relay is
  // set.
  if (!relay.empty() && link) {
    StartRelayTask(*link, RelayTask{relay, token, dataDir, cfg.Version, cfg.MetricsInterval});
  }
  return tw::Ok();
}

}  // namespace

void Register(tw::core::App& app, Config config) {
  app.OnBootstrap().Bind({[](tw::core::BootstrapEvent& e) -> tw::Result<> {
                            // IgnoreInGit runs only after the rest of the bootstrap chain has
                            // succeeded.
                            if (auto r = e.Next(); !r) return r;
                            return IgnoreInGit(e.app->DataDir());
                          },
                          "", 0});
  app.OnServe().Bind({[cfg = std::move(config)](tw::core::ServeEvent& e) { return Serve(e, cfg); },
                      kServeHandlerId, 0});
}

}  // namespace kelpford::device
