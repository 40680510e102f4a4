// Request body limits: a reader that fails once a body grows past its
// limit, and how a middleware puts one on the current request (or changes
// the limit of the one already there).
#pragma once

#include <cstdint>
#include <memory>

#include "tw/tools/errors/error.h"
#include "tw/tools/http/body.h"
#include "tw/tools/http/request.h"

namespace tw::router {

// The 413 ApiError "Request entity too large.".
Error ErrRequestEntityTooLarge();

class MaxBytesReader final : public http::BodyReader {
 public:
  MaxBytesReader(std::shared_ptr<http::BodyReader> r, int64_t limit) : r_(std::move(r)), limit_(limit) {}

  // Fails with ErrRequestEntityTooLarge once more than the limit has been
  // read, and from then on (the error is sticky); the rest of the body is
  // then discarded. At the body's end the
  // count starts again, as a rereadable body starts over.
  Result<size_t> Read(std::span<char> buf) override;
  // Rereads the underlying body and resets the count.
  void Reread() override;
  void Discard() override { r_->Discard(); }
  Result<> Close() override { return r_->Close(); }

  int64_t Limit() const { return limit_; }
  // A new limit for what is read from now on (counting what was read).
  void SetLimit(int64_t limit) { limit_ = limit; }

 private:
  std::shared_ptr<http::BodyReader> r_;
  int64_t limit_;
  int64_t read_ = 0;
  bool exceeded_ = false;
};

// Limits the request's body to `limit` bytes (none when limit <= 0): a
// declared length above it fails at once with the 413 error; otherwise the
// body is read through a MaxBytesReader. Called again for the same request
// (a later, more specific middleware), it changes the limit in place.
Result<> LimitRequestBody(http::Request& req, int64_t limit);

}  // namespace tw::router
