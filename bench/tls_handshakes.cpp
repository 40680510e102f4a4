// New TLS handshakes per second against a server: each thread connects,
// handshakes with a fresh client session (no resumption), sends SNI, and
// closes, for a given number of seconds. Prints the total rate. The same
// client measures kelpford and nginx in bench/https_bench.sh.
//
//   tls_handshakes HOST PORT SERVER_NAME SECONDS THREADS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tls_handshakes HOST PORT SERVER_NAME SECONDS THREADS\n");
    return 2;
  }
  std::string host = argv[1], sni = argv[3];
  int port = std::atoi(argv[2]);
  int seconds = std::atoi(argv[4]);
  int threads = std::atoi(argv[5]);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  std::atomic<long> done{0}, failed{0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          ++failed;
          continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, sni.c_str());
        if (SSL_connect(ssl) == 1) {
          ++done;
          SSL_shutdown(ssl);
        } else {
          ++failed;
          ERR_clear_error();
        }
        SSL_free(ssl);
        close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("%.1f handshakes/s (%ld in %d s, %ld failed, %d threads)\n", double(done) / seconds, done.load(), seconds,
              failed.load(), threads);
  SSL_CTX_free(ctx);
  return failed > done ? 1 : 0;
}
