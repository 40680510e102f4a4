// The server's internals shared by server.cpp and the connection code:
// event-loop workers, the pooled coroutine stacks and the server core.
// Only the files that do the I/O include this header (it pulls in Asio).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/context/stack_context.hpp>

#include "tw/tools/http/server.h"

namespace tw::http {

namespace net = boost::asio;

// Coroutine stacks of a fixed size below a guard page, reused LIFO. Free
// stacks that stayed unused through a whole sweep interval give their deep
// pages back to the system (once); the few on top always stay warm. The
// pool keeps at most `cap` free stacks. One pool per worker, used only on
// that worker's thread.
class StackPool {
 public:
  static constexpr std::chrono::milliseconds kSweepInterval{1000};

  explicit StackPool(size_t size, size_t warm = 16, size_t cap = 256);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  boost::context::stack_context Allocate();
  void Deallocate(boost::context::stack_context& sc);
  // Trims the stacks that no allocation reached since the last sweep.
  // Deallocate calls it once per interval; tests call it directly.
  void Sweep();

  size_t FreeCount() const { return free_.size(); }
  size_t TrimmedCount() const;

 private:
  size_t size_;
  size_t page_;
  size_t warm_;
  size_t cap_;
  struct Free {
    boost::context::stack_context sc;
    bool trimmed;
  };
  std::vector<Free> free_;
  // The fewest free stacks since the last sweep: LIFO reuse means the ones
  // below this mark were not touched in the interval.
  size_t lowWater_ = 0;
  std::chrono::steady_clock::time_point nextSweep_;
};

// The stack allocator handed to spawn: a handle on a worker's pool.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context allocate() { return pool->Allocate(); }
  void deallocate(boost::context::stack_context& sc) { pool->Deallocate(sc); }
};

// A connection as the worker sees it, for shutdown.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Waiting for the next request (no request in progress).
  virtual bool Idle() const = 0;
  virtual void Close() = 0;
  // Ends a response that is being fed after its handler (see Feed)
  // cleanly; nothing otherwise.
  virtual void EndFeed() {}
};

struct Worker {
  Worker(Server::Core& c, size_t stackBytes) : core(c), stacks(stackBytes) {}
  Server::Core& core;
  // Declared before the event loop, so that connections destroyed with the
  // loop's pending handlers still find their registry.
  std::unordered_set<ConnectionBase*> conns;
  StackPool stacks;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  bool closing = false;  // touched on the worker's thread only
};

struct TlsServerState;

struct Server::Core {
  explicit Core(ServerConfig c) : cfg(std::move(c)) {}
  ServerConfig cfg;
  Handler handler;
  Context requestContext = Context::Background();
  context::CancelFunc cancelRequests;

  // Declared before the workers: handlers still on the pool post to them.
  std::unique_ptr<net::thread_pool> blocking;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<net::ip::tcp::acceptor> acceptor;
  std::shared_ptr<TlsServerState> tls;  // set when serving TLS
  size_t next = 0;  // round-robin position, acceptor thread only
  size_t nextStream = 0;  // round-robin position of streams, under mu
  std::unordered_set<StreamListener*> streamListeners;  // under mu

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests being handled
  int running = 0;  // worker threads still running
  bool started = false;  // event loops running
  bool serving = false;  // a TCP listener is served
  bool closed = false;

  // Starts the event loops and the blocking pool once; `mu` is held.
  void StartWorkersLocked();
  // Waits for the event loops' threads and the blocking pool to end.
  void JoinWorkers();

  void Log(std::string_view line) const;
  void RequestStarted();
  void RequestEnded();
  void Accept();
};

// Starts serving an accepted TCP connection on worker `w` (its thread).
void StartTcpConnection(Worker& w, net::ip::tcp::socket socket);
// The TLS context of a server serving TLS (tls_connection.cpp).
Result<std::shared_ptr<TlsServerState>> NewTlsServerState(std::shared_ptr<TlsConfig> cfg);
// Starts the TLS handshake of an accepted TCP connection on worker `w`.
void StartTlsConnection(Worker& w, TlsServerState& tls, net::ip::tcp::socket socket, std::string remote);
// Starts serving an accepted stream on worker `w` (its thread).
void StartStreamConnection(Worker& w, std::unique_ptr<Stream> stream);

}  // namespace tw::http
