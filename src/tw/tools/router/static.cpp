#include "tw/tools/router/static.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/router/mime.h"

namespace tw::router {

namespace {

constexpr size_t kChunk = size_t(256) << 10;
// Larger files are streamed in chunks instead of being sent whole.
constexpr int64_t kWholeLimit = int64_t(4) << 20;

Error FileNotFound(std::any raw = {}) { return NewNotFoundError("File not found.", std::move(raw)).ToError(); }

bool IsNotFound(const Error& err) {
  auto api = FindApiError(err);
  return api && api->status == 404;
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Parses the three date forms HTTP allows; false when none fits.
bool ParseHttpDate(std::string_view text, std::time_t& out) {
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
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
    if (!ParseInt(last, b) || b < a) return RangeResult::Whole;
  }
  if (a >= size) return RangeResult::Unsatisfiable;
  b = std::min(b, size - 1);
  start = a;
  length = b - a + 1;
  return RangeResult::Partial;
}

Result<> SendFile(Event& e, const OpenFile& f, std::string_view servedName) {
  http::ResponseWriter& w = *e.response;
  http::Header& h = w.Header();
  const http::Request& req = *e.request;
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  const int64_t size = f.Stat().st_size;
  const std::time_t mtime = f.Stat().st_mtim.tv_sec;
  const std::string modified = HttpDate(mtime);

  std::time_t since = 0;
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
  if (!h.Has("Content-Type")) h.Set("Content-Type", TypeByName(servedName));
  h.Set("Accept-Ranges", "bytes");

  int status = 200;
  int64_t start = 0, length = size;
  auto range = req.header.Get("Range");
  auto ifRange = req.header.Get("If-Range");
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
  if (req.method == "HEAD") return Ok();

  const bool stream = length > kWholeLimit;
  std::string buf(size_t(std::min<int64_t>(length, int64_t(kChunk))), '\0');
  int64_t off = start, left = length;
  while (left > 0) {
    ssize_t n = ::pread(f.fd(), buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))), off);
    if (n <= 0) return Fail(fmt::format("reading {}: the file ended early", servedName));
    if (auto r = w.Write(std::string_view(buf.data(), size_t(n))); !r) return r;
    if (stream) {
      if (auto r = w.Flush(); !r) return r;
    }
    off += n;
    left -= n;
  }
  return Ok();
}

}  // namespace

std::string CleanRelativePath(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t above = 0;  // ".." segments that reach above the start
  while (!value.empty()) {
    auto slash = value.find('/');
    std::string_view seg = value.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        ++above;
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    value = value.substr(slash + 1);
  }
  std::string out;
  for (size_t i = 0; i < above; ++i) {
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (auto p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "." : out;
}

std::string SafeRedirectPath(std::string_view path) {
  if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) {
    size_t i = 0;
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    return "/" + std::string(path.substr(i));
  }
  return std::string(path);
}

Result<> FileFS(Event& e, const DirFS& fs, std::string_view name) {
  std::string served(name);
  auto f = fs.Open(name);
  if (f && f->IsDir()) {
    served = (name.empty() || name == ".") ? "index.html" : served + "/index.html";
    f = fs.Open(served);
    if (f && f->IsDir()) return Fail(FileNotFound());
  }
  if (!f) return Fail(FileNotFound(f.error()));
  return SendFile(e, *f, served);
}

Result<> ServeStatic(Event& e, const DirFS& fs, bool indexFallback) {
  if (!e.Get(kSkipSuccessActivityLogger)) e.Set(kSkipSuccessActivityLogger, true);

  std::string_view value = e.request->PathValue("path");
  while (value.starts_with('/')) value.remove_prefix(1);
  const std::string name = CleanRelativePath(value);
  if (name == ".." || name.starts_with("../") || name.starts_with("..\\")) {
    if (indexFallback) return FileFS(e, fs, "index.html");
    return Fail(FileNotFound());
  }

  bool exists = false;
  {
    auto f = fs.Open(name);
    exists = bool(f);
    if (exists) {
      const std::string& urlPath = e.request->path;
      const std::string query = e.request->rawQuery.empty() ? "" : "?" + e.request->rawQuery;
      std::string target;
      if (f->IsDir() && !urlPath.ends_with('/')) {
        target = urlPath + "/";
      } else if (!f->IsDir() && urlPath.ends_with('/')) {
        std::string trimmed = urlPath;
        while (trimmed.ends_with('/')) trimmed.pop_back();
        if (!trimmed.empty()) target = trimmed;
      } else if (!f->IsDir() && urlPath.ends_with("/index.html")) {
        target = urlPath.substr(0, urlPath.size() - std::string_view("index.html").size());
      }
      if (!target.empty()) return e.Redirect(301, SafeRedirectPath(target) + query);
    }
  }

  auto r = FileFS(e, fs, name);
  if (!r && indexFallback && name != "index.html" && !e.Written() && (!exists || IsNotFound(r.error()))) {
    return FileFS(e, fs, "index.html");
  }
  return r;
}

}  // namespace tw::router
