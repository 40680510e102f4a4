/*
 * Caps request bodies. LimitRequestBody rejects a declared length over the limit up front;
 * otherwise it wraps the body in a MaxBytesReader or changes the limit of the one already there.
 * The reader counts bytes as they pass and turns the read that crosses the limit into a sticky 413
 * error.
 */
#include "tw/tools/router/body_limit.h"

#include <limits>

#include "tw/tools/router/api_error.h"

namespace tw::router {

Error ErrRequestEntityTooLarge() { return NewApiError(413, "Request entity too large.").ToError(); }

Result<size_t> MaxBytesReader::Read(std::span<char> buf) {
  if (exceeded_) return Fail(ErrRequestEntityTooLarge());
  if (limit_ > 0) {
    // One byte past the limit is enough to know it was crossed.
    int64_t room = limit_ > read_ ? limit_ - read_ : 0;
    // Reads are trimmed to one byte past the limit: with limit 10 and 8 already read, a 100-byte
    // buffer shrinks to 3.
    if (int64_t(buf.size()) > room + 1) buf = buf.first(size_t(room + 1));
  }
  auto n = r_->Read(buf);
  if (!n) return n;
  // End of body resets the count, so a reread starts from zero.
  if (*n == 0) {
    read_ = 0;
    return n;
  }
  read_ += int64_t(*n);
  if (limit_ > 0 && read_ > limit_) {
    exceeded_ = true;
    r_->Discard();
    return Fail(ErrRequestEntityTooLarge());
  }
  return n;
}

void MaxBytesReader::Reread() {
  r_->Reread();
  read_ = 0;
}

Result<> LimitRequestBody(http::Request& req, int64_t limit) {
  auto* existing = dynamic_cast<MaxBytesReader*>(req.body.get());
  if (limit <= 0) {
    if (existing) existing->SetLimit(0);
    return Ok();
  }
  if (req.contentLength > limit) {
    if (req.body) req.body->Discard();
    return Fail(ErrRequestEntityTooLarge());
  }
  if (existing) {
    existing->SetLimit(limit);
  } else if (req.body) {
    req.body = std::make_shared<MaxBytesReader>(req.body, limit);
  }
  return Ok();
}

}  // namespace tw::router
