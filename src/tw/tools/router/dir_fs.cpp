/*
 * Opens files under a root directory so that no name reaches outside it. Open first rejects names
 * through IsSafeName, then opens the root as an O_PATH descriptor and resolves the name beneath it
 * with openat2. When that syscall is unavailable or denied, it falls back to comparing real paths.
 * Every failure, including a file that is neither regular nor a directory, is reported as the same
 * NotFound error, and OpenFile owns the resulting descriptor and its stat data.
 */
#include "tw/tools/router/dir_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace tw::router {

namespace {

Error NotFound(std::string_view name) {
  return Error(fmt::format("open {}: file does not exist", name), ErrorKind::NotFound);
}

// Closes its descriptor on every early return unless release hands it over.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// An empty result stands for failure, which callers treat as refusal.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// For kernels without openat2: the file's own resolved path must lie below
// the root's resolved path.
int OpenCheckedByPath(const std::string& root, const std::string& rel) {
  std::string realRoot = RealPath(root);
  if (realRoot.empty()) return -1;
  Fd f{::open((root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return -1;
  // The real path of the opened descriptor, read through /proc/self/fd, reflects what was actually
  // opened after symbolic links.
  std::string real = RealPath("/proc/self/fd/" + std::to_string(f.fd));
  if (real.empty()) return -1;
  // real must equal the root or continue it with '/', so a root "/srv/a" does not accept
  // "/srv/ab"; a root of "/" accepts everything.
  if (real != realRoot && !(real.starts_with(realRoot) && (realRoot == "/" || real[realRoot.size()] == '/'))) {
    return -1;
  }
  return f.release();
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1, so only one destructor closes the descriptor.
OpenFile::OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    st_ = o.st_;
    o.fd_ = -1;
  }
  return *this;
}

bool IsSafeName(std::string_view name) {
  // Empty and "." both mean the root.
  if (name.empty() || name == ".") return true;
  if (name.starts_with('/')) return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  std::string_view rest = name;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // An empty segment catches "a//b" and a trailing slash.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

Result<OpenFile> DirFS::Open(std::string_view name) const {
  if (!IsSafeName(name)) return Fail(NotFound(name));
  std::string rel = (name.empty() || name == ".") ? "." : std::string(name);

  Fd root{::open(root_.empty() ? "." : root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return Fail(NotFound(name));

  // The kernel resolves the name below the root and refuses any step out
  // of it, whether by ".." or by a symbolic link. Where openat2 is missing
  // (or filtered), the resolved path is checked instead.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  Fd file{int(::syscall(SYS_openat2, root.fd, rel.c_str(), &how, sizeof how))};
  // Only ENOSYS and EPERM fall back; any other error, such as a refused escape, fails.
  if (file.fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    file.fd = OpenCheckedByPath(root_.empty() ? "." : root_, rel);
  }
  if (file.fd < 0) return Fail(NotFound(name));

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(NotFound(name));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(NotFound(name));
  return OpenFile(file.release(), st);
}

}  // namespace tw::router
