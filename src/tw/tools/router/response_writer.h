// ResponseWriter: the router's wrapper around the server's writer. It
// remembers whether anything was sent and with which status, so the error
// handler never answers twice.
#pragma once

#include "tw/tools/http/response.h"

namespace tw::router {

class ResponseWriter final : public http::ResponseWriter {
 public:
  explicit ResponseWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (!written_) {
      written_ = true;
      status_ = status;
    }
    inner_.WriteHeader(status);
  }
  Result<> Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    return inner_.Write(data);
  }
  Result<> Flush() override {
    if (!written_) WriteHeader(200);
    return inner_.Flush();
  }
  Result<> HandOver(std::shared_ptr<http::Feed> feed, http::FeedTimeouts timeouts) override {
    if (!written_) WriteHeader(200);
    return inner_.HandOver(std::move(feed), timeouts);
  }

  bool Written() const { return written_; }
  int Status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  bool written_ = false;
  int status_ = 0;
};

}  // namespace tw::router
