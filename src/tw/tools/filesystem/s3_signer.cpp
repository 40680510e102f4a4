/*
 * Computes AWS Signature Version 4 headers for a request. Sign formats the current UTC time and
 * builds the canonical request: method, encoded path, sorted encoded query, sorted signed headers,
 * and the UNSIGNED-PAYLOAD marker in place of a body hash. It hashes that into the string to sign
 * and derives the signing key through an HMAC chain over date, region, service and "aws4_request".
 * It returns the x-amz-date, x-amz-content-sha256 and Authorization headers for the caller to add.
 * The body is never hashed, so streamed bodies need no extra pass.
 */
#include "tw/tools/filesystem/s3_signer.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "tw/tools/security/hash.h"

namespace tw::filesystem::s3 {

namespace {

constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(d, sizeof d);
}

std::string Mac(std::string_view key, std::string_view data) {
  auto d = security::HmacSha256(data, key);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Only host, content-type and x-amz-* headers are signed, so headers such as Range or
// Accept-Encoding can vary without affecting the signature.
bool Signed(const std::string& lowerName) {
  return lowerName == "host" || lowerName == "content-type" || lowerName.starts_with("x-amz-");
}

std::vector<std::pair<std::string, std::string>> SignedHeaders(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : in.headers) {
    auto name = Lower(k);
    // Any host header from the caller is replaced by in.host, so the signed host is the one the
    // URL uses. The sort keeps duplicates in their given order.
    if (name == "host" || !Signed(name)) continue;
    out.emplace_back(name, TrimValue(v));
  }
  out.emplace_back("host", in.host);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

// Keeps letters, digits, "-_.~" and, if asked, '/'; every other byte becomes %XX in uppercase hex.
// "a b/c" gives "a%20b/c" with keepSlash and "a%20b%2Fc" without.
std::string URIEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(char(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in, const std::string& amzDate) {
  SignInput full = in;
  // The date and payload headers are added here as well, so they are in the signed set exactly as
  // Sign sends them.
  full.headers.emplace_back("x-amz-date", amzDate);
  full.headers.emplace_back("x-amz-content-sha256", std::string(kUnsignedPayload));
  auto headers = SignedHeaders(full);

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : in.query) query.emplace_back(URIEncode(k, false), URIEncode(v, false));
  // Sorting after encoding orders pairs by encoded name, then by encoded value.
  std::sort(query.begin(), query.end());

  std::string out = in.method + "\n" + (in.path.empty() ? "/" : in.path) + "\n";
  for (size_t i = 0; i < query.size(); ++i) {
    if (i) out += "&";
    out += query[i].first + "=" + query[i].second;
  }
  out += "\n";
  std::string names;
  for (const auto& [k, v] : headers) {
    out += k + ":" + v + "\n";
    if (!names.empty()) names += ";";
    names += k;
  }
  out += "\n" + names + "\n" + std::string(kUnsignedPayload);
  return out;
}

std::vector<std::pair<std::string, std::string>> Sign(const SignInput& in, const Credentials& cred,
                                                      std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char amz[32], day[16];
  std::strftime(amz, sizeof amz, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);

  std::string canonical = CanonicalRequest(in, amz);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", day, cred.region);
  std::string toSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz, scope, Sha256Hex(canonical));

  // Each HMAC uses the previous result as its key, so the final key is scoped to one day, region
  // and service.
  std::string key = Mac("AWS4" + cred.secret, day);
  key = Mac(key, cred.region);
  key = Mac(key, "s3");
  key = Mac(key, "aws4_request");
  auto sig = security::HmacSha256(toSign, key);

  // The signed-header names are rebuilt from the same input as CanonicalRequest, so the
  // SignedHeaders list matches what was signed.
  SignInput full = in;
  full.headers.emplace_back("x-amz-date", amz);
  full.headers.emplace_back("x-amz-content-sha256", std::string(kUnsignedPayload));
  std::string names;
  for (const auto& [k, v] : SignedHeaders(full)) {
    if (!names.empty()) names += ";";
    names += k;
  }
  return {
      {"x-amz-date", amz},
      {"x-amz-content-sha256", std::string(kUnsignedPayload)},
      {"Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                    cred.accessKey, scope, names, Hex(sig.data(), sig.size()))},
  };
}

}  // namespace tw::filesystem::s3
