// One HTTPS exchange with the certificate authority over libcurl, run on
// the calling (background) thread. The trusted roots are the system's, or
// the file named by SSL_CERT_FILE. A set stop flag ends a transfer early.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::autocert {

struct FetchResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of header `name` (lower case), or "".
  std::string_view Header(std::string_view name) const;
};

Result<FetchResponse> Fetch(std::string_view method, const std::string& url, std::string_view contentType,
                            std::string_view body, const std::atomic<bool>* stop);

}  // namespace tw::autocert
