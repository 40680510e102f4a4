// ResponseWriter: how a handler answers. Headers are collected until the
// status is sent; the body is buffered and sent whole when the handler
// returns, or streamed from the first Flush on.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tw/tools/errors/error.h"
#include "tw/tools/http/feed.h"
#include "tw/tools/http/header.h"
#include "tw/tools/http/request.h"

namespace tw::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the first Flush have no effect.
  virtual http::Header& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (a status of 200 is implied when none was set).
  virtual Result<> Write(std::string_view data) = 0;
  // Sends the status, the headers and the body so far to the client now.
  virtual Result<> Flush() = 0;
  // Sends the head now (as Flush) and makes `feed` the rest of the body,
  // written after the handler has returned, with no write deadline, for
  // as long as `timeouts` allow. The handler must not write afterwards.
  // Writers that cannot do it (a compressing wrapper) fail.
  virtual Result<> HandOver(std::shared_ptr<Feed> feed, FeedTimeouts timeouts) {
    (void)feed;
    (void)timeouts;
    return Fail("http: this response cannot be handed over to a feed");
  }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The standard reason phrase of an HTTP status ("Not Found"), or "".
std::string_view StatusText(int status);

}  // namespace tw::http
