// Auth tokens: issuing one (Record::NewAuthToken) and verifying one under
// the record's key, against a bare HMAC-SHA256 over the same signed bytes
// with the same key (the baseline). Verifying is measured twice: VerifyJWT
// (split, header, streamed claims for exp/nbf, HMAC, constant-time compare,
// expiry; the step the auth check runs) and ParseJWT (the same plus the
// claims as a JSON object). Also the whole check with its record lookup in
// a real data folder, for reference.
#include <benchmark/benchmark.h>

#include <random>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "ratio.h"
#include "tw/core/app.h"
#include "tw/core/record.h"
#include "tw/tools/security/jwt.h"
#include "bench_app.h"

namespace {

using namespace tw;
using namespace tw::core;

struct Fixture {
  CollectionPtr users = NewAuthCollection("users");
  RecordPtr record = Record::New(users);
  std::string token, key;
  Fixture() {
    record->id = "abcdefghijklmno";
    record->SetEmail("bench@example.com");
    record->SetTokenKey("k3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3yK3yk3");
    token = *record->NewAuthToken();
    key = record->TokenKey() + users->auth.authToken.secret;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_IssueAuthToken(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto t = f.record->NewAuthToken();
    benchmark::DoNotOptimize(t);
  }
}

void BM_VerifyAuthToken(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto r = security::VerifyJWT(f.token, f.key);
    if (!r) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ParseVerifiedClaims(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto claims = security::ParseJWT(f.token, f.key);
    if (!claims) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(claims);
  }
}

// The least a verifier must do: one HMAC-SHA256 over header.payload with a
// MAC context set up once.
void BM_BareHmacSha256(benchmark::State& state) {
  auto& f = F();
  const std::string signedPart = f.token.substr(0, f.token.rfind('.'));
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(ctx, params);
  unsigned char out[32];
  for (auto _ : state) {
    size_t n = 0;
    EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(f.key.data()), f.key.size(), nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
    EVP_MAC_final(ctx, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

// The whole check: claims, cached collection, record row, signature.
void BM_FindAuthRecordByToken(benchmark::State& state) {
  kf::bench::BenchApp b;
  auto& app = *b.app;
  auto users = app.FindCollectionByNameOrId("users");
  if (!users) return state.SkipWithError("no users collection");
  auto rec = Record::New(*users);
  rec->SetEmail("bench@example.com");
  rec->SetPassword("1234567890");
  if (!app.Save(*rec)) return state.SkipWithError("record save failed");
  const std::string token = *rec->NewAuthToken();
  for (auto _ : state) {
    auto r = app.FindAuthRecordByToken(token, {"auth"});
    if (!r) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_BareHmacSha256);
BENCHMARK(BM_VerifyAuthToken);
BENCHMARK(BM_ParseVerifiedClaims);
BENCHMARK(BM_IssueAuthToken);
BENCHMARK(BM_FindAuthRecordByToken);
KF_BENCH_RATIO("BM_VerifyAuthToken", "BM_BareHmacSha256");
KF_BENCH_RATIO("BM_ParseVerifiedClaims", "BM_BareHmacSha256");
KF_BENCH_RATIO("BM_IssueAuthToken", "BM_BareHmacSha256");
