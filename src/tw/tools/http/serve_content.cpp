/*
 * Answers a request from a Content description. Preconditions are checked in order:
 * If-Unmodified-Since may give 412, then If-Modified-Since may give 304 for GET or HEAD. A single
 * Range, honoured only when If-Range is absent or matches, may give 206 or 416. The headers are
 * sent, then the selected bytes are read through content.open in chunks of up to 1 MiB, and each
 * chunk is flushed when the body exceeds 4 MiB.
 */
#include "tw/tools/http/serve_content.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

namespace tw::http {

namespace {

constexpr size_t kChunk = size_t(1) << 20;
// Larger bodies are streamed in chunks instead of being sent whole.
constexpr int64_t kWholeLimit = int64_t(4) << 20;

// Parses the three date forms HTTP allows; false when none fits.
bool ParseHttpDate(std::string_view text, std::time_t& out) {
  // strptime needs a NUL-terminated string.
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // Requiring the end of the text rejects dates with trailing characters.
    if (end && *end == '\0') {
      out = timegm(&tm);
      return true;
    }
  }
  return false;
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters and negative values are rejected, so "5x" and "-3" both fail.
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

enum class RangeResult { Whole, Partial, Unsatisfiable };

// One "bytes=" range of a file of `size` bytes. Syntax this server does not
// take (several ranges, other units, malformed numbers) answers the whole
// file, as a server may.
RangeResult ParseRange(std::string_view header, int64_t size, int64_t& start, int64_t& length) {
  if (!header.starts_with("bytes=")) return RangeResult::Whole;
  std::string_view spec = header.substr(6);
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return RangeResult::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Whole;
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  // Suffix form "-n" means the last n bytes: with size 1000, "-200" gives start 800 and length
  // 200, and "-5000" clamps to start 0 and length 1000.
  if (first.empty()) {
    int64_t n = 0;
    if (!ParseInt(last, n)) return RangeResult::Whole;
    if (n == 0 || size == 0) return RangeResult::Unsatisfiable;
    n = std::min(n, size);
    start = size - n;
    length = n;
    return RangeResult::Partial;
  }
  int64_t a = 0;
  if (!ParseInt(first, a)) return RangeResult::Whole;
  int64_t b = size - 1;
  if (!last.empty()) {
    // A reversed range such as "500-100" serves the whole file.
    if (!ParseInt(last, b) || b < a) return RangeResult::Whole;
  }
  // With size 1000, "900-2000" clamps to 900-999 (length 100), and "1000-" is unsatisfiable.
  if (a >= size) return RangeResult::Unsatisfiable;
  b = std::min(b, size - 1);
  start = a;
  length = b - a + 1;
  return RangeResult::Partial;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

Result<> ServeContent(const Request& req, ResponseWriter& w, const Content& content) {
  http::Header& h = w.Header();
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  const int64_t size = content.size;
  const std::time_t mtime = content.modTime;
  const std::string modified = FormatHttpDate(mtime);

  std::time_t since = 0;
  // This check runs for every method and before Last-Modified is set.
  if (auto v = req.header.Get("If-Unmodified-Since"); !v.empty() && ParseHttpDate(v, since) && mtime > since) {
    w.WriteHeader(412);
    return Ok();
  }
  h.Set("Last-Modified", modified);
  if (auto v = req.header.Get("If-Modified-Since");
      getOrHead && !v.empty() && ParseHttpDate(v, since) && mtime <= since) {
    w.WriteHeader(304);
    return Ok();
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", content.contentType);
  h.Set("Accept-Ranges", "bytes");

  int status = 200;
  int64_t start = 0, length = size;
  auto range = req.header.Get("Range");
  auto ifRange = req.header.Get("If-Range");
  // If-Range must equal the formatted Last-Modified text exactly; any other value serves the whole
  // body.
  if (getOrHead && !range.empty() && (ifRange.empty() || ifRange == modified)) {
    switch (ParseRange(range, size, start, length)) {
      case RangeResult::Whole:
        start = 0;
        length = size;
        break;
      case RangeResult::Unsatisfiable:
        h.Set("Content-Range", fmt::format("bytes */{}", size));
        h.Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(416);
        return w.Write("Range Not Satisfiable\n");
      case RangeResult::Partial:
        status = 206;
        h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
        break;
    }
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD still receives Content-Length and the range headers.
  if (req.method == "HEAD" || length == 0) return Ok();

  auto read = content.open(start, length);
  if (!read) return Fail(read.error());
  const bool stream = length > kWholeLimit;
  // The buffer is capped at the body length, so a small body never allocates the full 1 MiB.
  std::string buf(size_t(std::min<int64_t>(length, int64_t(kChunk))), '\0');
  int64_t left = length;
  while (left > 0) {
    auto n = (*read)(std::span<char>(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size())))));
    if (!n) return Fail(n.error());
    // A zero-byte read before length is reached is an error, which also keeps the loop from
    // spinning.
    if (*n == 0) return Fail("reading the content: it ended early");
    if (auto r = w.Write(std::string_view(buf.data(), *n)); !r) return r;
    // Flushing each chunk makes the writer stream a large body instead of buffering all of it
    // until the handler returns.
    if (stream) {
      if (auto r = w.Flush(); !r) return r;
    }
    left -= int64_t(*n);
  }
  return Ok();
}

}  // namespace tw::http
