// The gzip middleware: compresses response bodies for clients that accept
// gzip, once a body reaches a minimum length. Deflate streams and buffers
// are pooled and reused across requests.
#pragma once

#include <cstdint>

#include "tw/apis/request_event.h"

namespace tw::apis {

// Level 0 is zlib's default; -2 is Huffman coding only, -1 the default,
// 1-9 the usual levels. Any other level fails with "invalid gzip level".
Result<Handler> GzipWithConfig(int level, int64_t minLength);
// The default level, compressing any non-empty body.
Handler Gzip();

// A best guess of a body's content type from its first bytes (HTML, XML,
// JSON-ish or other text, a few binary formats, or octet-stream).
std::string SniffContentType(std::string_view data);

}  // namespace tw::apis
