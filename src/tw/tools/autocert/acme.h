// The ACME protocol (RFC 8555) as a client: the directory, nonces, the
// account (created with the terms of service agreed), orders,
// authorisations and challenges, finalisation with a CSR and the
// certificate download. Every request is a JWS signed with the account key
// (ES256). Blocking: runs on the certificate manager's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tw/tools/autocert/keys.h"
#include "tw/tools/errors/error.h"

namespace tw::autocert {

struct AcmeChallenge {
  std::string type;  // "http-01", "tls-alpn-01", ...
  std::string url;
  std::string token;
  std::string status;
};

struct AcmeAuthorization {
  std::string url;
  std::string status;  // "pending", "valid", "invalid", ...
  std::string host;
  std::vector<AcmeChallenge> challenges;
  std::string error;  // the problem of a failed challenge, when given
};

struct AcmeOrder {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string error;
};

class AcmeClient {
 public:
  AcmeClient(std::string directoryURL, EcKey accountKey, const std::atomic<bool>* stop);

  // Fetches the directory and creates (or finds) the account, agreeing to
  // the terms of service. Done once; later calls return at once.
  Result<> Register();

  Result<AcmeOrder> NewOrder(const std::vector<std::string>& hosts);
  Result<AcmeAuthorization> GetAuthorization(const std::string& url);
  // Tells the server the challenge is ready to be validated.
  Result<> Accept(const AcmeChallenge& ch);
  // Polls until the authorisation is no longer pending (or `limit` passes).
  Result<AcmeAuthorization> WaitAuthorization(const std::string& url, std::chrono::seconds limit);
  // Sends the CSR (DER) and polls until the order is valid; the order then
  // names the certificate's URL.
  Result<AcmeOrder> Finalize(const AcmeOrder& order, const std::string& csrDer, std::chrono::seconds limit);
  // The certificate chain, PEM.
  Result<std::string> FetchCertificate(const std::string& url);

  // token "." thumbprint of the account key.
  std::string KeyAuthorization(const std::string& token) const;

 private:
  struct Reply {
    int status = 0;
    std::string location;
    std::string retryAfter;
    std::string body;
  };
  Result<> LoadDirectory();
  Result<std::string> Nonce();
  // A signed POST; `payload` is the JSON text, or "" for POST-as-GET. A
  // "badNonce" refusal is retried with a fresh nonce.
  Result<Reply> Post(const std::string& url, const std::string& payload, bool useJwk = false);
  Result<AcmeOrder> GetOrder(const std::string& url);
  bool Sleep(std::chrono::milliseconds d) const;

  std::string directoryURL_;
  EcKey key_;
  const std::atomic<bool>* stop_;
  std::mutex mu_;
  std::string newNonce_, newAccount_, newOrder_;
  std::string kid_;
  std::vector<std::string> nonces_;
};

// The problem document of a refused request as one line ("urn:...:badNonce: detail").
std::string DescribeProblem(int status, const std::string& body);

}  // namespace tw::autocert
