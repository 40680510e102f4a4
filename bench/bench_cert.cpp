// Writes a self-signed ECDSA P-256 certificate for a host, in the cache
// file form of the certificate manager (key, then chain) and as separate
// PEM files for nginx.
//
//   bench_cert HOST CACHE_FILE CERT_FILE KEY_FILE
#include <cstdio>
#include <fstream>

#include "tw/tools/autocert/keys.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_cert HOST CACHE_FILE CERT_FILE KEY_FILE\n");
    return 2;
  }
  auto key = tw::autocert::EcKey::Generate();
  if (!key) return 1;
  auto pem = tw::autocert::MakeSelfSigned(*key, {argv[1]}, std::chrono::hours(24 * 30));
  if (!pem) return 1;
  std::ofstream(argv[2]) << key->PEM() << *pem;
  std::ofstream(argv[3]) << *pem;
  std::ofstream(argv[4]) << key->PEM();
  return 0;
}
