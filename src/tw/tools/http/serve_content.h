// ServeContent: answers a GET or HEAD with a stored file's content:
// conditional requests on the modification time (If-Modified-Since,
// If-Unmodified-Since, If-Range), one byte range ("bytes=a-b", "a-", "-n"),
// and large bodies streamed in chunks so they are never held whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "tw/tools/errors/error.h"
#include "tw/tools/http/response.h"

namespace tw::http {

struct Content {
  int64_t size = 0;
  std::time_t modTime = 0;
  // The type sent when the response has none yet.
  std::string_view contentType;
  // Opens the bytes [offset, offset+length) for sequential reading: the
  // returned function fills a buffer and returns how many bytes it wrote.
  std::function<Result<std::function<Result<size_t>(std::span<char>)>>(int64_t offset, int64_t length)> open;
};

Result<> ServeContent(const Request& req, ResponseWriter& w, const Content& content);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);

}  // namespace tw::http
