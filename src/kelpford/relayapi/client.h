// The relay client: the device's side of the relay's HTTP API under /v1/
// (pairings, connect codes, metrics, backups, info). One place sends every
// request and turns the relay's answers into values or errors: 401 is
// ErrRejected, any other failure status an Error with the relay's message.
// A Client holds no mutable state and may be shared between threads; every
// call is bounded only by the context it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kelpford/relayapi/transfer.h"
#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"

namespace kelpford::relayapi {

using TimePoint = std::chrono::system_clock::time_point;

// The error of every 401 answer: "relay rejected the device token".
// Callers test for it with Is().
const tw::Error& ErrRejected();

// A relay answer that is neither 2xx nor 401; the payload of the tw::Error
// such answers give ("relay answered %d: %s").
struct Error {
  int Status = 0;
  std::string Message;
};
// The relay error in `err`'s chain, or null.
const Error* AsError(const tw::Error& err);

// The relay URL (ws, wss, http or https) as the base of HTTP calls: ws
// becomes http and wss https, one trailing "/" of the path, the query and
// the fragment are dropped.
tw::Result<std::string> BaseURL(std::string_view relayURL);

// SHA-256 of the token, 64 lower-case hex digits: what the relay stores.
std::string HashToken(std::string_view token);

// Percent-encodes `s` as one path segment.
std::string PathEscape(std::string_view s);

// Form encoding of a query key or value: unreserved characters stay, a
// blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

struct PairingRequest {
  std::string TokenHash;
  std::string DeviceName;
  std::string App;  // left out when empty
};

struct Pairing {
  std::string ID;
  std::string Code;
  std::string ApproveURL;
  TimePoint Expires{};
};

struct PairingStatus {
  std::string Status;  // "pending", "approved" or "expired"
  std::string App;
  std::string AppURL;
};

struct ConnectRequest {
  std::string Code;
  std::string TokenHash;
  std::string DeviceName;
};

struct ConnectResult {
  std::string App;
  std::string AppURL;
};

struct Backup {
  std::string ID;
  int64_t Size = 0;
  TimePoint Created{};
};

// A metrics report; the optional members are left out when not known.
struct Metrics {
  uint64_t DiskFree = 0;
  uint64_t DiskTotal = 0;
  std::optional<int> Battery;
  std::optional<bool> Charging;
  std::optional<bool> OnPower;
  std::string OS;
  std::string Version;
};

struct RelayInfo {
  std::string SiteURL;
};

// The body of an answer, read as it arrives. Destroying it ends the
// exchange.
class Body {
 public:
  explicit Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  // Up to `n` bytes; 0 at the end.
  tw::Result<size_t> Read(char* buf, size_t n) { return t_->Read(buf, n); }
  void Close() { t_->Close(); }

 private:
  std::unique_ptr<Transfer> t_;
};

// A 2xx answer whose body the caller reads.
struct Response {
  int Status = 0;
  std::unique_ptr<relayapi::Body> Body;
};

class Client;

// A client for the relay at `relayURL`: its BaseURL (whose error is
// returned) and the token presented as bearer token (none when empty).
tw::Result<Client> NewClient(std::string_view relayURL, std::string token);

class Client {
 public:
  const std::string& BaseURLText() const { return baseURL_; }

  // The one place that talks HTTP: sends `method` to baseURL + `path` with
  // the given body (none when empty) and maps the answer: 2xx is returned,
  // 401 gives ErrRejected, anything else an Error with at most 4096 bytes of
  // the body as its message (the JSON "message" when there is one).
  tw::Result<Response> Request(const tw::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view contentType, BodyReader body = {}, int64_t bodySize = -1) const;
  // Request, then decodes a 2xx body as JSON into `out` (read and dropped
  // when `out` is null).
  tw::Result<> Send(const tw::Context& ctx, std::string_view method, std::string_view path,
                    std::string_view contentType, BodyReader body, int64_t bodySize, boost::json::value* out) const;
  // Send with `in` as a JSON body (none when null).
  tw::Result<> Do(const tw::Context& ctx, std::string_view method, std::string_view path,
                  const boost::json::value* in, boost::json::value* out) const;

  // POST /v1/pairings
  tw::Result<Pairing> StartPairing(const tw::Context& ctx, const PairingRequest& in) const;
  // GET /v1/pairings/{id}
  tw::Result<relayapi::PairingStatus> PairingStatus(const tw::Context& ctx, std::string_view id) const;
  // POST /v1/connect-codes/redeem
  tw::Result<ConnectResult> RedeemConnectCode(const tw::Context& ctx, const ConnectRequest& in) const;
  // POST /v1/device/metrics
  tw::Result<> SendMetrics(const tw::Context& ctx, const Metrics& m) const;
  // POST /v1/device/backups: the archive from `body` (size -1: unknown).
  tw::Result<Backup> UploadBackup(const tw::Context& ctx, BodyReader body, int64_t size = -1) const;
  // GET /v1/device/backups, newest first.
  tw::Result<std::vector<Backup>> ListBackups(const tw::Context& ctx) const;
  // GET /v1/device/backups/{id}: the archive's bytes as a stream.
  tw::Result<std::unique_ptr<Body>> DownloadBackup(const tw::Context& ctx, std::string_view id) const;
  // GET /v1/info
  tw::Result<RelayInfo> Info(const tw::Context& ctx) const;

 private:
  friend tw::Result<Client> NewClient(std::string_view relayURL, std::string token);
  Client(std::string baseURL, std::string token) : baseURL_(std::move(baseURL)), token_(std::move(token)) {}

  std::string baseURL_;
  std::string token_;
};

}  // namespace kelpford::relayapi
