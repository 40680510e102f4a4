// The server's event loops, accept loop, coroutine stacks and shutdown; the
// TCP instance of Connection. The only file of the server that sees Asio
// and Beast besides the connection template it instantiates.
#include "tw/tools/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>

#include "tw/tools/http/connection.h"
#include "tw/tools/http/stream_socket.h"

namespace tw::http {

// ---- coroutine stacks ----

StackPool::StackPool(size_t size, size_t warm, size_t cap) : warm_(warm), cap_(cap) {
  page_ = size_t(::sysconf(_SC_PAGESIZE));
  size_ = (size + page_ - 1) / page_ * page_;
}

StackPool::~StackPool() {
  for (auto& f : free_) ::munmap(static_cast<char*>(f.sc.sp) - f.sc.size - page_, f.sc.size + page_);
}

boost::context::stack_context StackPool::Allocate() {
  if (!free_.empty()) {
    auto sc = free_.back().sc;
    free_.pop_back();
    lowWater_ = std::min(lowWater_, free_.size());
    return sc;
  }
  lowWater_ = 0;
  void* base = ::mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(base, page_, PROT_NONE);  // the guard page below the stack
  boost::context::stack_context sc;
  sc.size = size_;
  sc.sp = static_cast<char*>(base) + page_ + size_;
  return sc;
}

void StackPool::Deallocate(boost::context::stack_context& sc) {
  char* top = static_cast<char*>(sc.sp);
  if (free_.size() >= cap_) {
    ::munmap(top - sc.size - page_, sc.size + page_);
    return;
  }
  free_.push_back({sc, false});
  // Trimming on a timer, not on every push: under load the number of
  // stacks in use swings by dozens, and a stack trimmed at each swing
  // faults its pages back in on the next request.
  if (free_.size() > warm_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= nextSweep_) {
      Sweep();
      nextSweep_ = now + kSweepInterval;
    }
  }
}

void StackPool::Sweep() {
  // The stacks below the low-water mark (and below the warm top) idled
  // through the interval; each gives back what a deep call touched,
  // keeping its top 16 KiB.
  constexpr size_t keep = 16 * 1024;
  size_t idle = std::min(lowWater_, free_.size() > warm_ ? free_.size() - warm_ : 0);
  for (size_t i = 0; i < idle; ++i) {
    Free& f = free_[i];
    if (!f.trimmed && f.sc.size > keep) {
      ::madvise(static_cast<char*>(f.sc.sp) - f.sc.size, f.sc.size - keep, MADV_DONTNEED);
    }
    f.trimmed = true;
  }
  lowWater_ = free_.size();
}

size_t StackPool::TrimmedCount() const {
  return size_t(std::count_if(free_.begin(), free_.end(), [](const Free& f) { return f.trimmed; }));
}

// ---- crash reports ----

namespace {

// A stack overflow on a guarded stack is a bare segfault; say what it
// probably was before the process dies of it.
void OnCrashSignal(int sig) {
  static const char msg[] =
      "fatal: segmentation fault in a server thread (a request handler may have overflowed its stack)\n";
  if (sig == SIGSEGV || sig == SIGBUS) {
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallCrashHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnCrashSignal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

// Gives the calling thread an alternate signal stack, so the crash handler
// can run when the thread's own stack is what overflowed.
struct AltStack {
  AltStack() : mem(static_cast<char*>(std::malloc(kSize))) {
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = kSize;
    ::sigaltstack(&st, nullptr);
  }
  ~AltStack() {
    stack_t st{};
    st.ss_flags = SS_DISABLE;
    ::sigaltstack(&st, nullptr);
    std::free(mem);
  }
  static constexpr size_t kSize = 64 * 1024;
  char* mem;
};

std::string EndpointText(const net::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// ---- core ----

void Server::Core::Log(std::string_view line) const {
  if (cfg.errorLog) cfg.errorLog(line);
}

void Server::Core::RequestStarted() {
  std::lock_guard lk(mu);
  ++active;
}

void Server::Core::RequestEnded() {
  std::lock_guard lk(mu);
  if (--active == 0) cv.notify_all();
}

void StartTcpConnection(Worker& w, net::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(ep);
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  if (w.core.tls) return StartTlsConnection(w, *w.core.tls, std::move(socket), std::move(remote));
  auto c = std::make_shared<Connection<net::ip::tcp::socket>>(w, std::move(socket), std::move(remote), false);
  c->Start();
}

void StartStreamConnection(Worker& w, std::unique_ptr<Stream> stream) {
  std::string remote = stream->RemoteAddr();
  auto c = std::make_shared<Connection<StreamSocket>>(w, StreamSocket(w.ioc, std::move(stream)), std::move(remote), false);
  c->Start();
}

void Server::Core::StartWorkersLocked() {
  if (started) return;
  started = true;
  auto [ctx, cancel] = context::WithCancel(cfg.baseContext);
  requestContext = ctx;
  cancelRequests = cancel;
  blocking = std::make_unique<net::thread_pool>(cfg.blockingThreads ? cfg.blockingThreads : 4);
  unsigned n = cfg.threads ? cfg.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>(*this, cfg.stackBytes);
    w->work.emplace(w->ioc.get_executor());
    workers.push_back(std::move(w));
  }
  InstallCrashHandler();
  running = int(n);
  for (auto& w : workers) {
    w->thread = std::thread([this, wp = w.get()] {
      AltStack alt;
      for (;;) {
        try {
          wp->ioc.run();
          break;
        } catch (const std::exception& e) {
          Log(fmt::format("http: event loop: {}", e.what()));
        }
      }
      std::lock_guard lk(mu);
      if (--running == 0) cv.notify_all();
    });
  }
}

void Server::Core::JoinWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu);
    for (auto& w : workers) {
      if (w->thread.joinable()) threads.push_back(std::move(w->thread));
    }
  }
  for (auto& t : threads) t.join();
  // Work still on the blocking pool ends before the loops it resumes on go.
  if (blocking) blocking->join();
}

void Server::Core::Accept() {
  Worker& target = *workers[next++ % workers.size()];
  acceptor->async_accept(target.ioc, [this, &target](boost::system::error_code ec, net::ip::tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      Log(fmt::format("http: accept error: {}", ec.message()));
      // Out of descriptors and the like: breathe before trying again.
      auto timer = std::make_shared<net::steady_timer>(workers[0]->ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](boost::system::error_code e) {
        if (!e && acceptor->is_open()) Accept();
      });
      return;
    }
    net::post(target.ioc, [&target, s = std::move(s)]() mutable { StartTcpConnection(target, std::move(s)); });
    Accept();
  });
}

// ---- server ----

Server::Server(ServerConfig config) : core_(std::make_unique<Core>(std::move(config))) {}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  // Serve has returned by now when it ran; streams served without it leave
  // their event loops to be joined here.
  core_->JoinWorkers();
}

ServerConfig& Server::Config() { return core_->cfg; }
void Server::SetHandler(Handler h) { core_->handler = std::move(h); }
const Handler& Server::GetHandler() const { return core_->handler; }

Result<> Server::Serve(Listener listener) {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return Ok();
    if (c.serving) return Fail("http: the server is already serving");
    if (!listener.valid()) return Fail("http: invalid listener");
    if (!c.handler) return Fail("http: no handler");
    if (c.cfg.tls) {
      auto tls = NewTlsServerState(c.cfg.tls);
      if (!tls) return Fail(tls.error());
      c.tls = std::move(*tls);
    }
    c.serving = true;
    c.StartWorkersLocked();
    c.acceptor = std::make_unique<net::ip::tcp::acceptor>(c.workers[0]->ioc);
    boost::system::error_code ec;
    auto proto = listener.family() == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4();
    c.acceptor->assign(proto, listener.Release(), ec);
    if (ec) {
      c.serving = false;
      return Fail(fmt::format("http: adopting the listener: {}", ec.message()));
    }
    net::post(c.workers[0]->ioc, [&c] { c.Accept(); });
  }
  c.JoinWorkers();
  return Ok();
}

Result<> Server::ServeStreams(StreamListener& listener) {
  Core& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return Ok();
    if (!c.handler) return Fail("http: no handler");
    c.StartWorkersLocked();
    c.streamListeners.insert(&listener);
  }
  for (;;) {
    auto accepted = listener.Accept();
    std::lock_guard lk(c.mu);
    if (!accepted || c.closed) {
      c.streamListeners.erase(&listener);
      if (c.closed) return Ok();
      return Fail(accepted.error());
    }
    Worker& target = *c.workers[c.nextStream++ % c.workers.size()];
    net::post(target.ioc, [&target, s = std::move(*accepted)]() mutable { StartStreamConnection(target, std::move(s)); });
  }
}

void Server::Shutdown(std::chrono::milliseconds limit) {
  Core& c = *core_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return;
    c.closed = true;
    if (!c.started) return;
    for (auto* l : c.streamListeners) l->Close();
  }
  // Stop accepting, close the idle connections, end the fed streams.
  net::post(c.workers[0]->ioc, [&c] {
    boost::system::error_code ec;
    if (c.acceptor) c.acceptor->close(ec);
  });
  for (auto& w : c.workers) {
    net::post(w->ioc, [wp = w.get()] {
      wp->closing = true;
      std::vector<ConnectionBase*> idle;
      for (auto* conn : wp->conns) {
        if (conn->Idle()) idle.push_back(conn);
      }
      for (auto* conn : idle) conn->Close();
      // Streams fed after their handlers finish their bodies and close.
      std::vector<ConnectionBase*> busy(wp->conns.begin(), wp->conns.end());
      for (auto* conn : busy) conn->EndFeed();
    });
  }
  // Let the active requests finish in time.
  {
    std::unique_lock lk(c.mu);
    c.cv.wait_until(lk, deadline, [&c] { return c.active == 0; });
  }
  // Then end everything still open.
  c.cancelRequests();
  for (auto& w : c.workers) {
    net::post(w->ioc, [wp = w.get()] {
      std::vector<ConnectionBase*> all(wp->conns.begin(), wp->conns.end());
      for (auto* conn : all) conn->Close();
      wp->work.reset();
    });
  }
  std::unique_lock lk(c.mu);
  if (!c.cv.wait_for(lk, std::chrono::milliseconds(250), [&c] { return c.running == 0; })) {
    for (auto& w : c.workers) w->ioc.stop();
  }
}

}  // namespace tw::http
