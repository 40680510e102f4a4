// Linking this device to a backend at the relay, in one of two ways:
// pairing (the device shows a link and a code, the owner approves it in the
// web app, the device polls until then) or connecting with a one-time code
// the web app gave the owner. Either way the new device token, the app's
// name and public URL end up in device.json.
#pragma once

#include <cstdio>
#include <string>

#include "kelpford/device/state.h"
#include "kelpford/relayapi/client.h"
#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"

namespace kelpford::device {

// The relay named in the RelayFor error as an example.
inline constexpr const char* kRelayExample = "wss://relay.kelpford.app";

// The --relay flag when given, else the relay in device.json, else an error
// that asks for the flag.
tw::Result<std::string> RelayFor(const std::string& dataDir, const std::string& relayFlag);

// A relay client for the linked relay and token of device.json; an error
// when the device is not linked yet.
tw::Result<relayapi::Client> PairedClient(const std::string& dataDir);

// Starts a pairing at `relay`, or reuses the one device.json holds for that
// relay while it is valid. With an app name the approve link also names the
// app ("app=" and the lower-cased name), on the returned copy only.
tw::Result<PendingPairing> StartPairing(const tw::Context& ctx, const std::string& relay, const std::string& dataDir,
                                        const std::string& appName);

struct PairingCheck {
  std::string Status;  // "approved", "expired", or what the relay said ("pending")
  device::State State;
};

// Asks the relay about the pending pairing. An approval saves the link
// (printing the connected lines to `out`); an expiry drops the pairing.
tw::Result<PairingCheck> CheckPairing(const tw::Context& ctx, const std::string& dataDir, std::FILE* out);

// Pairs until the owner approves: shows the link and code on `out`, polls
// every 2 seconds, shows a new code when one expires and retries a failed
// start after 10 seconds. Returns the linked state, or the context's error
// once it ends, the relay's rejection of the pairing token, or the error of
// a device.json that cannot be read (waiting would not mend it).
tw::Result<State> Pair(const tw::Context& ctx, const std::string& relay, const std::string& dataDir, std::FILE* out);

// Redeems a one-time connect code with a new device token and saves the
// link. Refuses while a serving process holds the data folder.
tw::Result<State> Connect(const tw::Context& ctx, const std::string& relay, const std::string& code,
                          const std::string& dataDir, std::FILE* out);

// Stores the link in `state` (creating the recovery code on the first link),
// saves it and tells the user on `out`.
tw::Result<State> SaveLink(const std::string& dataDir, const std::string& relay, const std::string& token,
                           const std::string& app, const std::string& appURL, State state, std::FILE* out);

// The approve URL shown for `appName`: "app=" and the lower-cased,
// query-escaped name appended, unless the URL names an app already.
std::string ApproveURLFor(const std::string& approveURL, const std::string& appName);

// How long a pairing is still valid, rounded to the nearest minute, in the
// "15m0s" notation.
std::string RemainingValidity(std::chrono::system_clock::time_point expires,
                              std::chrono::system_clock::time_point now);

}  // namespace kelpford::device
