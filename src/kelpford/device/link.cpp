/*
 * Drives the device's link to a relay and keeps device.json in step with it. Pairing starts with
 * StartPairing, which asks the relay for a code and saves it as the pending pairing. CheckPairing
 * then polls the relay and, on approval, hands over to SaveLink, and Pair loops over both. Connect
 * instead redeems a one-time code while holding the data-folder lock, and it also ends in
 * SaveLink. Every step rereads device.json through ReadState, so each works from the file as last
 * saved, not from a copy held in memory.
 */
#include "kelpford/device/link.h"

#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "kelpford/device/lock.h"
#include "kelpford/device/secrets.h"
#include "tw/tools/logger/logger.h"
#include "tw/tools/types/duration.h"

namespace kelpford::device {

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr auto kPollEvery = 2s;
constexpr auto kRetryStartAfter = 10s;

// The machine's host name; empty when it cannot be read.
std::string HostName() {
  // The buffer is one byte past HOST_NAME_MAX and zero-filled; passing one less than its size
  // keeps a final NUL even when the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

void Print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// device.json, with the file named in a failure.
tw::Result<State> ReadState(const std::string& dataDir) {
  auto state = LoadState(dataDir);
  if (!state) return tw::Fail(tw::Errorf("reading {}: {}", kStateFile, state.error()));
  return state;
}

// Gives the context's own error once it has ended, with Canceled as the fallback when it reports
// none.
tw::Error ContextError(const tw::Context& ctx) { return ctx.Err().value_or(tw::context::Canceled()); }

}  // namespace

std::string ApproveURLFor(const std::string& approveURL, const std::string& appName) {
  if (appName.empty() || approveURL.find("app=") != std::string::npos) return approveURL;
  // A fragment stays at the end; "?" starts the query when there is none.
  size_t hash = approveURL.find('#');
  // For "/approve#top" and "My App": head is "/approve", tail is "#top" and the separator is '?',
  // giving "/approve?app=" plus the escaped "my app", then "#top".
  std::string head = approveURL.substr(0, hash);
  std::string tail = hash == std::string::npos ? "" : approveURL.substr(hash);
  char sep = head.find('?') == std::string::npos ? '?' : '&';
  return head + sep + "app=" + relayapi::QueryEscape(Lower(appName)) + tail;
}

std::string RemainingValidity(SysClock::time_point expires, SysClock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(expires - now);
  // Halves away from zero, as a person reads "about 15 minutes".
  auto minutes = (left.count() >= 0 ? left + 30s : left - 30s) / 1min;
  return tw::types::FormatDuration(std::chrono::minutes(minutes));
}

tw::Result<std::string> RelayFor(const std::string& dataDir, const std::string& relayFlag) {
  if (!relayFlag.empty()) return relayFlag;
  auto state = ReadState(dataDir);
  if (!state) return tw::Fail(state.error());
  if (!state->Relay.empty()) return state->Relay;
  return tw::Fail(fmt::format("which relay? pass --relay, e.g. --relay {}", kRelayExample));
}

tw::Result<relayapi::Client> PairedClient(const std::string& dataDir) {
  auto state = ReadState(dataDir);
  if (!state) return tw::Fail(state.error());
  if (state->Token.empty()) return tw::Fail(std::string("this device isn't paired with an app yet; run `kelpford pair` first"));
  return relayapi::NewClient(state->Relay, state->Token);
}

tw::Result<PendingPairing> StartPairing(const tw::Context& ctx, const std::string& relay, const std::string& dataDir,
                                        const std::string& appName) {
  auto state = ReadState(dataDir);
  if (!state) return tw::Fail(state.error());
  // A pairing saved for the same relay and not yet expired is reused, so a restart shows the same
  // code and polls with the token whose hash the relay already holds; the app name changes only
  // the returned URL.
  if (state->Pending && state->Pending->Relay == relay && SysClock::now() < state->Pending->Expires) {
    PendingPairing p = *state->Pending;
    p.ApproveURL = ApproveURLFor(p.ApproveURL, appName);
    return p;
  }

  // Only the hash of the new token goes to the relay; the token itself is kept in the pending
  // pairing so CheckPairing can poll with it and SaveLink can store it.
  std::string token = NewDeviceToken();
  auto client = relayapi::NewClient(relay, token);
  if (!client) return tw::Fail(client.error());
  auto pairing = client->StartPairing(ctx, {relayapi::HashToken(token), HostName(), appName});
  if (!pairing) return tw::Fail(pairing.error());

  PendingPairing p{relay, pairing->ID, pairing->Code, pairing->ApproveURL, pairing->Expires, token};
  state->Pending = p;
  if (auto r = state->Save(dataDir); !r) return tw::Fail(r.error());
  return p;
}

tw::Result<PairingCheck> CheckPairing(const tw::Context& ctx, const std::string& dataDir, std::FILE* out) {
  auto state = ReadState(dataDir);
  if (!state) return tw::Fail(state.error());
  if (!state->Pending) {
    // With nothing pending but a token saved, an earlier check already linked the device, so this
    // counts as approved.
    if (!state->Token.empty()) return PairingCheck{"approved", std::move(*state)};
    return tw::Fail(std::string("no pairing is waiting for approval"));
  }
  const PendingPairing pending = *state->Pending;
  auto client = relayapi::NewClient(pending.Relay, pending.Token);
  if (!client) return tw::Fail(client.error());
  auto answer = client->PairingStatus(ctx, pending.ID);
  if (!answer) return tw::Fail(answer.error());

  std::string status = answer->Status;
  // A "pending" answer from the relay past the saved expiry is treated as expired, so the pairing
  // is dropped and Pair shows a fresh code.
  if (status == "pending" && SysClock::now() >= pending.Expires) status = "expired";
  if (status == "expired") {
    state->Pending.reset();
    if (auto r = state->Save(dataDir); !r) return tw::Fail(r.error());
    return PairingCheck{status, std::move(*state)};
  }
  if (status == "approved") {
    // The pending pairing is cleared in the state that SaveLink saves, so one write stores the
    // link and drops the pairing together.
    state->Pending.reset();
    auto linked = SaveLink(dataDir, pending.Relay, pending.Token, answer->App, answer->AppURL, std::move(*state), out);
    if (!linked) return tw::Fail(linked.error());
    return PairingCheck{status, std::move(*linked)};
  }
  return PairingCheck{status, std::move(*state)};
}

tw::Result<State> Pair(const tw::Context& ctx, const std::string& relay, const std::string& dataDir, std::FILE* out) {
  auto& log = tw::logger::Default();
  for (;;) {
    // An unreadable device.json ends Pair at once, with no retry; StartPairing failures below are
    // retried instead.
    if (auto state = ReadState(dataDir); !state) return tw::Fail(state.error());
    auto pending = StartPairing(ctx, relay, dataDir, "");
    if (!pending) {
      if (ctx.Done()) return tw::Fail(ContextError(ctx));
      log.Warn("could not start pairing; retrying", {{"relay", relay}, {"error", pending.error()}});
      if (!ctx.SleepFor(kRetryStartAfter)) return tw::Fail(ContextError(ctx));
      continue;
    }

    Print(out, fmt::format("\n  To put this app online, open this link and sign in:\n\n    {}\n\n  Code: {} (valid for {})\n\n",
                           pending->ApproveURL, pending->Code, RemainingValidity(pending->Expires, SysClock::now())));
    log.Info("waiting for the owner to approve this device", {{"code", pending->Code}, {"url", pending->ApproveURL}});

    for (;;) {
      if (!ctx.SleepFor(kPollEvery)) return tw::Fail(ContextError(ctx));
      auto check = CheckPairing(ctx, dataDir, out);
      if (!check) {
        if (ctx.Done()) return tw::Fail(ContextError(ctx));
        // A rejection ends Pair; other check failures are only logged, and polling goes on while
        // the code is still valid.
        if (check.error().Is(relayapi::ErrRejected())) return tw::Fail(check.error());
        log.Debug("checking the pairing", {{"error", check.error()}});
        // A relay that keeps failing past the code's validity (it lost the
        // pairing, say) would otherwise be polled for ever with a dead code.
        if (SysClock::now() < pending->Expires) continue;
      } else if (check->Status == "approved") {
        return std::move(check->State);
      } else if (check->Status != "expired") {
        continue;
      }
      // Reached on an expired status, or on a failed check after expiry. The outer loop then
      // starts a new pairing, and StartPairing will not reuse the expired one.
      log.Info("the pairing code expired; showing a new one");
      break;
    }
  }
}

tw::Result<State> Connect(const tw::Context& ctx, const std::string& relay, const std::string& code,
                          const std::string& dataDir, std::FILE* out) {
  // The lock lives in `lock` until Connect returns, so no serving process can rewrite device.json
  // while the link is saved.
  auto lock = LockDataDir(dataDir);
  if (!lock) {
    if (lock.error().Is(ErrDataDirLocked())) {
      return tw::Fail(tw::Error::Wrapped("the app is running; stop it first, connect, then start it again",
                                         lock.error()));
    }
    return tw::Fail(lock.error());
  }
  auto state = ReadState(dataDir);
  if (!state) return tw::Fail(state.error());

  std::string token = NewDeviceToken();
  auto client = relayapi::NewClient(relay, token);
  if (!client) return tw::Fail(client.error());
  auto linked = client->RedeemConnectCode(ctx, {code, relayapi::HashToken(token), HostName()});
  if (!linked) return tw::Fail(linked.error());
  return SaveLink(dataDir, relay, token, linked->App, linked->AppURL, std::move(*state), out);
}

tw::Result<State> SaveLink(const std::string& dataDir, const std::string& relay, const std::string& token,
                           const std::string& app, const std::string& appURL, State state, std::FILE* out) {
  // A recovery code is made only on the first link and kept across relinks, and it is printed only
  // when it is new.
  bool newCode = state.RecoveryCode.empty();
  if (newCode) state.RecoveryCode = NewRecoveryCode();
  state.Relay = relay;
  state.App = app;
  state.AppURL = appURL;
  state.Token = token;
  if (auto r = state.Save(dataDir); !r) return tw::Fail(r.error());

  std::string text = fmt::format("\n  Connected: this device serves {} at {}\n", app, appURL);
  if (newCode) {
    text += fmt::format(
        "\n  Backup recovery code: {}\n  Save it somewhere safe. You need it to restore backups on another device.\n"
        "  (Show it again with: kelpford backup recovery-code)\n",
        state.RecoveryCode);
  }
  text += "\n";
  Print(out, text);
  tw::logger::Default().Info("connected", {{"app", app}, {"url", appURL}});
  return state;
}

}  // namespace kelpford::device
