// Thumbnail generation for the files API: at most TW_THUMBS_MAX_WORKERS at
// once (a request waits up to TW_THUMBS_MAX_WAIT seconds for a turn), and
// one generation per thumbnail key however many requests ask for it.
#pragma once

#include <functional>
#include <string>

#include "tw/tools/errors/error.h"
#include "tw/tools/http/request.h"

namespace tw::apis {

struct ThumbLimits {
  int maxWorkers = 0;    // TW_THUMBS_MAX_WORKERS, default CPUs + 2
  int maxWaitSeconds = 0;  // TW_THUMBS_MAX_WAIT, default 60
  int64_t maxSourcePixels = 0;  // TW_THUMBS_MAX_SOURCE_PIXELS
};

// The limits from the environment, read once.
const ThumbLimits& EnvThumbLimits();

// Runs `generate` for `key` unless a generation of the same key is running,
// in which case its result is shared. The work runs off the server thread;
// the request waits without holding it.
Result<> GenerateThumbOnce(const http::Request& req, const std::string& key, std::function<Result<>()> generate);

}  // namespace tw::apis
