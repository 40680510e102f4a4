// Serving files from a directory: FileFS answers with one file (conditional
// requests, byte ranges, content type by name); Static serves the value of
// a route's "{path...}" wildcard with the redirects and the index.html
// fallback that single-page frontends need.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tw/tools/router/dir_fs.h"
#include "tw/tools/router/event.h"

namespace tw::router {

// The store key that keeps successful requests out of the request log.
inline constexpr const char* kSkipSuccessActivityLogger = "__skipSuccessActivityLogger";

// Answers with the file `name` of `fs`; a directory answers with its
// "index.html". A missing or refused file fails with 404 "File not found.".
Result<> FileFS(Event& e, const DirFS& fs, std::string_view name);

// The Static action's work for one request (see Static).
Result<> ServeStatic(Event& e, const DirFS& fs, bool indexFallback);

// A route action serving the files of `fs` by the route's "path" wildcard.
// Directories without a trailing slash, files with one and ".../index.html"
// are redirected (301) to their canonical URL; with `indexFallback`, a
// missing file (or a name reaching above the root) serves "index.html".
template <class T>
std::function<Result<>(T&)> Static(DirFS fs, bool indexFallback) {
  return [fs = std::move(fs), indexFallback](T& e) -> Result<> { return ServeStatic(e, fs, indexFallback); };
}

// `value` without its leading slashes, with "." and ".." segments resolved
// and repeated or trailing slashes dropped; ".." segments that reach above
// the start stay in front ("a/../../b" -> "../b"); empty gives ".".
std::string CleanRelativePath(std::string_view value);

// A redirect target that cannot leave the site: one starting with two
// slashes or backslashes ("//evil.test") keeps a single "/".
std::string SafeRedirectPath(std::string_view path);

}  // namespace tw::router
