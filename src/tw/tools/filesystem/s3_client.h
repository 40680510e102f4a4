// The S3 REST client: object and bucket URLs (path style or virtual host),
// signed requests over libcurl with streamed bodies both ways, the error
// document turned into errors, and the few XML replies the storage reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/tools/errors/error.h"
#include "tw/tools/filesystem/s3_signer.h"

namespace tw::filesystem::s3 {

struct Config {
  std::string bucket;
  std::string region;
  std::string endpoint;  // "host[:port]", optionally with "http://" or "https://"
  std::string accessKey;
  std::string secret;
  bool forcePathStyle = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string key;  // empty: the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  // The body: `bodyLength` bytes pulled from `body` (which fills a buffer
  // and returns how many bytes it wrote; 0 only at the end).
  int64_t bodyLength = 0;
  std::function<size_t(char*, size_t)> body;
  // Where a successful reply's body goes; unset: kept in Response::body.
  std::function<bool(std::string_view)> sink;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string_view Header(std::string_view name) const;
};

// The S3 error document of a failed reply.
struct ErrorDocument {
  int status = 0;
  std::string code, message, requestId, resource, raw;
};

class Client {
 public:
  // Fails with "s3blob.New: missing bucket name" (or endpoint, region).
  static Result<Client> New(Config cfg);

  // "%s://%s/%s/%s" with path style, "%s://%s.%s/%s" otherwise.
  std::string ObjectURL(std::string_view key) const;
  // Sends a signed request. A status of 400 or more is an error carrying an
  // ErrorDocument; "NoSuchKey", "NoSuchBucket" and "NotFound" are NotFound.
  Result<Response> Do(const Request& req) const;
  const Config& config() const { return cfg_; }

 private:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  std::string Host() const;
  std::string Path(std::string_view key) const;

  Config cfg_;
  std::string scheme_;
  std::string endpointHost_;
};

// The text of the first <tag>...</tag> inside `xml` from `from` on, XML
// entities decoded; nothing when the tag is absent. `end` is set past it.
std::optional<std::string> XmlTag(std::string_view xml, std::string_view tag, size_t from = 0, size_t* end = nullptr);
std::string XmlEscape(std::string_view s);

}  // namespace tw::filesystem::s3
