// DirFS: read-only access to the files below one directory, for serving
// them over HTTP. A name can never reach outside the directory: "..",
// backslashes, NUL bytes and symbolic links leading out are refused.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::router {

// An open regular file or directory; closes itself.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  ~OpenFile();
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  const struct stat& Stat() const { return st_; }
  bool IsDir() const { return S_ISDIR(st_.st_mode); }

 private:
  int fd_ = -1;
  struct stat st_ {};
};

class DirFS {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  // Opens `name`, a slash-separated path relative to the root ("." or ""
  // for the root itself). Fails with a NotFound error when the file is
  // missing, is neither a regular file nor a directory, or the name is
  // refused (see IsSafeName) or resolves outside the root.
  Result<OpenFile> Open(std::string_view name) const;

 private:
  std::string root_;
};

// Whether `name` is a name DirFS opens at all: relative, no NUL byte, no
// backslash, no "." or ".." segment and no empty segment ("a//b").
bool IsSafeName(std::string_view name);

}  // namespace tw::router
