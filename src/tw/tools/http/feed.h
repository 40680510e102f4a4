// Feed: the body of a response that goes on after its handler has returned
// (server-sent events). The handler sends the head, then hands the
// connection a Feed (ResponseWriter::HandOver) and returns, which gives its
// coroutine stack back. The connection then writes what the feed has ready
// from a loop on its event loop that holds no stack while it waits, until
// the feed ends, a timeout passes, the peer goes away or the server shuts
// down.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tw::http {

class Feed {
 public:
  enum class State {
    Open,  // more may come: the connection waits for the next Notify
    End,   // finish the body after what was appended, cleanly
    Drop,  // close the connection now, without writing anything more
  };
  // How the connection was told to look again: there is something to pull
  // (Ready), or the feed wants the connection closed at once even while a
  // write is stuck (Drop).
  enum class Signal { Ready, Drop };
  // Why the stream ended, for the feed's own bookkeeping.
  enum class EndReason {
    Finished,      // the feed said End
    Dropped,       // the feed said Drop (or signalled it)
    IdleTimeout,   // nothing was sent for the idle time
    MaxTimeout,    // the stream's longest life passed
    WriteFailed,   // the peer went away
    Shutdown,      // the server shuts down
  };
  using Notify = std::function<void(Signal)>;

  virtual ~Feed() = default;
  // Called once, on the connection's event loop, when the connection takes
  // the feed over. `notify` may be called from any thread, any number of
  // times; it does nothing once the connection has ended.
  virtual void Attach(Notify notify) = 0;
  // Appends the bytes ready to be sent to `out`. Called on the connection's
  // event loop, never while a write of earlier bytes is in progress.
  virtual State Pull(std::string& out) = 0;
  // The stream has ended; called once, on the connection's event loop
  // (also when it ended before Attach). No Pull follows.
  virtual void Closed(EndReason reason) = 0;
};

// How long a handed-over stream may live. Zero: no limit.
struct FeedTimeouts {
  // The stream ends when nothing was sent for this long.
  std::chrono::milliseconds idle{0};
  // The stream ends this long after it was handed over.
  std::chrono::milliseconds max{0};
};

}  // namespace tw::http
