/*
 * Serves an in-memory body in slices and collects any BodyReader into one string, failing once the
 * collected total would exceed a byte cap.
 */
#include "tw/tools/http/body.h"

#include <algorithm>
#include <cstring>

namespace tw::http {

Result<size_t> StringBodyReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(BodyReader* r, size_t max) {
  std::string out;
  if (!r) return out;
  char chunk[16 * 1024];
  for (;;) {
    auto n = r->Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // The cap is checked before appending: with max 10 and chunks of 6 then 5, the second read
    // fails and nothing over the cap is kept.
    if (out.size() + *n > max) return Fail("http: request body too large");
    out.append(chunk, *n);
  }
}

}  // namespace tw::http
