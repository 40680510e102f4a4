/*
 * Keeps reconnecting to the relay. Run calls RunOnce for each round and logs how the round ended.
 * It then sleeps for a jittered wait taken from the backoff: AdjustBackoff sets the backoff by
 * outcome, Jitter picks the wait, and NextBackoff doubles it for the next round. RunOnce dials
 * under a timeout and hands the session to Serve until the session ends.
 */
#include "kelpford/tunnel/client.h"

#include <algorithm>

#include "kelpford/tunnel/connect_url.h"
#include "kelpford/tunnel/dial.h"

namespace kelpford::tunnel {

using namespace std::chrono_literals;

std::chrono::milliseconds Client::AdjustBackoff(Outcome outcome, std::chrono::milliseconds backoff) {
  switch (outcome) {
    case Outcome::Rejected:
      return kMaxBackoff;
    case Outcome::Disconnected:
      return 1s;
    case Outcome::DialFailed:
      return backoff;
  }
  return backoff;
}

std::chrono::milliseconds Client::NextBackoff(std::chrono::milliseconds backoff) {
  return std::min(backoff * 2, kMaxBackoff);
}

std::chrono::milliseconds Client::Jitter(std::chrono::milliseconds backoff, std::mt19937_64& rng) {
  auto half = backoff / 2;
  std::uniform_int_distribution<int64_t> extra(0, half.count());
  return half + std::chrono::milliseconds(extra(rng));
}

const tw::logger::Logger& Client::Log() const {
  if (Logger) return *Logger;
  return tw::logger::Default();
}

std::pair<Client::Outcome, std::optional<tw::Error>> Client::RunOnce(const tw::Context& ctx) {
  auto [dialCtx, cancelDial] = tw::context::WithTimeout(ctx, kDialTimeout);
  auto session = Dial(dialCtx, RelayURL, Token);
  // The timeout bounds only the dial. Cancelling it at once releases its timer and leaves the
  // session untied to it.
  cancelDial();
  if (!session) {
    if (session.error().Is(ErrRejected())) return {Outcome::Rejected, session.error()};
    return {Outcome::DialFailed, session.error()};
  }
  Log().Info("connected to relay", {{"relay", RelayURL}});
  if (OnState) OnState(true);
  auto s = *session;
  // Closing the session on cancellation makes Serve return, so Run can then see ctx.Done.
  auto id = ctx.OnCancel([s] { s->Close(); });
  tw::Result<> served = Serve ? Serve(*s) : tw::Fail("tunnel: nothing serves the streams");
  s->Close();
  if (OnState) OnState(false);
  ctx.RemoveCallback(id);
  // A round that got a session always counts as Disconnected, even when Serve returned success.
  if (served) return {Outcome::Disconnected, tw::Error("the session ended")};
  return {Outcome::Disconnected, served.error()};
}

void Client::Run(const tw::Context& ctx) {
  std::mt19937_64 rng(std::random_device{}());
  auto backoff = std::chrono::milliseconds(1s);
  for (;;) {
    auto [outcome, err] = RunOnce(ctx);
    // Checked before logging, so a cancelled round ends without a warning.
    if (ctx.Done()) return;
    std::string errText = err ? err->message() : std::string();
    switch (outcome) {
      case Outcome::Rejected:
        Log().Error("relay rejected the device token; check KELPFORD_TOKEN", {{"relay", RelayURL}});
        break;
      case Outcome::Disconnected:
        Log().Warn("disconnected from relay", {{"relay", RelayURL}, {"error", errText}});
        break;
      case Outcome::DialFailed:
        Log().Warn("could not connect to relay", {{"relay", RelayURL}, {"error", errText}});
        break;
    }
    // Starting from 1 s, repeated dial failures wait 0.5–1 s, then 1–2 s, 2–4 s, up to 15–30 s. A
    // session that was up restarts the backoff at 1 s. A rejection jumps to 30 s, and NextBackoff
    // keeps it there.
    backoff = AdjustBackoff(outcome, backoff);
    if (!ctx.SleepFor(Jitter(backoff, rng))) return;
    backoff = NextBackoff(backoff);
  }
}

}  // namespace kelpford::tunnel
