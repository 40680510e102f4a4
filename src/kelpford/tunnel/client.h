// Client: keeps the device's tunnel to the relay up. Each round dials (15 s
// limit), serves the session's streams until it ends, then waits with a
// jittered backoff before the next round; only cancelling the context ends
// the loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"
#include "tw/tools/http/stream.h"
#include "tw/tools/logger/logger.h"

namespace kelpford::tunnel {

class Client {
 public:
  std::string RelayURL;
  std::string Token;
  // Serves the streams accepted from a session until accepting fails.
  std::function<tw::Result<>(tw::http::StreamListener&)> Serve;
  // Where the loop's own lines go; none: the default logger.
  std::optional<tw::logger::Logger> Logger;
  // Told true when a session is up and false when it has ended.
  std::function<void(bool)> OnState;

  // The reconnect loop; returns only once `ctx` is cancelled.
  void Run(const tw::Context& ctx);

  // How one round ended.
  enum class Outcome { Rejected, Disconnected, DialFailed };

  // The backoff after a round: 30 s after a rejected token, 1 s after a
  // session that was up, unchanged after a failed dial.
  static std::chrono::milliseconds AdjustBackoff(Outcome outcome, std::chrono::milliseconds backoff);
  // The next round's backoff: doubled, at most 30 s.
  static std::chrono::milliseconds NextBackoff(std::chrono::milliseconds backoff);
  // The wait before the next round: half the backoff plus a uniform draw
  // from zero to half the backoff, both ends included.
  static std::chrono::milliseconds Jitter(std::chrono::milliseconds backoff, std::mt19937_64& rng);

  static constexpr std::chrono::milliseconds kDialTimeout{15000};
  static constexpr std::chrono::milliseconds kMaxBackoff{30000};

 private:
  // One round: Outcome and the error it ended with.
  std::pair<Outcome, std::optional<tw::Error>> RunOnce(const tw::Context& ctx);
  const tw::logger::Logger& Log() const;
};

}  // namespace kelpford::tunnel
