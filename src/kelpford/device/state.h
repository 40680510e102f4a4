// State: what device.json in the data folder remembers about this device's
// link to a relay (relay, app, token, recovery code, a pairing waiting for
// approval) and the local address of the last `serve`. The file is replaced
// whole on every save, so a reader sees either the old or the new content.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tw/tools/errors/error.h"

namespace kelpford::device {

inline constexpr const char* kStateFile = "device.json";

// A pairing started at a relay and waiting for the owner's approval.
struct PendingPairing {
  std::string Relay;
  std::string ID;
  std::string Code;
  std::string ApproveURL;
  std::chrono::system_clock::time_point Expires{};
  std::string Token;  // the device token generated for this pairing

  bool operator==(const PendingPairing&) const = default;
};

struct State {
  std::string Relay;         // the relay URL the device is linked to
  std::string App;           // the backend's name at the relay
  std::string AppURL;        // the backend's public URL
  std::string Token;         // the device token; non-empty: linked
  std::string RecoveryCode;  // the passphrase of the device backups
  std::string Local;         // the local base URL of the last serve
  std::optional<PendingPairing> Pending;

  bool Linked() const { return !Token.empty(); }

  // Writes <dataDir>/device.json (mode 0600) through a temporary file in
  // the same folder that is synced and then renamed over it. Creates the
  // data folder (mode 0755) when needed.
  tw::Result<> Save(const std::string& dataDir) const;

  bool operator==(const State&) const = default;
};

// Reads <dataDir>/device.json. A missing file is an empty state; a file
// that cannot be read or is not a valid state is an error (the file is left
// as it is).
tw::Result<State> LoadState(const std::string& dataDir);

// RFC 3339 in UTC, as device.json writes times: fractional seconds only
// when not zero, without trailing zeros.
std::string FormatTime(std::chrono::system_clock::time_point t);

// The JSON form of device.json: two-space indentation, a final newline,
// empty values left out.
std::string EncodeState(const State& s);
tw::Result<State> DecodeState(std::string_view text);

}  // namespace kelpford::device
