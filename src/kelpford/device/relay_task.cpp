/*
 * Starts the relay side of a serving device as one device task. It pairs first when no token is
 * given, makes sure a recovery code is saved, then starts the tunnel and the metrics loop as
 * further tasks on the same RelayLink.
 */
#include "kelpford/device/relay_task.h"

#include "kelpford/device/link.h"
#include "kelpford/device/metrics.h"
#include "kelpford/device/secrets.h"
#include "kelpford/device/state.h"
#include "tw/tools/logger/logger.h"

namespace kelpford::device {

namespace {

void Run(RelayLink& link, const RelayTask& task, const tw::Context& ctx) {
  const auto& log = tw::logger::Default();
  std::string token = task.Token;
  // Pairing runs until the owner approves (or the device stops); its
  // prompts go to standard error so standard output keeps the start and
  // online lines.
  auto state = token.empty() ? Pair(ctx, task.Relay, task.DataDir, stderr) : LoadState(task.DataDir);
  if (!state) {
    // An error after the context has ended comes from the device stopping, so it is not logged.
    if (!ctx.Done()) log.Error(token.empty() ? "pairing failed" : "reading device.json", {{"error", state.error()}});
    return;
  }
  if (token.empty()) token = state->Token;

  if (state->RecoveryCode.empty()) {
    state->RecoveryCode = NewRecoveryCode();
    if (auto saved = state->Save(task.DataDir); !saved) {
      log.Error("saving the backup recovery code", {{"error", saved.error()}});
      return;
    }
    log.Info("created a backup recovery code; show it with `kelpford backup recovery-code`");
  }

  auto client = relayapi::NewClient(task.Relay, token);
  if (!client) {
    log.Error("relay client", {{"error", client.error()}});
    return;
  }

  link.StartTunnel(task.Relay, token, OnlineLines(state->AppURL));
  link.Go([c = std::move(*client), dataDir = task.DataDir, interval = task.MetricsInterval,
           version = task.Version](const tw::Context& mctx) { RunMetrics(mctx, c, dataDir, interval, version); });
}

}  // namespace

void StartRelayTask(RelayLink& link, RelayTask task) {
  // Run itself is a device task, so Stop also waits for a pairing still in progress. The tasks it
  // starts are counted before it ends, so the count never drops to zero between them.
  link.Go([&link, task = std::move(task)](const tw::Context& ctx) { Run(link, task, ctx); });
}

}  // namespace kelpford::device
