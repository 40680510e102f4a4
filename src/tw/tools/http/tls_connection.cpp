// Serving TLS: the server's TLS context, the handshake of an accepted TCP
// connection (its certificate chosen from the client's hello, which is
// peeked at before OpenSSL reads it, so that the certificate may be
// obtained first without holding the thread), and the TLS instance of
// Connection with its orderly close (close_notify).
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tw/tools/http/connection.h"
#include "tw/tools/http/tls.h"

namespace tw::http {

namespace ssl = boost::asio::ssl;
using TlsSocket = ssl::stream<net::ip::tcp::socket>;

// The server-wide TLS state: one OpenSSL context for every handshake.
struct TlsServerState {
  ssl::context ctx{ssl::context::tls_server};
  std::shared_ptr<TlsConfig> cfg;
};

namespace {

// Set on each SSL object: whether its certificate is a validation
// certificate, which the ALPN choice must match.
struct HandshakeInfo {
  bool acmeChallenge = false;
};
int HandshakeInfoIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int SelectProtocol(SSL* s, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
  auto* info = static_cast<HandshakeInfo*>(SSL_get_ex_data(s, HandshakeInfoIndex()));
  std::string_view want = info && info->acmeChallenge ? kAcmeTlsProtocol : std::string_view("http/1.1");
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // A validation handshake must agree on its protocol; others go on
  // without ALPN.
  return info && info->acmeChallenge ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

// A TLS stream with shared ownership: its orderly close outlives the
// connection that started it.
class TlsStream {
 public:
  using executor_type = TlsSocket::executor_type;

  explicit TlsStream(std::shared_ptr<TlsSocket> s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return s_->async_read_some(b, std::forward<Token>(t));
  }
  // The SSL stream encrypts only the first buffer of a sequence per call:
  // a response's header and body would go out as two records and two
  // writes. Small sequences are gathered into one record instead.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    constexpr size_t kGather = 16 * 1024;
    size_t total = net::buffer_size(b);
    size_t first = net::buffer_size(*net::buffer_sequence_begin(b));
    if (first >= std::min(total, kGather)) return s_->async_write_some(b, std::forward<Token>(t));
    out_.resize(std::min(total, kGather));
    net::buffer_copy(net::buffer(out_), b);
    return s_->async_write_some(net::buffer(out_), std::forward<Token>(t));
  }

  const std::shared_ptr<TlsSocket>& socket() const { return s_; }

 private:
  std::shared_ptr<TlsSocket> s_;
  std::string out_;  // the gathered write in progress
};

// How long an orderly close waits for its close_notify to go out and the
// peer's to come back before the socket is closed anyway.
constexpr std::chrono::milliseconds kCloseNotifyWait{200};

void CloseTls(const std::shared_ptr<TlsSocket>& s) {
  boost::system::error_code ec;
  s->lowest_layer().cancel(ec);  // a waiting read ends; the shutdown reads on its own
  auto timer = std::make_shared<net::steady_timer>(s->get_executor(), kCloseNotifyWait);
  timer->async_wait([s](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      s->lowest_layer().close(ignored);
    }
  });
  s->async_shutdown([s, timer](boost::system::error_code) {
    timer->cancel();
    boost::system::error_code ignored;
    s->lowest_layer().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    s->lowest_layer().close(ignored);
  });
}

// The orderly close of the connection template (found by argument lookup).
inline void CloseStream(TlsStream& s) { CloseTls(s.socket()); }

// What a plain HTTP client sent to the TLS port gets back.
constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// From an accepted TCP connection to a TLS connection serving HTTP: peeks
// at the client's hello, asks for the certificate, then hands the socket
// to OpenSSL. Registered with the worker, so shutdown closes it too.
class Handshake final : public ConnectionBase, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(Worker& w, TlsServerState& tls, net::ip::tcp::socket s, std::string remote)
      : w_(w), tls_(tls), sock_(std::move(s)), timer_(w.ioc), retry_(w.ioc), remote_(std::move(remote)) {}
  ~Handshake() override { w_.conns.erase(this); }

  void Start() {
    w_.conns.insert(this);
    // The handshake must be done within the header timeout.
    timer_.expires_after(w_.core.cfg.readHeaderTimeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Fail("timeout");
    });
    Peek();
  }

  bool Idle() const override { return true; }
  void Close() override {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    retry_.cancel();
    boost::system::error_code ec;
    if (tlsSock_) {
      tlsSock_->lowest_layer().close(ec);
    } else {
      sock_.close(ec);
    }
  }

 private:
  void Fail(std::string_view why) {
    if (done_) return;
    w_.core.Log(fmt::format("http: TLS handshake error from {}: {}", remote_, why));
    Close();
  }

  void Peek() {
    sock_.async_wait(net::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->done_) return;
      if (ec) return self->Fail(ec.message());
      self->OnReadable();
    });
  }

  void OnReadable() {
    hello_.resize(kMaxHelloRecord);
    ssize_t n = ::recv(sock_.native_handle(), hello_.data(), hello_.size(), MSG_PEEK | MSG_DONTWAIT);
    int err = errno;
    if (n == 0) return Fail("EOF");
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Peek();
      return Fail(std::strerror(err));
    }
    hello_.resize(size_t(n));
    ClientHello hello;
    switch (ParseClientHello(hello_, hello)) {
      case HelloParse::NotTls:
        return AnswerPlainHttp();
      case HelloParse::Incomplete:
        // The rest of the hello is on its way; look again shortly.
        retry_.expires_after(std::chrono::milliseconds(5));
        retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
          if (!ec && !self->done_) self->Peek();
        });
        return;
      case HelloParse::Ok:
        break;
    }
    hello_.clear();
    hello_.shrink_to_fit();
    auto ex = w_.ioc.get_executor();
    tls_.cfg->certificates->GetCertificate(
        hello, [self = shared_from_this(), ex](CertificateResult cert) mutable {
          net::post(ex, [self = std::move(self), cert = std::move(cert)]() mutable { self->OnCertificate(std::move(cert)); });
        });
  }

  void AnswerPlainHttp() {
    w_.core.Log(fmt::format("http: TLS handshake error from {}: client sent an HTTP request to an HTTPS server", remote_));
    net::async_write(sock_, net::buffer(kPlainHttpAnswer.data(), kPlainHttpAnswer.size()),
                     [self = shared_from_this()](boost::system::error_code, size_t) {
                       boost::system::error_code ec;
                       self->sock_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
                       self->Close();
                     });
  }

  void OnCertificate(CertificateResult cert) {
    if (done_) return;
    if (w_.closing) return Close();
    tlsSock_ = std::make_shared<TlsSocket>(std::move(sock_), tls_.ctx);
    SSL* s = tlsSock_->native_handle();
    SSL_set_ex_data(s, HandshakeInfoIndex(), &info_);
    std::string failure;
    if (cert) {
      const Certificate& c = **cert;
      info_.acmeChallenge = c.AcmeChallenge();
      if (SSL_use_cert_and_key(s, static_cast<X509*>(c.Leaf()), static_cast<EVP_PKEY*>(c.Key()),
                               static_cast<STACK_OF(X509)*>(c.Chain()), 1) != 1) {
        ERR_clear_error();
        failure = "the certificate cannot be used";
      }
      cert_ = *cert;
    } else {
      failure = cert.error().message();
    }
    if (!failure.empty()) {
      // Without a certificate the handshake fails with an alert to the client.
      w_.core.Log(fmt::format("http: TLS handshake error from {}: {}", remote_, failure));
      failed_ = true;
    }
    tlsSock_->async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      self->OnHandshake(ec);
    });
  }

  void OnHandshake(boost::system::error_code ec) {
    if (done_) return;
    timer_.cancel();
    if (ec) {
      if (failed_) return Close();  // already reported
      return Fail(ec.message());
    }
    done_ = true;
    if (info_.acmeChallenge) {
      // A validation handshake ends with the handshake (RFC 8737).
      CloseTls(tlsSock_);
      return;
    }
    auto c = std::make_shared<Connection<TlsStream>>(w_, TlsStream(std::move(tlsSock_)), std::move(remote_), true);
    c->Start();
  }

  Worker& w_;
  TlsServerState& tls_;
  net::ip::tcp::socket sock_;
  std::shared_ptr<TlsSocket> tlsSock_;
  net::steady_timer timer_;
  net::steady_timer retry_;
  std::string remote_;
  std::string hello_;
  HandshakeInfo info_;
  std::shared_ptr<const Certificate> cert_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

Result<std::shared_ptr<TlsServerState>> NewTlsServerState(std::shared_ptr<TlsConfig> cfg) {
  if (!cfg || !cfg->certificates) return Fail("http: TLS without a certificate source");
  auto st = std::make_shared<TlsServerState>();
  st->cfg = std::move(cfg);
  SSL_CTX* ctx = st->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);
  return st;
}

void StartTlsConnection(Worker& w, TlsServerState& tls, net::ip::tcp::socket socket, std::string remote) {
  auto h = std::make_shared<Handshake>(w, tls, std::move(socket), std::move(remote));
  h->Start();
}

}  // namespace tw::http
