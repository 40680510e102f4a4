/*
 * Serves a file from a DirFS named by the request's "path" wildcard. ServeStatic cleans the name,
 * refuses names that climb above the root, and redirects directories, files and ".../index.html"
 * URLs to one canonical form; FileFS then opens the file, or a directory's index.html, and
 * SendFile streams it through http::ServeContent with a type chosen from the served name. With
 * indexFallback, missing files and climbing names are answered with the root index.html.
 */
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

#include "tw/tools/http/serve_content.h"
#include "tw/tools/router/mime.h"

namespace tw::router {

namespace {

Error FileNotFound(std::any raw = {}) { return NewNotFoundError("File not found.", std::move(raw)).ToError(); }

bool IsNotFound(const Error& err) {
  auto api = FindApiError(err);
  return api && api->status == 404;
}

Result<> SendFile(Event& e, const OpenFile& f, std::string_view servedName) {
  http::Content content;
  content.size = f.Stat().st_size;
  content.modTime = f.Stat().st_mtim.tv_sec;
  content.contentType = TypeByName(servedName);
  const int fd = f.fd();
  // Each opened reader preads from the shared descriptor at its own offset; a zero or failed read
  // is an error, so a file shorter than its stat size fails instead of giving a short body.
  content.open = [fd, servedName](int64_t offset, int64_t) -> Result<std::function<Result<size_t>(std::span<char>)>> {
    return [fd, servedName, off = offset](std::span<char> buf) mutable -> Result<size_t> {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) return Fail(fmt::format("reading {}: the file ended early", servedName));
      off += n;
      return size_t(n);
    };
  };
  return http::ServeContent(*e.request, *e.response, content);
}

}  // namespace

// Leading ".." that cannot be cancelled are kept so callers can spot climbing: "a/./b/../../../c"
// pops b and a, counts one above, and yields "../c"; an empty result becomes ".".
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
  // A run of two or more leading slashes or backslashes becomes one ("//x/a" -> "/x/a"), so the
  // target cannot be read as a host name.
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
    // A directory is served by its index.html; the root ("" or ".") by "index.html".
    served = (name.empty() || name == ".") ? "index.html" : served + "/index.html";
    f = fs.Open(served);
    if (f && f->IsDir()) return Fail(FileNotFound());
  }
  if (!f) return Fail(FileNotFound(f.error()));
  return SendFile(e, *f, served);
}

Result<> ServeStatic(Event& e, const DirFS& fs, bool indexFallback) {
  // The success activity logger is skipped for static requests; the flag is set only if not
  // already present.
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
      // "/docs" (a directory) -> "/docs/", "/a.css/" -> "/a.css", "/docs/index.html" -> "/docs/",
      // each keeping the query.
      if (f->IsDir() && !urlPath.ends_with('/')) {
        target = urlPath + "/";
      } else if (!f->IsDir() && urlPath.ends_with('/')) {
        std::string trimmed = urlPath;
        while (trimmed.ends_with('/')) trimmed.pop_back();
        // A URL of only slashes trims to nothing and is not redirected.
        if (!trimmed.empty()) target = trimmed;
      } else if (!f->IsDir() && urlPath.ends_with("/index.html")) {
        target = urlPath.substr(0, urlPath.size() - std::string_view("index.html").size());
      }
      if (!target.empty()) return e.Redirect(301, SafeRedirectPath(target) + query);
    }
  }

  auto r = FileFS(e, fs, name);
  // Falls back only if nothing was sent yet and the name was missing or failed with a 404, such as
  // a directory without index.html; excluding "index.html" avoids serving it twice.
  if (!r && indexFallback && name != "index.html" && !e.Written() && (!exists || IsNotFound(r.error()))) {
    return FileFS(e, fs, "index.html");
  }
  return r;
}

}  // namespace tw::router
