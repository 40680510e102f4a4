// The WebSocket side of the tunnel: dialling (TCP, TLS, upgrade) and the
// byte stream a session runs on. Each write goes out as one binary message;
// reads return the payloads of consecutive messages. The only file of the
// tunnel that sees Asio and Beast.
#include "kelpford/tunnel/dial.h"

#include <exception>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "kelpford/tunnel/connect_url.h"
#include "kelpford/yamux/transport.h"

namespace kelpford::tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Only these fields are set; the rest keep yamux::Config's defaults. 262144 bytes is 256 KiB.
yamux::Config SessionConfig() {
  yamux::Config c;
  c.acceptBacklog = 256;
  c.enableKeepAlive = true;
  c.keepAliveInterval = std::chrono::seconds(15);
  c.connectionWriteTimeout = std::chrono::seconds(10);
  c.maxStreamWindowSize = 262144;
  c.streamOpenTimeout = std::chrono::seconds(30);
  c.streamCloseTimeout = std::chrono::minutes(5);
  return c;
}

namespace {

// An event loop on its own thread, kept running while this object lives;
// the thread ends by itself once the loop has nothing left to do.
class Loop {
 public:
  // The thread holds its own reference to the io_context, so the context outlives this object
  // until run returns. If a handler throws, the exception is caught and run is entered again. Only
  // a normal return from run ends the thread, and the work guard prevents that while this object
  // lives.
  Loop() : ioc_(std::make_shared<net::io_context>(1)), guard_(ioc_->get_executor()) {
    std::thread([ioc = ioc_] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception&) {  // a handler failed; the session notices its own faults
        }
      }
    }).detach();
  }
  // Dropping the guard lets run return once no handlers or operations remain, which ends the
  // detached thread.
  ~Loop() { guard_.reset(); }
  net::io_context& Context() { return *ioc_; }

 private:
  std::shared_ptr<net::io_context> ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
};

// Brackets around IPv6 addresses keep the port separator unambiguous, as in "[::1]:443".
std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Adapts a WebSocket stream to the yamux transport. It keeps the loop, the TLS context and the
// stream alive together for as long as the transport lives.
template <class Next>
class WsTransport final : public yamux::Transport {
 public:
  using Ws = websocket::stream<Next>;
  WsTransport(std::shared_ptr<Loop> loop, std::shared_ptr<ssl::context> tls, std::shared_ptr<Ws> ws, std::string remote)
      : loop_(std::move(loop)), tls_(std::move(tls)), ws_(std::move(ws)), remote_(std::move(remote)) {}
  // The stream is released before the TLS context it was built on. The loop is released last, by
  // the default member order.
  ~WsTransport() override {
    ws_.reset();
    tls_.reset();
  }

  net::io_context& Context() override { return loop_->Context(); }

  void ReadSome(std::span<char> buf, Handler done) override {
    ws_->async_read_some(net::buffer(buf.data(), buf.size()),
                         [done = std::move(done)](beast::error_code ec, size_t n) mutable {
                           if (ec) return done(tw::Fail("websocket: " + ec.message()));
                           done(n);
                         });
  }

  // Each call goes out as one binary message, because DialOn turns off automatic fragmentation.
  void Write(std::span<const char> buf, Handler done) override {
    ws_->async_write(net::buffer(buf.data(), buf.size()), [done = std::move(done)](beast::error_code ec, size_t n) mutable {
      if (ec) return done(tw::Fail("websocket: " + ec.message()));
      done(n);
    });
  }

  // Shuts down and closes the TCP socket beneath the WebSocket and TLS layers without a closing
  // handshake. Errors from both calls are ignored.
  void Close() override {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close(ec);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<Ws> ws_;
  std::string remote_;
};

struct Target {
  bool tls = false;
  std::string host;        // for the resolver and TLS (no brackets)
  std::string port;
  std::string hostHeader;  // as in the URL
  std::string resource;    // path and query
};

tw::Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return tw::Fail(fmt::format("invalid relay URL: {}", u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  t.tls = scheme == "wss" || scheme == "https";
  t.host = std::string(u->encoded_host());
  // Strips the brackets for the resolver and TLS, so "[::1]" becomes "::1". The size check leaves
  // a lone "[" untouched.
  if (t.host.size() > 1 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  // A missing port, or an empty one as in "host:", falls back to 443 with TLS and 80 without.
  t.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  // The request target keeps the query; the fragment is never sent.
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  return t;
}

// Each step runs on a fresh Loop while this thread blocks on a future. The context can therefore
// interrupt a step only by closing the socket from the loop thread. On success, the loop, TLS
// context and stream pass to the transport.
template <class Next>
tw::Result<std::shared_ptr<yamux::Session>> DialOn(const tw::Context& ctx, const std::string& url, const Target& t,
                                                   std::string_view token, yamux::Config config) {
  auto loop = std::make_shared<Loop>();
  auto& ioc = loop->Context();
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<websocket::stream<Next>> ws;
  // Plain TCP serves ws and http. Otherwise a TLS client context checks the peer against the
  // system's default trust store.
  if constexpr (std::is_same_v<Next, tcp::socket>) {
    ws = std::make_shared<websocket::stream<Next>>(ioc);
  } else {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    ws = std::make_shared<websocket::stream<Next>>(ioc, *tls);
  }

  // Cancelling the context or passing its deadline closes the socket, which
  // fails the step in progress.
  auto stop = [ws, &ioc] {
    // Posted so the close runs on the loop thread, where the pending operation lives.
    net::post(ioc, [ws] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).close(ec);
    });
  };
  auto cancelId = ctx.OnCancel(stop);
  auto deadlineTimer = std::make_shared<net::steady_timer>(ioc);
  if (auto d = ctx.Deadline()) {
    net::post(ioc, [deadlineTimer, d = *d, ws] {
      deadlineTimer->expires_at(d);
      // A cancelled timer reports an error and leaves the socket alone; only a real expiry closes
      // the socket.
      deadlineTimer->async_wait([ws](beast::error_code ec) {
        if (ec) return;
        beast::get_lowest_layer(*ws).close(ec);
      });
    });
  }
  // Runs on every return below, including the early TLS failure. It unregisters the cancel
  // callback and cancels the deadline timer on the loop thread, where the timer runs.
  struct Cleanup {
    const tw::Context& ctx;
    uint64_t id;
    std::shared_ptr<net::steady_timer> timer;
    net::io_context& ioc;
    ~Cleanup() {
      ctx.RemoveCallback(id);
      net::post(ioc, [t = timer] { t->cancel(); });
    }
  } cleanup{ctx, cancelId, deadlineTimer, ioc};

  websocket::response_type res;
  // Names the step in progress for the error text. It also decides below whether a failure came
  // with an HTTP answer.
  std::string step = "connecting";
  try {
    tcp::resolver resolver(ioc);
    step = "resolving";
    // Each get() blocks until the loop thread finishes the step, and rethrows any failure as
    // system_error.
    auto found = resolver.async_resolve(t.host, t.port, net::use_future).get();
    step = "connecting";
    net::async_connect(beast::get_lowest_layer(*ws), found, net::use_future).get();
    beast::error_code ignored;
    // Disables Nagle's algorithm so small frames leave at once. A failure to set this does not
    // stop the dial.
    beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      step = "TLS handshake";
      auto& stream = ws->next_layer();
      // Sets the server name for the TLS handshake. The verify callback then checks the
      // certificate against the same host.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        return tw::Fail(fmt::format("dialing {}: TLS: cannot set the server name", url));
      }
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      stream.async_handshake(ssl::stream_base::client, net::use_future).get();
    }
    step = "websocket handshake";
    std::string auth = "Bearer " + std::string(token);
    std::string agent = "kelpford/" + std::string(Version());
    ws->set_option(websocket::stream_base::decorator([auth, agent](websocket::request_type& req) {
      req.set(beast::http::field::authorization, auth);
      req.set(beast::http::field::user_agent, agent);
    }));
    ws->async_handshake(res, t.hostHeader, t.resource, net::use_future).get();
  } catch (const boost::system::system_error& e) {
    // upgrade_declined during the handshake means the relay sent an HTTP answer other than 101, so
    // res holds its status. A 401 is checked before the context, so the rejection wins even if the
    // context ended at the same moment.
    bool answered = step == "websocket handshake" && e.code() == websocket::error::upgrade_declined;
    if (answered && res.result_int() == 401) return tw::Fail(ErrRejected());
    // A socket closed by cancellation or the deadline is reported with the context's error as its
    // cause, so callers can test for cancellation.
    if (ctx.Done()) {
      return tw::Fail(tw::Error::Wrapped(fmt::format("dialing {}: {}", url, ctx.Err()->message()), *ctx.Err()));
    }
    if (answered) {
      return tw::Fail(fmt::format("dialing {}: websocket handshake: the relay answered {} {}", url, res.result_int(),
                                  std::string(res.reason())));
    }
    return tw::Fail(fmt::format("dialing {}: {}: {}", url, step, e.code().message()));
  }
  // The handshake can complete just as the context ends; the dial then fails anyway.
  if (ctx.Done()) return tw::Fail(tw::Error::Wrapped(fmt::format("dialing {}: {}", url, ctx.Err()->message()), *ctx.Err()));

  // Each write becomes one binary message, and an incoming message is capped at 64 MiB.
  ws->binary(true);
  ws->auto_fragment(false);
  ws->read_message_max(64 * 1024 * 1024);
  // Client frames are masked through this buffer; the default (4 KiB) would
  // split every data frame into many small socket writes.
  ws->write_buffer_bytes(256 * 1024);
  // If the remote endpoint cannot be read, the address is left empty rather than failing the dial.
  beast::error_code ec;
  auto remote = beast::get_lowest_layer(*ws).remote_endpoint(ec);
  auto transport = std::make_unique<WsTransport<Next>>(loop, tls, ws, ec ? std::string() : EndpointText(remote));
  return yamux::Session::Server(std::move(transport), std::move(config));
}

}  // namespace

// Checks and rewrites the URL first, fails at once if the context has ended, then picks the TLS or
// plain instantiation from the scheme.
tw::Result<std::shared_ptr<yamux::Session>> Dial(const tw::Context& ctx, std::string_view relayURL,
                                                 std::string_view token, yamux::Config config) {
  auto url = connectURL(relayURL);
  if (!url) return tw::Fail(url.error());
  auto target = ParseTarget(*url);
  if (!target) return tw::Fail(target.error());
  if (ctx.Done()) return tw::Fail(*ctx.Err());
  if (target->tls) return DialOn<beast::ssl_stream<tcp::socket>>(ctx, *url, *target, token, std::move(config));
  return DialOn<tcp::socket>(ctx, *url, *target, token, std::move(config));
}

}  // namespace kelpford::tunnel
