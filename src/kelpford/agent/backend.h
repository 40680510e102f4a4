// Backend: the agent's way to the locally running backend. It finds the
// running `serve` through device.json ("local") and /api/health, signs in as
// the agent's superuser, and calls the backend's REST API over local HTTP;
// the data work never touches the database files. Safe to share between
// threads: the cached token is guarded.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "tw/core/app.h"
#include "tw/tools/context/context.h"
#include "tw/tools/errors/error.h"

namespace kelpford::agent {

// An answer of the backend that is not 2xx, as the agent sees it. The
// error's text is "the backend answered: " and this as JSON.
struct BackendError {
  int status = 0;
  std::string message;
  std::string dataJSON;  // the backend's "data" object; empty when it had none
  std::string hint;
};
const BackendError* AsBackendError(const tw::Error& err);

// Query members; sent sorted by key, form-encoded.
using Query = std::vector<std::pair<std::string, std::string>>;

// "?" and the query encoded as form values, keys sorted; empty for none.
std::string EncodeQuery(Query query);

class Backend {
 public:
  // How much of an answer is read.
  static constexpr size_t kMaxAnswer = 8 << 20;

  Backend(tw::core::App& app, std::string dataDir) : app_(app), dataDir_(std::move(dataDir)) {}

  // The base URL of the running backend: the "local" URL of device.json
  // when GET /api/health answers 200 there within 2 seconds; otherwise the
  // not-running error. device.json is read every time; the health check is
  // made when `recheck` is set or that URL has not passed it yet (Call
  // checks again when a request to it cannot be made).
  tw::Result<std::string> LocalURL(const tw::Context& ctx, bool recheck = true);

  // Sends `method` to base URL + `path` (+ query) as the agent's superuser,
  // with `body` as JSON when given, within 30 seconds. Returns the 2xx
  // answer's body as it came, or a BackendError.
  tw::Result<std::string> Call(const tw::Context& ctx, std::string_view method, std::string_view path,
                               const Query& query = {}, const boost::json::value* body = nullptr);

 private:
  // The cached token, or a new one (then `fresh` is set).
  tw::Result<std::string> Token(bool& fresh);
  void ForgetToken(const std::string& token);

  tw::core::App& app_;
  std::string dataDir_;
  std::mutex mu_;
  std::string token_;
  std::string healthy_;  // the local URL that passed the health check last
};

}  // namespace kelpford::agent
