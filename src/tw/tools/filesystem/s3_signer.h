// AWS Signature Version 4 for S3 requests: the canonical request, the
// string to sign and the "Authorization" header. The payload is not hashed
// ("UNSIGNED-PAYLOAD" in "x-amz-content-sha256"); the signed headers are
// "host", "content-type" and every "x-amz-" header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::filesystem::s3 {

struct Credentials {
  std::string accessKey;
  std::string secret;
  std::string region;
};

struct SignInput {
  std::string method;
  std::string host;      // as sent in "Host" (with a non-default port)
  std::string path;      // already percent-encoded, as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  // Request headers (any case); "host", "x-amz-date" and
  // "x-amz-content-sha256" are added by Sign.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Signs the request at `now`: returns the headers to add ("x-amz-date",
// "x-amz-content-sha256", "Authorization").
std::vector<std::pair<std::string, std::string>> Sign(const SignInput& in, const Credentials& cred,
                                                      std::chrono::system_clock::time_point now);

// The text the signature covers, for tests: the canonical request.
std::string CanonicalRequest(const SignInput& in, const std::string& amzDate);

// RFC 3986 escaping: unreserved characters stay; "/" stays when `keepSlash`.
std::string URIEncode(std::string_view s, bool keepSlash);

}  // namespace tw::filesystem::s3
